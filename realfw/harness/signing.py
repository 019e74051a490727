"""Images signed as an integrator signs the driver for Secure Boot: with
Debian's test key (its pass phrase as Debian's documentation of the ovmf
package gives it), which OVMF's Secure Boot build enrolls."""

import os
import shutil

from harness.tools import RunError, need_tool, run_tool

SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERTIFICATE = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASS_PHRASE = "snakeoil"


def signing_key(work_dir):
    """The test key without its pass phrase, as sbsign takes it."""
    for path in (SNAKEOIL_KEY, SNAKEOIL_CERTIFICATE):
        if not os.path.isfile(path):
            raise RunError(f"{path} is missing: run scripts/setup (Debian's ovmf)")
    key = os.path.join(work_dir, "test-key.pem")
    run_tool([need_tool("openssl"), "rsa", "-in", SNAKEOIL_KEY, "-passin", f"pass:{SNAKEOIL_PASS_PHRASE}",
              "-out", key], "openssl rsa")
    return key


def sign_image(image, key, work_dir):
    """image signed with the test key into work_dir/signed/, under the same
    name; sbverify must accept the result."""
    sbsign = shutil.which("sbsign")
    sbverify = shutil.which("sbverify")
    if sbsign is None or sbverify is None:
        raise RunError("sbsign not found: run scripts/setup (Debian's sbsigntool)")
    folder = os.path.join(work_dir, "signed")
    os.makedirs(folder, exist_ok=True)
    signed = os.path.join(folder, os.path.basename(image))
    run_tool([sbsign, "--key", key, "--cert", SNAKEOIL_CERTIFICATE, "--output", signed, image], "sbsign")
    run_tool([sbverify, "--cert", SNAKEOIL_CERTIFICATE, signed], "sbverify")
    return signed
