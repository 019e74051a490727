"""What a run builds for the firmware to read: the two video tables, the
volume fvbuild packs the driver into, and OVMF's image with the driver built
in by fwimage."""

import os
import re
import subprocess

from harness.tools import RunError, run_tool
from harness.ways import VIDEO_TABLE_FILE_A_GUID, VIDEO_TABLE_FILE_B_GUID, VOLUME_NAME

# The file names of the PCD double (realfw/apps/BootScriptPcdDouble.cpp) and
# the lock double in the built-in ways: any GUIDs no other file of OVMF's DXE
# volume has. Each runs before the driver, by its dependency expression.
PCD_DOUBLE_FILE_GUID = "5CF5F2D1-7E7A-4D5B-9C64-2E186F0B9D31"
LOCK_DOUBLE_FILE_GUID = "0E3A8C41-55B7-4F0D-A2D6-7C19B8E4F213"
SMM_PROBE_FILE_GUID = "9B4C2E71-3D85-4F6A-B0E9-51A7C3D8E246"
FIRMWARE_NAME = "OVMF_CODE.fd"
# The DXE volume lies in an LZMA section; a fast preset keeps the run short
# and the image still fits (the image tool refuses it, saying so, if not).
FIRMWARE_LZMA_PRESET = "1"

DXE_CORE_FILE = re.compile(r"^(\s*)file \S+ DXE_CORE\b")
VOLUME_LINE = re.compile(r"^(\s*)volume (\d+)\b")


def video_table(tag, size):
    """A recognisable table: a tag, then a byte pattern seeded by the tag."""
    head = f"VIDEO-TABLE-{tag} {size} bytes\n".encode("ascii")
    seed = ord(tag)
    body = bytes((seed * 37 + index * 11 + (index >> 8)) & 0xFF
                 for index in range(size - len(head)))
    return head + body


def write_video_tables(work_dir, names):
    """Tables A (4 KiB) and B (3 KiB) in work_dir under names; their paths."""
    paths = []
    for (tag, size), name in zip((("A", 4096), ("B", 3072)), names):
        path = os.path.join(work_dir, name)
        with open(path, "wb") as out:
            out.write(video_table(tag, size))
        paths.append(path)
    return paths


def build_volume(fvbuild, options, driver, driver_file_guid, work_dir, table_a, table_b):
    if not fvbuild or not os.path.isfile(fvbuild):
        raise RunError(f"fvbuild not found at {fvbuild!r}: build the host build's fvbuild target")
    output = os.path.join(work_dir, VOLUME_NAME)
    run_tool([fvbuild, "--output", output] + options
             + ["--driver", f"{driver_file_guid}={driver}",
                "--raw", f"{VIDEO_TABLE_FILE_A_GUID}={table_a}",
                "--raw", f"{VIDEO_TABLE_FILE_B_GUID}={table_b}"], "fvbuild")
    return output


def dxe_volume(listing):
    """The number of the volume that holds the DXE core in a fwimage
    listing: the innermost volume line above it."""
    volumes = []  # (indent, number) of the volumes enclosing the current line
    for line in listing.splitlines():
        match = VOLUME_LINE.match(line)
        if match:
            indent = len(match.group(1))
            volumes = [v for v in volumes if v[0] < indent] + [(indent, match.group(2))]
            continue
        match = DXE_CORE_FILE.match(line)
        if match:
            indent = len(match.group(1))
            enclosing = [number for volume_indent, number in volumes if volume_indent < indent]
            if enclosing:
                return enclosing[-1]
    raise RunError("no volume of the firmware image holds a DXE_CORE file")


def firmware_file_type(path):
    """The type byte of a firmware file's header."""
    with open(path, "rb") as stream:
        header = stream.read(24)
    if len(header) < 24:
        raise RunError(f"{path} is too short for a firmware file")
    return header[18]


def build_firmware(args, way, ovmf_code, work_dir, table_a, table_b):
    """OVMF's code image with the driver's file, the PCD double (and the
    way's other test-side images) and both video tables in its DXE volume,
    as an integrator builds it with fwimage."""
    for label, path in (("fwimage", args.fwimage), ("driver firmware file", args.driver_ffs),
                        ("PCD double", args.pcd_double)):
        if not path or not os.path.isfile(path):
            raise RunError(f"the {label} is not at {path!r}: build the host build's fwimage and "
                           "FirmwareImages targets")
    doubles = [("BootScriptPcdDouble", PCD_DOUBLE_FILE_GUID, args.pcd_double)]
    if way.get("lock-double"):
        if not args.lock_double or not os.path.isfile(args.lock_double):
            raise RunError(f"the lock double is not at {args.lock_double!r}: build the FirmwareImages target")
        doubles.append(("BuiltInLockDouble", LOCK_DOUBLE_FILE_GUID, args.lock_double))
    inserted = []
    for name, guid, image in doubles:
        double = os.path.join(work_dir, f"{name}.ffs")
        run_tool([args.fwimage, "ffs", "--output", double, "--name", guid, "--type", "DRIVER",
                  "--depex", f"BEFORE {args.driver_file_guid}", "--pe32", image, "--ui", name], "fwimage ffs")
        inserted += ["--ffs", double]
    if way.get("smm-probe"):
        if not args.smm_probe or not os.path.isfile(args.smm_probe):
            raise RunError(f"the SMM state probe is not at {args.smm_probe!r}: build the FirmwareImages target")
        # An SMM driver file: only the SMM core dispatches it, and it needs
        # nothing in SMM that the core does not bring.
        probe = os.path.join(work_dir, "SmmStateProbe.ffs")
        run_tool([args.fwimage, "ffs", "--output", probe, "--name", SMM_PROBE_FILE_GUID, "--type", "MM",
                  "--mm-depex", "TRUE", "--pe32", args.smm_probe, "--ui", "SmmStateProbe"], "fwimage ffs")
        inserted += ["--ffs", probe]
    listing = subprocess.run([args.fwimage, "list", ovmf_code], stdin=subprocess.DEVNULL, capture_output=True,
                             text=True)
    if listing.returncode != 0:
        raise RunError(f"fwimage list {ovmf_code} failed:\n{listing.stderr}")
    with open(os.path.join(work_dir, "firmware-listing.txt"), "w") as out:
        out.write(listing.stdout)
    volume = dxe_volume(listing.stdout)
    firmware = os.path.join(work_dir, FIRMWARE_NAME)
    # The doubles go in after the driver: their dependency expressions, not
    # the file order, must run them first.
    run_tool([args.fwimage, "insert", ovmf_code, "--volume", volume, "--ffs", args.driver_ffs] + inserted + [
              "--raw", f"{VIDEO_TABLE_FILE_A_GUID}={table_a}", "--raw", f"{VIDEO_TABLE_FILE_B_GUID}={table_b}",
              "--lzma-preset", FIRMWARE_LZMA_PRESET, "--output", firmware], "fwimage insert")
    return firmware
