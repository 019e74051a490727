#!/usr/bin/env python3
"""dpd-sim boots a signed driver image as it boots the unsigned one.

The image is signed with Debian's test key as docs/Integration.md shows
(openssl, sbsign, checked with sbverify); `dpd-sim --image` of the signed
copy must pass its certificate table over and report what it reports of the
unsigned image, but for the image's path, size and SHA-256.

  test_signed_image.py --driver EFI --simulator DPD_SIM --work-dir DIR
"""

import argparse
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness.compare import compare_signed_image_in_simulator  # noqa: E402
from harness.signing import sign_image, signing_key  # noqa: E402
from harness.tools import RunError  # noqa: E402


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True, help="DisplayPolicyDxe.efi")
    parser.add_argument("--simulator", required=True, help="dpd-sim")
    parser.add_argument("--work-dir", required=True, help="emptied, then holds the signed image and both reports")
    args = parser.parse_args()
    work_dir = os.path.abspath(args.work_dir)
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    try:
        if not os.path.isfile(args.driver):
            raise RunError(f"the driver {args.driver} is missing: build the FirmwareImages target")
        signed = sign_image(args.driver, signing_key(work_dir), work_dir)
    except RunError as error:
        print(f"signed image: FAILED: {error}")
        return 1
    with open(args.driver, "rb") as a, open(signed, "rb") as b:
        unsigned_bytes, signed_bytes = a.read(), b.read()
    if len(signed_bytes) <= len(unsigned_bytes):
        print("signed image: FAILED: sbsign added no certificate table")
        return 1
    problems = compare_signed_image_in_simulator(args.simulator, signed, args.driver, work_dir)
    if problems:
        print("signed image: FAILED")
        for problem in problems:
            print(f"  - {problem}")
        return 1
    print(f"signed image: PASSED: dpd-sim booted the signed image ({len(signed_bytes)} bytes, "
          f"{len(signed_bytes) - len(unsigned_bytes)} of them the certificate table) as the unsigned one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
