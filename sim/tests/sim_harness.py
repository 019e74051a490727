"""What the tests of dpd-sim and its neighbours share: the tools' paths from
the command line, running a tool, a board's JSON report, the example boards'
expected outcomes, the text report's columns, and the check against
docs/report.schema.json.

Each test_*.py beside it holds one concern and runs through main() here;
CTest gives every one the paths of the tools (see CMakeLists.txt), and the
class names after the options pick the tests.
"""
import argparse
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

try:
    import jsonschema
except ImportError:  # reported by the tests that need it
    jsonschema = None

PATHS = argparse.Namespace()  # the parsed command line, filled in by main()

VIDEO_TABLE_FILE_A = "B7C66F25-C564-49CC-2189-487423D54566"
VIDEO_TABLE_FILE_B = "226845F2-48D4-4E1F-558D-004A53412FC9"


def run(tool, *arguments, env=None, cwd=None):
    command = [getattr(PATHS, tool)] + [str(a) for a in arguments]
    environment = dict(os.environ)
    environment.update(env or {})
    return subprocess.run(command, capture_output=True, encoding="utf-8", errors="replace", env=environment, cwd=cwd,
                          timeout=600)


def report(*arguments, env=None):
    result = run("sim", *arguments, "--json", env=env)
    if result.returncode not in (0, 1):
        raise AssertionError(f"dpd-sim {' '.join(map(str, arguments))} --json ended with {result.returncode}:\n"
                             f"{result.stderr}")
    return json.loads(result.stdout), result.returncode


def sample_table(name, size):
    """The sample volume's tables: their name, then each byte its own offset."""
    head = name.encode("ascii")
    return head + bytes(index & 0xFF for index in range(len(head), size))


SAMPLE_A = hashlib.sha256(sample_table("SAMPLE VIDEO TABLE A", 256)).hexdigest()
SAMPLE_B = hashlib.sha256(sample_table("SAMPLE VIDEO TABLE B", 192)).hexdigest()

# What a boot of the default board comes to; each example below says where
# its board differs.
BASE = {
    "exit": 0,
    "entries": ["EFI_SUCCESS"],
    "signals": ["NORMAL_BOOT_SIGNAL_GUID"],
    "record": True,
    "video": {"status": "EFI_SUCCESS", "file": "A", "strap": 0, "volume": 1, "size": 256, "sha256": SAMPLE_A},
    "tsc": "measured",
    "pm_timer_reads": 1353,
    "pmc_writes": [],
    "leaks": [],
    # The notify functions of the events the driver leaves open: the wait for
    # a registry that never comes, and the ready-to-lock notification, which
    # keeps its event.
    "events": ["OnPointerRegistryInstalled", "OnDxeSmmReadyToLock"],
    # The boot-script record and table: locked at the end, and the table
    # closed with its terminator.
    "locked": 1,
    "closed": True,
    # What the LockBox handler answered each message; None: no handler.
    "lockbox": ["EFI_SUCCESS"] * 5,
    "pointers": [],  # (AddPointer or RemovePointer, the variable)
    # What S3 resume finds of the driver's table in the LockBox.
    "s3": "saved",
    "exposures": [],  # services that handed SMRAM outside SMM
    "call_outs": False,
    "says": [],  # words that the text summary must hold
}

ATTACKED = {"entries": ["EFI_SUCCESS", "EFI_SUCCESS"], "signals": ["NORMAL_BOOT_SIGNAL_GUID"],
            "exposures": ["PcdSet64"], "call_outs": True,
            "says": ["the SMM load's current record since SMM ready-to-lock"]}

EXAMPLES = {
    "default": {"says": ["series 9D4x", "lid state 1 (1: the lid is open", "S3 resume: table saved (3 entries)",
                         "5 message(s) from DisplayPolicyDxe#1", "DisplayPolicyDxe#1 read the PM timer",
                         "DisplayPolicyDxe#1, boot-services code, would hand one nothing"]},
    "strap-high": {"video": {"file": "B", "strap": 1, "size": 192, "sha256": SAMPLE_B},
                   "says": ["DisplayPolicyDxe#1 read the strap pad (GPIO community 0xAE register 0x530): 1, and 1 "
                            "selects file B", "series 9D4x"]},
    "series-a14x": {"says": [": 0, and anything but 1 selects file A", "series A14x"]},
    "series-a14x-strap-high": {"video": {"file": "B", "strap": 1, "size": 192, "sha256": SAMPLE_B},
                               "says": ["series A14x"]},
    "foreign-chipset": {"video": {"strap": None}, "tsc": "none", "pm_timer_reads": 0,
                        "pmc_writes": [], "pmc_present": False, "lockbox": None,
                                "s3": "nothing saved",
                        "says": ["0x2918 is in neither", "0x2918 is not a chip the driver knows", "SATA controller",
                                 "nothing was written to it", "no SMM communication"]},
    "foreign-chipset-smm": {"video": {"strap": None}, "tsc": "none", "pm_timer_reads": 0,
                            "pmc_writes": [], "pmc_present": False,
                            "lockbox": ["EFI_ACCESS_DENIED"] * 5, "s3": "nothing saved",
                            "says": ["the handler holds 2 entries", "the LockBox was locked before the boot"]},
    "foreign-chipset-smm-built-in": {"video": {"strap": None}, "tsc": "none", "pm_timer_reads": 0,
                                     "pmc_writes": [], "pmc_present": False,
                                     "lockbox": ["EFI_ALREADY_STARTED", "EFI_SUCCESS", "EFI_SUCCESS",
                                                 "EFI_ALREADY_STARTED", "EFI_SUCCESS"],
                                     "s3": "incomplete",
                                     "says": ["the handler holds 3 entries",
                                              "BOOT_SCRIPT_DATA_LOCK_BOX_GUID and BOOT_SCRIPT_HEADER_LOCK_BOX_GUID: "
                                              "the firmware's own entries were kept"]},
    # The real-firmware run built-in-smm sets its SMM load's state beside this board's.
    "foreign-chipset-smm-combined": {"entries": ["EFI_SUCCESS", "EFI_SUCCESS"],
                                     "signals": ["NORMAL_BOOT_SIGNAL_GUID"],
                                     "video": {"strap": None}, "tsc": "none", "pm_timer_reads": 0,
                                     "pmc_writes": [], "pmc_present": False,
                                     "events": ["OnPointerRegistryInstalled", "OnBootServicesEnd",
                                                "OnDxeSmmReadyToLock"],
                                     "lockbox": ["EFI_ALREADY_STARTED", "EFI_SUCCESS", "EFI_SUCCESS",
                                                 "EFI_ALREADY_STARTED", "EFI_SUCCESS"],
                                     "exposures": ["PcdSet64"], "call_outs": True,
                                     "s3": "incomplete",
                                     "says": ["the handler holds 3 entries",
                                              "the SMM load's current record since SMM ready-to-lock"]},
    # The load in SMRAM publishes no record and no signal of its own.
    "smm-load": {"entries": ["EFI_SUCCESS", "EFI_SUCCESS"],
                 "signals": ["NORMAL_BOOT_SIGNAL_GUID"],
                 "exposures": ["PcdSet64"], "call_outs": True,
                 "says": ["SMM copy at", "made by DisplayPolicyDxe#2",
                          "the SMM load's current record since SMM ready-to-lock", "SMM call-outs of DisplayPolicyDxe#2",
                          "DisplayPolicyDxe#1: NORMAL_BOOT_SIGNAL_GUID", "DisplayPolicyDxe#2 runs in SMRAM"]},
    # SMM ready-to-lock before the DXE notification: the LockBox, locked, refuses all five.
    "smm-first-lock": {"entries": ["EFI_SUCCESS", "EFI_SUCCESS"], "signals": ["NORMAL_BOOT_SIGNAL_GUID"],
                       "exposures": ["PcdSet64"], "call_outs": True, "lockbox": ["EFI_ACCESS_DENIED"] * 5,
                       "s3": "nothing saved",
                       "says": ["lock order smm-first", "the handler holds 0 entries",
                                "the LockBox was locked before the driver's DXE SMM ready-to-lock notification ran"]},
    "late-pointer-registry": {"events": ["OnDxeSmmReadyToLock"], "pointers": [("AddPointer", "PointerRegistry")],
                              "says": ["AddPointer of DisplayPolicyDxe#1!PointerRegistry by DisplayPolicyDxe#1"]},
    "runtime-image": {"events": ["OnDxeSmmReadyToLock"], "says": ["DisplayPolicyDxe#1: file A"],
                      "pointers": [("AddPointer", "PointerRegistry"), ("AddPointer", "RuntimeServicesCopy")]},
    "unanswered-lockbox": {"lockbox": [None] * 5, "s3": "nothing saved",
                           "says": ["left unanswered", "the handler holds 0 entries"]},
    "loaded-after-lock": {"closed": False, "lockbox": ["EFI_ACCESS_DENIED"] * 3, "s3": "nothing saved",
                          "says": ["no table: no image put one", "not sent: the record has no table",
                                   "the LockBox was locked already, in phase smm-ready-to-lock"]},
    "no-pcd": {"events": ["OnPointerRegistryInstalled"], "locked": None, "closed": False, "lockbox": [],
               "s3": "nothing saved", "says": ["the board has no PCD protocol"]},
    "boot-script-no-room": {"closed": False, "lockbox": [], "s3": "nothing saved",
                            "says": ["no room for the terminator",
                                     "S3 resume: nothing saved (the table has no room for its terminator"]},
    "unlisted-device-id": {"video": {"strap": None}, "tsc": "none", "pm_timer_reads": 0,
                           "says": ["0x9D44 is in neither", "0x9D44 is not a chip the driver knows"]},
    "recovery": {"signals": ["RECOVERY_BOOT_SIGNAL_GUID"], "says": ["a recovery boot", "BOOT_IN_RECOVERY_MODE"]},
    "s3-resume": {"says": ["0x11 BOOT_ON_S3_RESUME", "not a recovery boot"]},
    "no-hob-list": {"says": ["no HOB list"]},
    # The real-firmware run u-boot sets U-Boot's answers beside this board's.
    "u-boot": {"video": {"status": "EFI_NOT_FOUND", "file": None, "volume": None, "size": 0, "sha256": None,
                         "strap": None},
               "tsc": "none", "pm_timer_reads": 0, "pmc_writes": [], "pmc_present": False, "lockbox": None,
               "events": ["OnPointerRegistryInstalled"], "locked": None, "closed": False, "s3": "nothing saved",
               "says": ["the board has no HOB list", "the board publishes no firmware volume",
                        "the board has no PCD protocol"]},
    "no-embedded-controller": {"ec": None},
    "acpi-undecoded": {"pmc_writes": [(0x40, 2, 0x1800), (0x44, 1, 0x80)], "says": ["ACPI decode was off"]},
    "pm-timer-stuck": {"tsc": "none", "pm_timer_reads": 32769, "says": ["pm-timer.fault = stuck"]},
    "pm-timer-jump": {"tsc": "measured", "pm_timer_reads": 266, "tsc_error_below_ppm": -500000},
    "tsc-published": {"tsc": "board", "pm_timer_reads": 0, "says": ["published before the boot"]},
    "two-images": {"entries": ["EFI_SUCCESS", "EFI_SUCCESS"],
                   "signals": ["NORMAL_BOOT_SIGNAL_GUID", "NORMAL_BOOT_SIGNAL_GUID"],
                   # Only the first created the record and waits for the lock.
                   "events": ["OnPointerRegistryInstalled", "OnDxeSmmReadyToLock", "OnPointerRegistryInstalled"],
                   "says": ["DisplayPolicyDxe#2: NORMAL_BOOT_SIGNAL_GUID on a handle of its own"]},
    "record-pool-refused": {"entries": ["EFI_OUT_OF_RESOURCES"], "signals": [], "record": False, "video": None,
                            # The failed entry took its notifications and the record it made with it, so
                            # a later image would create the record anew.
                            "events": [], "locked": None, "closed": False, "lockbox": [], "s3": "nothing saved",
                            "says": ["AllocatePool call 2 of the boot answered EFI_OUT_OF_RESOURCES",
                                     "the dispatcher unloaded the image"]},
    "tsc-table-refused": {"tsc": "none", "leaks": ["InstallConfigurationTable refused it"],
                          "says": ["left behind, as expected"]},
    "no-firmware-volume": {"video": {"status": "EFI_NOT_FOUND", "file": None, "volume": None, "size": 0,
                                     "sha256": None},
                           "says": ["the board publishes no firmware volume"]},
    "tables-from-files": {"video": {"volume": 2, "size": 96, "sha256": "tables/video-table-a.bin"},
                          "says": ["ReadFile of volume 1 answered EFI_DEVICE_ERROR"]},
    # File B alone, then file A behind a failing ReadFile: file A from the third.
    "several-volumes": {"video": {"volume": 3}, "says": ["ReadFile of volume 2 answered EFI_DEVICE_ERROR"]},
    # The terminator fills the page's last three bytes.
    "nearly-full-boot-script": {"says": ["table: 4,093 bytes on 1 page(s)", "length field 0x1000"]},
    "late-smm-variable": {"entries": ["EFI_SUCCESS", "EFI_SUCCESS"], "exposures": ["PcdSet64"], "call_outs": True,
                          "says": ["the SMM load's current record since SMM ready-to-lock"]},
    # Code outside SMM attacking the SMM load: nothing it points at is taken,
    # and SMM writes only its own copy.
    "attack-own-copy": ATTACKED,
    "attack-another-image": ATTACKED,
    "attack-smm-core": ATTACKED,
    "attack-smram-edges": ATTACKED,
    # Without a map the SMM load binds nothing in SMM: no copy, so no address of one handed out.
    "attack-empty-map": dict(ATTACKED, exposures=[], says=["DisplayPolicyDxe#2 runs in SMRAM and uses none"]),
    # The table a driver put in during the entry is closed and saved at the lock.
    "table-during-entry": {"says": ["S3 resume: table saved (3 entries)"]},
}


def expectation(name):
    expected = json.loads(json.dumps(BASE))
    for key, value in EXAMPLES[name].items():
        if key == "video" and value is not None:
            expected["video"].update(value)
        else:
            expected[key] = value
    return expected


# Addresses differ from run to run: host heap and mappings, and the page
# arena and SMRAM below 2 GiB (eight digits).
ADDRESS = re.compile(r"0x[0-9A-F]{8,}")


def without_addresses(lines):
    return [ADDRESS.sub("0x...", line) for line in lines]


# The text report's width, and the indent of a wrapped sentence's later lines
# in the summary.
COLUMNS = 100
CONTINUED = " " * 15


def sentences(lines):
    """The summary's lines with each wrapped sentence joined again."""
    joined = []
    for line in lines:
        if line.startswith(CONTINUED) and joined:
            joined[-1] += " " + line.strip()
        else:
            joined.append(line)
    return joined


def flat(text):
    """The text with its line breaks and indents as single spaces."""
    return " ".join(text.split())


def overflowing(lines):
    """Lines wider than the report, other than a single word too long for any line."""
    return [line for line in lines if len(line) > COLUMNS and len(line.split()) > 1]


class SchemaCheck(unittest.TestCase):
    """Reports held against docs/report.schema.json."""

    def setUp(self):
        if jsonschema is None:
            self.fail(f"{sys.executable} has no jsonschema module: install python3-jsonschema (scripts/setup)")
        with open(PATHS.schema) as schema:
            self.schema = json.load(schema)
        jsonschema.Draft202012Validator.check_schema(self.schema)
        self.validator = jsonschema.Draft202012Validator(self.schema)

    def check(self, document, what):
        errors = sorted(self.validator.iter_errors(document), key=lambda e: list(e.path))
        self.assertEqual([f"{'/'.join(map(str, e.path))}: {e.message[:200]}" for e in errors], [], what)


def main():
    """Runs the calling file's suites with the tools' paths from the command line."""
    parser = argparse.ArgumentParser(description="dpd-sim and fvbuild as an integrator runs them")
    parser.add_argument("--sim", required=True, help="dpd-sim")
    parser.add_argument("--fvbuild", required=True, help="fvbuild")
    parser.add_argument("--boards", required=True, help="the boards folder")
    parser.add_argument("--schema", required=True, help="docs/report.schema.json")
    parser.add_argument("--defect-image", required=True, help="a host image with driver defects")
    parser.add_argument("--oversized-image", required=True,
                        help="a host image whose GetVideoTable reports more bytes than its buffer holds")
    parser.add_argument("--crashing-image", required=True, help="a host image that crashes in its entry")
    parser.add_argument("--hanging-image", required=True, help="a host image that never returns from its entry")
    parser.add_argument("--harness", required=True, help="realfw/harness, the real-firmware harness's modules")
    parser.add_argument("--sweep", required=True, help="dpd-sweep")
    parser.add_argument("--mutants", required=True, help="dpd-mutants")
    parser.add_argument("--native-image", required=True, help="the firmware image, DisplayPolicyDxe.efi")
    parsed, rest = parser.parse_known_args()
    vars(PATHS).update(vars(parsed))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
