#!/usr/bin/env python3
"""dpd-sim and fvbuild as an integrator runs them.

- ExampleBoards: every board in boards/ boots to the outcome it exists to
  show, by file and by its built-in name, and its text report leads with the
  verdict and says what the JSON says.
- ReportSchema: the JSON report of every board, with and without --detail,
  against docs/report.schema.json.
- Timeline: --timeline writes well-formed Chrome trace-event JSON whose
  phases, calls and accesses are those of the report.
- BadInputs: one table of bad arguments and files for the tools, each with
  its exit status and the names its message must mention.
- CommandLine: --help, -h and --version; a driver defect exits 1; --calls,
  of one load and of a load in SMRAM beside it, stays what the real-firmware
  harness reads; a fault that never fired is named.
- Crashes: boards whose firmware answers crash the driver or leave its
  record in freed pool get a report and a verdict, never a dead dpd-sim.
- Sweep: dpd-sweep leads with its verdict, keeps its table narrow, and
  prints for each failing boot the board entry and dpd-sim command that
  reproduce it alone, which do.

Run by CTest with the paths of the tools (see CMakeLists.txt); the class
names after the options pick the tests.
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

PATHS = None  # the parsed command line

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


class ExampleBoards(unittest.TestCase):
    def test_every_board_has_its_expected_outcome(self):
        boards = sorted(name[:-5] for name in os.listdir(PATHS.boards) if name.endswith(".toml"))
        self.assertEqual(boards, sorted(EXAMPLES), "each board in boards/ needs its expected outcome here")
        for name in boards:
            with self.subTest(board=name):
                self.check_board(name, expectation(name))

    def test_two_runs_of_every_board_give_the_same_stable_report(self):
        # --json is stable by default when its output is not a terminal, as here.
        for name in sorted(EXAMPLES):
            for arguments in (["--stable"], ["--json"], ["--json", "--detail"]):
                with self.subTest(board=name, arguments=arguments):
                    first, second = (run("sim", name, *arguments) for _ in range(2))
                    self.assertIn(first.returncode, (0, 1), first.stderr)
                    self.assertEqual(first.stdout, second.stdout)
                    if "--detail" not in arguments:
                        self.assertEqual(ADDRESS.findall(first.stdout), [], "a host address left unnamed")
        document, _ = report("default")
        self.assertEqual(document["summary"]["record"]["address"], "pool#2")
        self.assertEqual(document["summary"]["boot_script"]["record"]["address"], "pages#1")
        self.assertEqual(document["phases"][0]["outcome"].split(" (")[0], "DisplayPolicyDxe#1 at image#1")
        smm, _ = report("smm-load")
        self.assertRegex(smm["summary"]["boot_script"]["smm_copy"]["address"], r"^smram#\d+(\+0x[0-9A-F]+)?$")
        raw, _ = report("default", "--no-stable")
        self.assertIsInstance(raw["summary"]["record"]["address"], int)

    def check_board(self, name, expected):
        document, status = report(os.path.join(PATHS.boards, name + ".toml"))
        summary = document["summary"]
        self.assertEqual(status, expected["exit"])
        self.assertEqual(document["verdict"]["exit_status"], expected["exit"])
        self.assertEqual(document["verdict"]["broken"], [])
        self.assertEqual([entry["status"] for entry in summary["entry"]["images"]], expected["entries"])
        self.assertEqual([signal["guid"] for signal in summary["signal"]["signals"]], expected["signals"])
        for signal in summary["signal"]["signals"]:
            self.assertTrue(signal["own_handle"], "a boot signal belongs on a handle of its own")
        # Each image that stayed outside SMRAM installed its own.
        self.assertEqual([signal["installed_by"] for signal in summary["signal"]["signals"]],
                         [image["image"] for image, status in zip(summary["entry"]["images"], expected["entries"])
                          if status == "EFI_SUCCESS" and not image["smm"]][:len(expected["signals"])])
        self.assertEqual(summary["record"]["installed"], expected["record"])
        if expected["record"]:
            self.assertEqual(summary["record"]["revision"], 3)
            self.assertTrue(summary["record"]["on_image_handle"])
            self.assertTrue(summary["record"]["reserved_guid_zero"])
            self.assertEqual(summary["record"]["lid_state"], {"status": "EFI_SUCCESS", "value": 1})
            self.assertEqual(summary["record"]["unsupported_service"], {"status": "EFI_UNSUPPORTED"})

        calls = summary["video_table"]["calls"]
        if expected["video"] is None:
            self.assertEqual(calls, [])
        else:
            self.assertEqual(len(calls), 1)
            video = dict(expected["video"])
            if video["sha256"] is not None and video["sha256"].endswith(".bin"):
                with open(os.path.join(PATHS.boards, video["sha256"]), "rb") as table:
                    video["sha256"] = hashlib.sha256(table.read()).hexdigest()
            got = {key: calls[0][key] for key in video}
            self.assertEqual(got, video)
            if video["file"] is not None:
                self.assertEqual(calls[0]["file_guid"], VIDEO_TABLE_FILE_B if video["file"] == "B"
                                 else VIDEO_TABLE_FILE_A)

        tsc = summary["tsc"]
        self.assertEqual(tsc["source"], expected["tsc"])
        self.assertEqual(tsc["pm_timer_reads"], expected["pm_timer_reads"])
        if expected["tsc"] == "none":
            self.assertIsNone(tsc["published_hz"])
        else:
            error = (tsc["published_hz"] - tsc["board_hz"]) / tsc["board_hz"] * 1e6
            self.assertAlmostEqual(tsc["error_ppm"], error, places=2)
            if "tsc_error_below_ppm" in expected:
                self.assertLess(tsc["error_ppm"], expected["tsc_error_below_ppm"])
            else:
                self.assertLess(abs(tsc["error_ppm"]), 1000, "a healthy timer measures within 0.1 %")

        pmc = summary["pmc"]
        self.assertEqual(pmc["present"], expected.get("pmc_present", True))
        self.assertEqual([(w["register"], w["width"], w["value"]) for w in pmc["writes"]], expected["pmc_writes"])
        if pmc["present"]:
            self.assertEqual(pmc["after"]["acpi_control"] & 0x80, 0x80, "the PM timer needs the decode on")
            self.assertEqual(pmc["decoded_base"], 0x1800)

        findings = summary["findings"]
        self.assertEqual(findings["defects"], [])
        self.assertEqual(len(findings["leaks"]), len(expected["leaks"]))
        for leak, explanation in zip(findings["leaks"], expected["leaks"]):
            self.assertIn(explanation, leak["explained_by"])
        self.assertEqual([event["notify"].split("!")[-1] for event in summary["events_open"]["events"]],
                         expected["events"])

        script = summary["boot_script"]
        if expected["locked"] is None:
            self.assertIsNone(script["record"])
        else:
            self.assertEqual(script["record"]["locked"], expected["locked"])
            self.assertEqual(script["record"]["memory_type"], "EfiACPIMemoryNVS")
        self.assertEqual(script["table"] is not None and script["table"]["closed"], expected["closed"])
        self.assertEqual(script["s3_resume"]["state"], expected["s3"])
        lockbox = summary["lockbox"]
        if expected["lockbox"] is None:
            self.assertFalse(lockbox["present"])
        else:
            self.assertEqual([message["answer"] for message in lockbox["messages"]], expected["lockbox"])
        self.assertEqual([(call["service"], call["address"].split("!")[-1]) for call in summary["pointers"]["calls"]],
                         expected["pointers"])
        self.assertEqual(sorted({e["service"] for e in findings["smram_exposures"]}), expected["exposures"])
        self.assertEqual(bool(findings["smm_call_outs"]), expected["call_outs"])
        if "ec" in expected:
            self.assertEqual(document["board"]["embedded_controller_status"], expected["ec"])

        # Stable as the JSON is, so that both name an address alike.
        text = run("sim", os.path.join(PATHS.boards, name + ".toml"), "--stable")
        self.assertEqual(text.returncode, expected["exit"], text.stderr)
        self.check_text(text.stdout, document, expected)

        # The built-in name is the same board.
        by_name, _ = report(name)
        self.assertEqual(os.path.realpath(by_name["board"]["file"]),
                         os.path.realpath(os.path.join(PATHS.boards, name + ".toml")))
        for key, item in summary.items():
            self.assertEqual(without_addresses(by_name["summary"][key]["lines"]), without_addresses(item["lines"]))

    def check_text(self, text, document, expected):
        lines = text.splitlines()
        self.assertTrue(lines[0].startswith("dpd-sim "), lines[0])
        self.assertIn(document["board"]["name"], lines[0])
        # Within the width, the verdict and the findings first, then the
        # summary in its order, each line as the JSON report has it.
        self.assertEqual(overflowing(lines), [])
        self.assertTrue(lines[1].startswith("Verdict      "), lines[1])
        self.assertTrue(lines[2].startswith("Findings     "), lines[2])
        labels = ["Verdict", "Findings", "Entry", "Record", "Signal", "Video table", "TSC", "PMC", "Boot script",
                  "LockBox", "Pointers", "Events open", "Board", "Driver", "Phases"]
        places = [next(i for i, line in enumerate(lines) if line.startswith(label)) for label in labels]
        self.assertEqual(places, sorted(places))
        self.assertIn(document["verdict"]["line"], " ".join(sentences(lines[places[0]:places[1]])))
        summary_text = "\n".join(without_addresses(sentences(lines[places[0]:places[-1]])))
        for item in document["summary"].values():
            for line in without_addresses(item["lines"]):
                self.assertIn(line, summary_text)
        state = document["summary"]["boot_script"]["s3_resume"]["state"]
        self.assertIn("S3 resume: " + ("table saved" if state == "saved" else state), summary_text)
        for words in expected["says"]:
            self.assertIn(words, summary_text)
        # No listing unless asked for.
        self.assertNotIn("\nService calls (", text)
        self.assertNotIn("\nTrace (", text)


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


class ReportSchema(SchemaCheck):
    def test_every_board_matches_the_schema(self):
        for name in sorted(EXAMPLES):
            for extra in ([], ["--detail"]):
                with self.subTest(board=name, detail=bool(extra)):
                    document, _ = report(name, *extra)
                    self.check(document, name)
                    self.assertEqual("calls" in document, bool(extra))
                    if extra:
                        self.assertEqual(len(document["calls"]), document["totals"]["calls"])
                        self.assertEqual(sum(run["period"] * run["repeats"] for run in document["accesses"]),
                                         document["totals"]["accesses"])

    def test_a_report_with_findings_matches_the_schema(self):
        for addresses in ("--stable", "--no-stable"):
            document, status = report("default", "--detail", addresses, env={"DPD_HOST_IMAGE": PATHS.defect_image})
            self.assertEqual(status, 1)
            self.check(document, "a driver with defects " + addresses)

    def test_the_schema_refuses_what_the_report_never_holds(self):
        document, _ = report("default")
        document["summary"]["tsc"]["surprise"] = 1
        self.assertFalse(self.validator.is_valid(document))
        document, _ = report("default")
        del document["verdict"]
        self.assertFalse(self.validator.is_valid(document))


class Timeline(unittest.TestCase):
    def test_the_timeline_is_the_boot_on_the_simulated_clock(self):
        for name in ("default", "foreign-chipset", "two-images", "record-pool-refused", "no-firmware-volume"):
            with self.subTest(board=name), tempfile.TemporaryDirectory() as scratch:
                path = os.path.join(scratch, "boot.json")
                document, _ = report(name, "--timeline", path)
                with open(path) as timeline:
                    trace = json.load(timeline)
                self.check(trace, document)

    def check(self, trace, document):
        self.assertIsInstance(trace["traceEvents"], list)
        tracks = {}
        for event in trace["traceEvents"]:
            self.assertIn(event["ph"], ("M", "X"))
            self.assertEqual(event["pid"], 1)
            self.assertIsInstance(event["name"], str)
            if event["ph"] == "M":
                if event["name"] == "thread_name":
                    tracks[event["tid"]] = event["args"]["name"]
                continue
            self.assertGreaterEqual(event["ts"], 0)
            self.assertGreaterEqual(event["dur"], 0)
            self.assertIn(event["tid"], (1, 2, 3))
        self.assertEqual(tracks, {1: "phases", 2: "service calls", 3: "hardware accesses"})

        def slices(track):
            return [e for e in trace["traceEvents"] if e["ph"] == "X" and e["tid"] == track]

        end_us = document["totals"]["simulated_fs"] / 1e9
        phases = slices(1)
        self.assertEqual([p["name"] for p in phases], [p["name"] for p in document["phases"]])
        for before, after in zip(phases, phases[1:]):
            self.assertLessEqual(before["ts"] + before["dur"], after["ts"] + 1e-6, "phases do not overlap")
        for phase, recorded in zip(phases, document["phases"]):
            self.assertAlmostEqual(phase["ts"], recorded["start_fs"] / 1e9, places=6)
            self.assertAlmostEqual(phase["ts"] + phase["dur"], recorded["end_fs"] / 1e9, places=6)
        self.assertLessEqual(phases[-1]["ts"] + phases[-1]["dur"], end_us + 1e-6)

        calls = slices(2)
        self.assertEqual(len(calls), document["totals"]["calls"])
        # Slices of one track nest or follow each other, as Perfetto needs.
        for first, second in zip(calls, calls[1:]):
            first_end = first["ts"] + first["dur"]
            nested = second["ts"] + second["dur"] <= first_end + 1e-6
            after = second["ts"] >= first_end - 1e-6
            self.assertTrue(nested or after, f"{first['name']} and {second['name']} overlap")
        self.assertEqual(sum(e["args"]["count"] for e in slices(3)), document["totals"]["accesses"])
        for access in slices(3):
            self.assertLessEqual(access["ts"] + access["dur"], end_us + 1e-6)

        # Each slice as long as the board's clock made it (the default
        # board's costs: a service call 1 us, a port read 0.7 us, a PAUSE
        # 0.04 us): a call at least its cost, a phase at least its calls'.
        for call in calls:
            self.assertGreaterEqual(call["dur"], 1.0 - 1e-6, call["name"])
        for phase, recorded in zip(phases, document["phases"]):
            self.assertGreaterEqual(phase["dur"], recorded["calls"] * 1.0 - 1e-6, phase["name"])
        accesses = slices(3)
        for first, second in zip(accesses, accesses[1:]):
            self.assertGreaterEqual(second["ts"], first["ts"] + first["dur"] - 1e-6, "accesses follow each other")
        for access in accesses:
            if access["name"].startswith("in"):
                self.assertGreaterEqual(access["dur"], 0.7 * access["args"]["count"] / 2 - 1e-6, access["name"])
        if document["summary"]["tsc"]["source"] == "measured":
            # The calibration's wait: the PM timer read and a PAUSE until a millisecond has passed.
            self.assertGreater(max(access["dur"] for access in accesses), 990)


# name, tool, arguments ("@" is the scratch folder), exit status, what the
# message must mention ("@" again the scratch folder).
BAD_INPUTS = [
    ("boot mode not a number", "sim", ["--boot-mode", "abc"], 2, ["--boot-mode", "abc"]),
    ("boot mode with junk", "sim", ["--boot-mode", "0x20junk"], 2, ["--boot-mode", "0x20junk"]),
    ("boot mode too large", "sim", ["--boot-mode", "99999999999"], 2, ["--boot-mode", "99999999999"]),
    ("unknown board", "sim", ["nosuch"], 2, ["unknown board 'nosuch'", "strap-high"]),
    ("unknown option", "sim", ["--bogus"], 2, ["--bogus"]),
    ("option without its value", "sim", ["--fv"], 2, ["--fv"]),
    ("timeline without its file", "sim", ["--timeline"], 2, ["--timeline"]),
    ("two boards", "sim", ["default", "strap-high"], 2, ["strap-high"]),
    ("board twice", "sim", ["--board", "default", "strap-high"], 2, ["--board", "BOARD"]),
    ("quiet and calls", "sim", ["--quiet", "--calls"], 2, ["--calls", "--quiet"]),
    ("trace and json", "sim", ["--trace", "--json"], 2, ["--trace", "--json"]),
    ("quiet and detail", "sim", ["--quiet", "--detail"], 2, ["--quiet", "--detail"]),
    ("volume missing", "sim", ["--fv", "@absent.fv"], 2, ["--fv", "@absent.fv", "No such file or directory"]),
    ("volume a directory", "sim", ["--fv", "@"], 2, ["--fv", "is a directory"]),
    ("second volume malformed", "sim", ["--fv", "@good.fv", "--fv", "@table.bin"], 2,
     ["@table.bin", "volume 2", "malformed flash image: no firmware volume"]),
    ("board file missing", "sim", ["@absent.toml"], 2, ["@absent.toml", "No such file or directory"]),
    ("board file a directory", "sim", ["--board", "@"], 2, ["@", "is a directory"]),
    ("timeline unwritable", "sim", ["--timeline", "@no/such/folder/t.json"], 2, ["--timeline", "@no/such/folder"]),
    ("not TOML", "sim", ["@syntax.toml"], 2, ["@syntax.toml:2", "not valid TOML"]),
    ("key twice", "sim", ["@twice.toml"], 2, ["@twice.toml:3", "not valid TOML"]),
    ("unknown key", "sim", ["@unknown-key.toml"], 2, ["@unknown-key.toml:3", "'chipset.lpc-id'", "lpc-device-id"]),
    ("unknown section", "sim", ["@unknown-section.toml"], 2, ["@unknown-section.toml:1", "'gpu'"]),
    ("unknown smm key", "sim", ["@smm-key.toml"], 2, ["@smm-key.toml:2", "'smm.load'", "present, communication, locked"]),
    ("lockbox without smm", "sim", ["@lockbox.toml"], 2, ["@lockbox.toml:3", "lockbox", "needs [smm]"]),
    ("lockbox action", "sim", ["@action.toml"], 2, ["@action.toml:2", "lockbox.rules.action", "\"drop\" is not answer"]),
    ("status without refuse", "sim", ["@rule-status.toml"], 2,
     ["@rule-status.toml:2", "lockbox.rules.status", "needs action = \"refuse\""]),
    ("smm image without smm", "sim", ["@smm-image.toml"], 2, ["@smm-image.toml:4", "images.smm", "needs SMM"]),
    ("smm phase without smm", "sim", ["@smm-phase.toml"], 2, ["@smm-phase.toml:1", "smm-ready-to-lock", "inside SMM"]),
    ("registry twice", "sim", ["@registry.toml"], 2,
     ["@registry.toml:1", "install-pointer-registry", "from the start"]),
    ("smm variable without smm", "sim", ["@smm-variable.toml"], 2, ["@smm-variable.toml:4", "protocols.smm-variable"]),
    ("table beyond its pages", "sim", ["@table.toml"], 2, ["@table.toml:2", "boot-script.table-length"]),
    ("record without tokens", "sim", ["@record.toml"], 2, ["@record.toml:3", "boot-script", "PCD tokens"]),
    ("tokens without pcd", "sim", ["@tokens.toml"], 2, ["@tokens.toml:3", "pcd.boot-script-tokens", "no tokens"]),
    ("smm keys without smm", "sim", ["@no-smm.toml"], 2, ["@no-smm.toml:3", "smm.locked", "leaves out"]),
    ("smm record without smm", "sim", ["@smm-record.toml"], 2, ["@smm-record.toml:4", "boot-script.smm-record"]),
    ("wrong type", "sim", ["@wrong-type.toml"], 2, ["@wrong-type.toml:2", "chipset.lpc-device-id", "a string"]),
    ("out of range", "sim", ["@out-of-range.toml"], 2, ["@out-of-range.toml:2", "chipset.lpc-device-id", "65536"]),
    ("negative", "sim", ["@negative.toml"], 2, ["@negative.toml:2", "pm-timer.start-count", "-1"]),
    ("bad boot mode name", "sim", ["@boot-mode.toml"], 2, ["@boot-mode.toml:2", "firmware.boot-mode", "BOOT_FAST"]),
    ("bad duration", "sim", ["@duration.toml"], 2, ["@duration.toml:2", "clock.port-read", "fast"]),
    ("jump without fault", "sim", ["@jump.toml"], 2, ["@jump.toml:2", "pm-timer.jump-by", "jump"]),
    ("pad of a missing community", "sim", ["@pad.toml"], 2, ["@pad.toml:3", "chipset.pads.community", "0x6A"]),
    ("unknown service", "sim", ["@service.toml"], 2, ["@service.toml:2", "faults.service", "AllocPool"]),
    ("unknown status", "sim", ["@status.toml"], 2, ["@status.toml:3", "faults.status", "EFI_NOPE"]),
    ("occurrence zero", "sim", ["@occurrence.toml"], 2, ["@occurrence.toml:4", "faults.occurrence"]),
    ("unknown phase", "sim", ["@phase.toml"], 2, ["@phase.toml:1", "phases", "\"reboot\""]),
    ("entry before load", "sim", ["@order.toml"], 2, ["@order.toml:1", "entry:1 needs load:1"]),
    ("phase of a missing image", "sim", ["@image.toml"], 2, ["@image.toml:1", "load:2", "1 image(s)"]),
    ("volume of two kinds", "sim", ["@two-kinds.toml"], 2, ["@two-kinds.toml:1", "exactly one of"]),
    ("volume file missing", "sim", ["@missing-file.toml"], 2, ["@missing-file.toml:1", "@absent.bin"]),
    ("volume file not a GUID", "sim", ["@guid.toml"], 2, ["@guid.toml:2", "volumes.files.guid", "not-a-guid"]),
    ("volume image malformed", "sim", ["@bad-image.toml"], 2, ["@bad-image.toml:1", "@table.bin", "volume 1"]),
    ("two files of one name", "sim", ["@duplicate.toml"], 2, ["@duplicate.toml:1", "two files are named"]),
    ("PMC keys without a PMC", "sim", ["@no-pmc.toml"], 2, ["@no-pmc.toml:3", "chipset.acpi-control", "pmc = false"]),
    ("community listed twice", "sim", ["@communities.toml"], 2, ["@communities.toml:2", "0xAE is listed twice"]),
    ("count beyond 24 bits", "sim", ["@wide-count.toml"], 2, ["@wide-count.toml:2", "pm-timer.start-count"]),
    ("timer neither 24 nor 32 bits", "sim", ["@bits.toml"], 2, ["@bits.toml:2", "pm-timer.bits", "28"]),
    ("TSC too fast", "sim", ["@tsc-hz.toml"], 2, ["@tsc-hz.toml:2", "clock.tsc-hz", "10 GHz"]),
    ("port read too slow", "sim", ["@slow-read.toml"], 2,
     ["@slow-read.toml:2", "clock.port-read", "\"2 ms\"", "longer than 1 ms, the most it may be"]),
    ("duration finer than the clock", "sim", ["@half-fs.toml"], 2,
     ["@half-fs.toml:2", "clock.pause", "\"0.5 fs\"", "no whole number of femtoseconds"]),
    ("duration of an unknown unit", "sim", ["@minutes.toml"], 2, ["@minutes.toml:2", "\"min\" is not a unit"]),
    ("status of an absent controller", "sim", ["@ec.toml"], 2, ["@ec.toml:3", "embedded-controller.status"]),
    ("layout of an image volume", "sim", ["@layout.toml"], 2, ["@layout.toml:3", "volumes.block-size"]),
    ("sample = false", "sim", ["@sample.toml"], 2, ["@sample.toml:2", "volumes.sample"]),
    ("no image", "sim", ["@no-image.toml"], 2, ["@no-image.toml:1", "at least one image"]),
    ("image number zero", "sim", ["@image-zero.toml"], 2, ["@image-zero.toml:1", "\"entry:0\""]),
    ("image number on a phase of none", "sim", ["@phase-image.toml"], 2, ["@phase-image.toml:1", "takes no ':N'"]),
    ("fvbuild list of a directory", "fvbuild", ["--list", "@"], 2, ["--list", "is a directory"]),
    ("fvbuild raw from a directory", "fvbuild", ["--output", "@out.fv", "--raw", VIDEO_TABLE_FILE_A + "=@"], 2,
     ["--raw", "is a directory"]),
    ("image missing", "sim", ["--image", "@absent.efi"], 2, ["--image", "@absent.efi", "cannot open: No such file"]),
    ("image neither PE nor ELF", "sim", ["--image", "@table.bin"], 2, ["--image", "@table.bin", "neither"]),
    ("image truncated", "sim", ["--image", "@truncated.efi"], 2, ["@truncated.efi", "truncated"]),
    ("image of another machine", "sim", ["--image", "@arm.efi"], 2, ["@arm.efi", "machine 0xAA64, not x86-64"]),
    ("image an application", "sim", ["--image", "@app.efi"], 2, ["@app.efi", "subsystem 10"]),
    ("sweep image truncated", "sweep", ["--image", "@truncated.efi"], 2, ["--image", "@truncated.efi", "truncated"]),
    ("sweep image an application", "sweep", ["--image", "@app.efi"], 2, ["@app.efi", "subsystem 10"]),
    ("empty boot mode", "sim", ["--boot-mode", ""], 2, ["--boot-mode", "empty"]),
    ("empty timeline", "sim", ["--timeline", ""], 2, ["--timeline", "empty"]),
    ("empty board option", "sim", ["--board", ""], 2, ["--board", "empty"]),
    ("empty board", "sim", [""], 2, ["BOARD", "empty"]),
    ("empty volume", "sim", ["--fv", ""], 2, ["--fv", "empty"]),
    ("empty image", "sim", ["--image", ""], 2, ["--image", "empty"]),
    ("two faults on one call", "sim", ["@two-faults.toml"], 2,
     ["@two-faults.toml:4", "line 1", "AllocatePool call 1", "EFI_NOT_FOUND", "EFI_OUT_OF_RESOURCES"]),
    ("sweep list of an unknown scenario", "sweep", ["--list", "--scenario", "bogus"], 2, ["--scenario bogus"]),
    ("sweep board with faults of its own", "sweep", ["--board", "record-pool-refused"], 2,
     ["--board record-pool-refused", "[[faults]]"]),
    ("more images than a board may have", "sim", ["@images.toml"], 2,
     ["@images.toml:65", "images: 65 images, more than a board may have (64)"]),
    ("more faults than a board may have", "sim", ["@faults.toml"], 2,
     ["@faults.toml:16385", "faults: 4097 faults, more than a board may have (4096)"]),
    ("more phases than a board may have", "sim", ["@phases.toml"], 2,
     ["@phases.toml:1", "phases: 10001 phases, more than a board may have (10000)"]),
    ("more volumes than a board may have", "sim", ["@volumes.toml"], 2,
     ["@volumes.toml:513", "volumes: 257 volumes, more than a board may have (256)"]),
    ("more volumes with a flash image's", "sim", ["@flash-volumes.toml"], 2,
     ["@flash-volumes.toml:401", "volume 201", "@sixty.fd", "would be 260", "more than a board may publish (256)"]),
    ("sweep board beyond a bound", "sweep", ["--board", "@images.toml"], 2, ["@images.toml:65", "(64)"]),
    ("time limit not a number", "sim", ["--time-limit", "abc"], 2, ["--time-limit", "\"abc\" is not a whole number"]),
    ("time limit of nothing", "sim", ["--time-limit", "0"], 2, ["--time-limit", "0 is not from 1 to 86400"]),
    ("sweep jobs not a number", "sweep", ["--jobs", "abc"], 2, ["--jobs", "\"abc\" is not a whole number (1 to 256)"]),
    ("mutants jobs not a number", "mutants", ["--jobs", "abc"], 2,
     ["--jobs", "\"abc\" is not a whole number (1 to 256)"]),
    ("mutants count not a number", "mutants", ["--count", "abc"], 2,
     ["--count", "\"abc\" is not a whole number (1 to 4294967295)"]),
    ("mutants count of nothing", "mutants", ["--count", "0"], 2, ["--count", "0 is not from 1 to 4294967295"]),
    ("fvbuild unknown option", "fvbuild", ["--bogus"], 2, ["--bogus"]),
    ("fvbuild option without its value", "fvbuild", ["--output"], 2, ["--output"]),
    ("fvbuild list of a missing file", "fvbuild", ["--list", "@absent.fv"], 2, ["@absent.fv", "No such file"]),
    ("fvbuild list of a malformed volume", "fvbuild", ["--list", "@table.bin"], 2,
     ["@table.bin", "malformed firmware volume"]),
    ("fvbuild driver not a PE image", "fvbuild", ["--output", "@out.fv", "--driver", VIDEO_TABLE_FILE_A + "=@table.bin"],
     2, ["--driver", "PE image"]),
    ("fvbuild bad GUID", "fvbuild", ["--output", "@out.fv", "--raw", "1234=@table.bin"], 2, ["--raw", "1234"]),
    ("fvbuild output a directory", "fvbuild", ["--output", "@", "--raw", VIDEO_TABLE_FILE_A + "=@table.bin"], 2,
     ["--output", "is a directory"]),
]

# The board files the table names, by file name.
BAD_BOARDS = {
    "images.toml": "[[images]]\n" * 65,
    "faults.toml": "".join(f"[[faults]]\nservice = \"AllocatePool\"\noccurrence = {n}\nstatus = \"EFI_NOT_FOUND\"\n"
                           for n in range(1, 4098)),
    "phases.toml": "phases = [\"load\", \"entry\", \"locate-policy\"" + ", \"get-lid-state\"" * 9998 + "]\n",
    "volumes.toml": "[[volumes]]\nsample = true\n" * 257,
    "flash-volumes.toml": "[[volumes]]\nsample = true\n" * 200 + "[[volumes]]\nimage = \"sixty.fd\"\n",
    "syntax.toml": "[chipset]\nlpc-device-id = \n",
    "twice.toml": "[chipset]\nlpc-device-id = 1\nlpc-device-id = 2\n",
    "unknown-key.toml": "[chipset]\nvideo-strap = 1\nlpc-id = 0x9D48\n",
    "unknown-section.toml": "[gpu]\nframebuffer = 1\n",
    "smm-key.toml": "[smm]\nload = true\n",
    "lockbox.toml": "[smm]\npresent = false\n[lockbox]\nrules = []\n",
    "action.toml": "[lockbox]\nrules = [{ action = \"drop\" }]\n",
    "rule-status.toml": "[lockbox]\nrules = [{ action = \"ignore\", status = \"EFI_ACCESS_DENIED\" }]\n",
    "smm-image.toml": "[smm]\npresent = false\n[[images]]\nsmm = true\n",
    "smm-phase.toml": "phases = [\"smm-ready-to-lock\"]\n[smm]\npresent = false\n",
    "registry.toml": "phases = [\"install-pointer-registry\"]\n[protocols]\npointer-registry = true\n",
    "smm-variable.toml": "[smm]\npresent = false\n[protocols]\nsmm-variable = true\n",
    "table.toml": "[boot-script]\ntable-length = 0x2000\n",
    "record.toml": "[pcd]\nboot-script-tokens = false\n[boot-script]\nrecord = true\n",
    "tokens.toml": "[pcd]\npresent = false\nboot-script-tokens = true\n",
    "no-smm.toml": "[smm]\npresent = false\nlocked = true\n",
    "smm-record.toml": "[smm]\npresent = false\n[boot-script]\nsmm-record = true\n",
    "wrong-type.toml": "[chipset]\nlpc-device-id = \"9D48\"\n",
    "out-of-range.toml": "[chipset]\nlpc-device-id = 0x10000\n",
    "negative.toml": "[pm-timer]\nstart-count = -1\n",
    "boot-mode.toml": "[firmware]\nboot-mode = \"BOOT_FAST\"\n",
    "duration.toml": "[clock]\nport-read = \"fast\"\n",
    "jump.toml": "[pm-timer]\njump-by = 5\n",
    "pad.toml": "[chipset]\ngpio-communities = [0xAE]\npads = [{ community = 0x6A, offset = 0x400, input = 1 }]\n",
    "service.toml": "[[faults]]\nservice = \"AllocPool\"\nstatus = \"EFI_OUT_OF_RESOURCES\"\n",
    "status.toml": "[[faults]]\nservice = \"AllocatePool\"\nstatus = \"EFI_NOPE\"\n",
    "occurrence.toml": "[[faults]]\nservice = \"AllocatePool\"\nstatus = \"EFI_OUT_OF_RESOURCES\"\noccurrence = 0\n",
    "phase.toml": "phases = [\"load\", \"reboot\"]\n",
    "order.toml": "phases = [\"entry\", \"load\"]\n",
    "image.toml": "phases = [\"load:2\"]\n",
    "two-kinds.toml": "[[volumes]]\nsample = true\nimage = \"x.fv\"\n",
    "missing-file.toml": "[[volumes]]\nfiles = [{ guid = \"VIDEO_TABLE_FILE_A_GUID\", path = \"absent.bin\" }]\n",
    "guid.toml": "[[volumes]]\nfiles = [{ guid = \"not-a-guid\", path = \"table.bin\" }]\n",
    "bad-image.toml": "[[volumes]]\nimage = \"table.bin\"\n",
    "no-pmc.toml": "[chipset]\npmc = false\nacpi-control = 0x80\n",
    "communities.toml": "[chipset]\ngpio-communities = [0xAE, 0xAE]\n",
    "wide-count.toml": "[pm-timer]\nstart-count = 0x1000000\n",
    "bits.toml": "[pm-timer]\nbits = 28\n",
    "tsc-hz.toml": "[clock]\ntsc-hz = 20_000_000_000\n",
    "slow-read.toml": "[clock]\nport-read = \"2 ms\"\n",
    "half-fs.toml": "[clock]\npause = \"0.5 fs\"\n",
    "minutes.toml": "[clock]\nservice-call = \"5 min\"\n",
    "ec.toml": "[embedded-controller]\npresent = false\nstatus = 0x00\n",
    "layout.toml": "[[volumes]]\nimage = \"table.bin\"\nblock-size = 512\n",
    "sample.toml": "[[volumes]]\nsample = false\n",
    "no-image.toml": "images = []\n",
    "image-zero.toml": "phases = [\"load\", \"entry:0\"]\n",
    "phase-image.toml": "phases = [\"locate-policy:1\"]\n",
    "two-faults.toml": "[[faults]]\nservice = \"AllocatePool\"\nstatus = \"EFI_OUT_OF_RESOURCES\"\n"
                       "[[faults]]\nservice = \"AllocatePool\"\noccurrence = 1\nstatus = \"EFI_NOT_FOUND\"\n",
    "duplicate.toml": "[[volumes]]\nfiles = [{ guid = \"VIDEO_TABLE_FILE_A_GUID\", path = \"table.bin\" },"
                      " { guid = \"VIDEO_TABLE_FILE_A_GUID\", path = \"table.bin\" }]\n",
}


class BadInputs(unittest.TestCase):
    def test_each_bad_input_is_named_and_exits_2(self):
        with tempfile.TemporaryDirectory() as scratch:
            folder = scratch + "/"
            for name, text in BAD_BOARDS.items():
                with open(folder + name, "w") as board:
                    board.write(text)
            with open(folder + "table.bin", "wb") as table:
                table.write(bytes(range(64)))
            # The firmware image, cut short and with its machine or subsystem changed.
            with open(PATHS.native_image, "rb") as native:
                image = bytearray(native.read())
            pe = int.from_bytes(image[0x3C:0x40], "little")
            with open(folder + "truncated.efi", "wb") as damaged:
                damaged.write(image[:pe + 40])
            with open(folder + "arm.efi", "wb") as damaged:
                damaged.write(image[:pe + 4] + (0xAA64).to_bytes(2, "little") + image[pe + 6:])
            with open(folder + "app.efi", "wb") as damaged:
                at = pe + 24 + 68
                damaged.write(image[:at] + (10).to_bytes(2, "little") + image[at + 2:])
            built = run("fvbuild", "--output", folder + "good.fv", "--raw", VIDEO_TABLE_FILE_A + "=" + folder + "table.bin")
            self.assertEqual(built.returncode, 0, built.stderr)
            with open(folder + "good.fv", "rb") as good, open(folder + "sixty.fd", "wb") as flash:
                flash.write(good.read() * 60)
            for name, tool, arguments, status, mentions in BAD_INPUTS:
                with self.subTest(case=name):
                    result = run(tool, *[a.replace("@", folder) for a in arguments])
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertEqual(result.stdout, "", "a refused input prints no report")
                    for words in mentions:
                        self.assertIn(words.replace("@", folder), result.stderr)
                    self.assertNotIn("terminate called", result.stderr)
                    self.assertFalse(os.path.exists(folder + "out.fv"), "a failed build left its output")


class CommandLine(unittest.TestCase):
    SIM_OPTIONS = ["BOARD", "--board", "--list-boards", "--boot-mode", "--fv", "--quiet", "--detail", "--trace",
                   "--json", "--timeline", "--calls", "--image", "--host-image", "--version", "--help", "Exit status"]
    FVBUILD_OPTIONS = ["--output", "--list", "--block-size", "--fv-name", "--erase-polarity", "--raw", "--freeform",
                       "--driver", "--version", "--help", "Exit status"]

    def test_help_explains_every_option_and_succeeds(self):
        for tool, options in (("sim", self.SIM_OPTIONS), ("fvbuild", self.FVBUILD_OPTIONS)):
            for flag in ("--help", "-h"):
                with self.subTest(tool=tool, flag=flag):
                    result = run(tool, flag)
                    self.assertEqual(result.returncode, 0)
                    self.assertEqual(result.stderr, "")
                    for option in options:
                        self.assertIn(option, result.stdout)

    def test_version(self):
        for tool, name in (("sim", "dpd-sim "), ("fvbuild", "fvbuild ")):
            result = run(tool, "--version")
            self.assertEqual(result.returncode, 0)
            self.assertTrue(result.stdout.startswith(name), result.stdout)

    def test_the_boards_are_listed_with_their_descriptions(self):
        result = run("sim", "--list-boards")
        self.assertEqual(result.returncode, 0, result.stderr)
        for name in EXAMPLES:
            self.assertRegex(result.stdout, r"\n  " + re.escape(name) + r" +\S")

    def test_text_from_files_reaches_the_terminal_escaped(self):
        with tempfile.TemporaryDirectory() as scratch:
            board = os.path.join(scratch, "escapes.toml")
            with open(board, "w") as file:
                file.write('name = "evil\\u001b]0;owned\\u0007 board"\n'
                           'description = "red \\u001b[31m text, \\u009b2J and a\\nbreak"\n')
            text = run("sim", board, "--quiet")
            self.assertEqual(text.returncode, 0, text.stderr)
            self.assertTrue(text.stdout.startswith("dpd-sim "), text.stdout)
            self.assertIn(": board evil\\x1B]0;owned\\x07 board\n", text.stdout)
            self.assertIn("red \\x1B[31m text, \\u009B2J and a\\nbreak", text.stdout)
            for raw in ("\x1b", "\x07", "\x9b"):
                self.assertNotIn(raw, text.stdout)
            # The JSON keeps the name as it is, escaped as JSON escapes it.
            document, _ = report(board)
            self.assertEqual(document["board"]["name"], "evil\x1b]0;owned\x07 board")
            # A message quoting the file, and a path that is not UTF-8.
            key = os.path.join(scratch, "key.toml")
            with open(key, "w") as file:
                file.write('[chipset]\n"\\u001b[2J" = 1\n')
            refused = run("sim", key)
            self.assertEqual(refused.returncode, 2)
            self.assertIn("\\x1B[2J", refused.stderr)
            self.assertNotIn("\x1b", refused.stderr)
            volume = os.fsencode(scratch) + b"/tables\xff.fv"
            built = subprocess.run([PATHS.fvbuild, b"--output", volume, b"--raw",
                                    f"{VIDEO_TABLE_FILE_A}={os.path.join(PATHS.boards, 'tables', 'video-table-a.bin')}"
                                    .encode()], capture_output=True)
            self.assertEqual(built.returncode, 0, built.stderr)
            shown = subprocess.run([PATHS.sim, b"--fv", volume], capture_output=True)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertIn(b"tables\\xFF.fv", shown.stdout)
            listed = subprocess.run([PATHS.sim, b"--fv", volume, b"--json"], capture_output=True)
            self.assertEqual(listed.returncode, 0, listed.stderr)
            self.assertTrue(json.loads(listed.stdout)["board"]["volumes"][0]["label"].endswith("tables\ufffd.fv"))

    def test_a_verdict_says_what_it_rests_on(self):
        passed, status = report("default")
        self.assertEqual(status, 0)
        covers = passed["verdict"]["covers"]
        self.assertIn("not judged", covers["line"])
        for rule in covers["rules"]:
            self.assertIn(rule, covers["line"])
        # A rule any verdict breaks is one the line names.
        failed, status = report("default", env={"DPD_HOST_IMAGE": PATHS.defect_image})
        self.assertEqual(status, 1)
        self.assertTrue(failed["verdict"]["broken"])
        for broken in failed["verdict"]["broken"]:
            self.assertIn(broken["rule"], failed["verdict"]["covers"]["rules"])
        text = run("sim", "default", "--quiet")
        self.assertIn("Judged by    the judge's", text.stdout)

    def test_the_firmware_image_boots_natively_and_is_named_by_its_digest(self):
        with open(PATHS.native_image, "rb") as native:
            digest = hashlib.sha256(native.read()).hexdigest()
        native, status = report("default", "--image", PATHS.native_image)
        host, host_status = report("default")
        self.assertEqual((status, host_status), (0, 0))
        self.assertEqual(native["image"]["kind"], "native")
        self.assertEqual(native["image"]["sha256"], digest)
        self.assertEqual(host["image"]["kind"], "host")
        self.assertEqual(native["summary"]["video_table"], host["summary"]["video_table"])
        self.assertEqual(native["summary"]["tsc"], host["summary"]["tsc"])
        text = run("sim", "default", "--quiet", "--image", PATHS.native_image)
        self.assertIn("firmware image, run natively", flat(text.stdout))
        self.assertIn(digest, text.stdout)

    def test_a_fault_that_never_fired_is_named(self):
        with tempfile.TemporaryDirectory() as scratch:
            board = os.path.join(scratch, "never.toml")
            with open(board, "w") as file:
                file.write("[[faults]]\nservice = \"AllocatePool\"\noccurrence = 999999\nstatus = \"EFI_NOT_FOUND\"\n"
                           "[[faults]]\nservice = \"AllocatePool\"\noccurrence = 1\nstatus = \"EFI_OUT_OF_RESOURCES\"\n")
            document, _ = report(board)
            self.assertEqual([fault["fired"] for fault in document["board"]["faults"]], [False, True])
            plan = next(line for line in document["board"]["lines"] if line.startswith("fault plan: "))
            self.assertRegex(plan, r"call 999999 answers EFI_NOT_FOUND \(NEVER FIRED: the boot made \d+ such call")
            self.assertEqual(plan.count("NEVER FIRED"), 1)

    def test_s3_resume_says_which_entries_are_missing_and_why(self):
        # A board, what S3 resume comes to, and the entries missing with their reason.
        cases = [
            # The table's pages claimed beyond its allocation: the handler cannot read them, though unlocked.
            ("[boot-script]\nclaimed-pages = 2\n", "incomplete",
             {"BOOT_SCRIPT_DATA_LOCK_BOX_GUID": "answered EFI_ACCESS_DENIED"}),
            ('[lockbox]\nrules = [{ message = 3, action = "refuse", status = "EFI_OUT_OF_RESOURCES" }]\n', "incomplete",
             {"BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID": "refused with EFI_OUT_OF_RESOURCES by the board's lockbox.rules"}),
            ('[lockbox]\nrules = [{ message = 2, action = "refuse", status = "EFI_OUT_OF_RESOURCES" }]\n', "incomplete",
             {"BOOT_SCRIPT_DATA_LOCK_BOX_GUID": "saved, but its restore-in-place attribute was refused with "
                                                "EFI_OUT_OF_RESOURCES by the board's lockbox.rules"}),
            ('phases = ["load", "entry", "fill-boot-script"]\n', "nothing saved", {}),
        ]
        with tempfile.TemporaryDirectory() as scratch:
            for text, state, missing in cases:
                with self.subTest(board=text):
                    board = os.path.join(scratch, "board.toml")
                    with open(board, "w") as file:
                        file.write(text)
                    document, _ = report(board)
                    s3 = document["summary"]["boot_script"]["s3_resume"]
                    self.assertEqual(s3["state"], state)
                    self.assertEqual({entry["entry"]: entry["why"] for entry in s3["entries"] if not entry["saved"]},
                                     missing)
                    line = document["summary"]["boot_script"]["lines"][0]
                    self.assertTrue(line.startswith("S3 resume: " + state + " ("), line)
                    for why in missing.values():
                        self.assertIn(why, line)
                    if not s3["entries"]:
                        self.assertIn("no lock has taken the record yet", s3["why"])

    def test_a_driver_defect_exits_1(self):
        env = {"DPD_HOST_IMAGE": PATHS.defect_image}
        document, status = report("default", env=env)
        self.assertEqual(status, 1)
        findings = document["summary"]["findings"]
        self.assertEqual([d["what"] for d in findings["defects"]], ["FreePool of a buffer that is not allocated pool"])
        self.assertEqual([(leak["size"], leak["explained_by"]) for leak in findings["leaks"]], [(64, None)])
        broken = [(rule["rule"], rule["what"]) for rule in document["verdict"]["broken"]]
        self.assertIn(("defect", "FreePool from LeavesPoolBehind#1: FreePool of a buffer that is not allocated pool"),
                      broken)
        self.assertIn("leak", [rule for rule, _ in broken])
        self.assertEqual(document["verdict"]["driver_defects"], len(broken))
        text = run("sim", "default", "--quiet", env=env)
        self.assertEqual(text.returncode, 1)
        self.assertIn("DRIVER DEFECT", text.stdout.splitlines()[next(
            i for i, line in enumerate(text.stdout.splitlines()) if line.startswith("Verdict"))])
        self.assertIn("defect: FreePool from LeavesPoolBehind#1", flat(text.stdout))

    def test_a_table_larger_than_its_buffer_is_read_no_further_and_reported(self):
        document, status = report("default", env={"DPD_HOST_IMAGE": PATHS.oversized_image})
        self.assertEqual(status, 1)
        self.assertIn({"rule": "video table", "what": "GetVideoTable answered EFI_SUCCESS with 4096 bytes in a buffer of 16"},
                      document["verdict"]["broken"])
        call = document["summary"]["video_table"]["calls"][0]
        self.assertEqual(call["size"], 4096)
        self.assertEqual(call["sha256"], hashlib.sha256(b"\x5A" * 16).hexdigest(), "the digest of the 16 bytes there are")
        self.assertEqual(document["summary"]["findings"]["leaks"], [])

    def test_the_graphics_output_drivers_free_is_outside_the_fault_plan(self):
        # FreePool call 1 is the driver's, of its handle buffer; a second would
        # be the simulator giving the table back, which the plan must not reach.
        with tempfile.TemporaryDirectory() as scratch:
            board = os.path.join(scratch, "board.toml")
            with open(board, "w") as text:
                text.write('phases = ["load", "entry", "locate-policy", "get-video-table"]\n'
                           '[[faults]]\nservice = "FreePool"\noccurrence = 2\nstatus = "EFI_INVALID_PARAMETER"\n')
            document, status = report(board)
        self.assertEqual(status, 0)
        self.assertEqual(document["summary"]["findings"]["leaks"], [])

    def test_phases_run_in_the_order_the_board_gives(self):
        # The graphics output driver looks before the driver ran: it finds
        # nothing, though a record is installed by the end.
        with tempfile.TemporaryDirectory() as scratch:
            board = os.path.join(scratch, "board.toml")
            with open(board, "w") as text:
                text.write('phases = ["locate-policy", "get-video-table", "load", "entry"]\n')
            document, status = report(board)
        self.assertEqual(status, 0)
        self.assertEqual([p["name"] for p in document["phases"]], ["locate-policy", "get-video-table", "load:1", "entry:1"])
        self.assertEqual(document["phases"][0]["status"], "EFI_NOT_FOUND")
        self.assertEqual(document["phases"][1]["outcome"], "not called: locate-policy found no record")
        record = document["summary"]["record"]
        self.assertEqual((record["installed"], record["located"]), (True, False))
        self.assertIn("found no DISPLAY_POLICY_PROTOCOL when it ran", record["lines"][0])
        self.assertEqual(document["summary"]["video_table"]["calls"], [])

    def test_the_boot_mode_option_replaces_the_boards(self):
        for given, signal in (("0x20", "RECOVERY_BOOT_SIGNAL_GUID"), ("BOOT_IN_RECOVERY_MODE", "RECOVERY_BOOT_SIGNAL_GUID"),
                              ("0x21", "NORMAL_BOOT_SIGNAL_GUID")):
            document, _ = report("default", "--boot-mode", given)
            self.assertEqual([s["guid"] for s in document["summary"]["signal"]["signals"]], [signal], given)

    def test_volumes_on_the_command_line_replace_the_boards(self):
        with tempfile.TemporaryDirectory() as scratch:
            tables = []
            for letter in "AB":
                path = os.path.join(scratch, f"table-{letter}.bin")
                with open(path, "wb") as table:
                    table.write(f"TABLE {letter} given on the command line".encode())
                tables.append(path)
            empty = os.path.join(scratch, "empty.fv")
            both = os.path.join(scratch, "both.fv")
            for output, files in ((empty, []), (both, tables)):
                arguments = ["--output", output]
                for guid, path in zip((VIDEO_TABLE_FILE_A, VIDEO_TABLE_FILE_B), files):
                    arguments += ["--raw", f"{guid}={path}"]
                self.assertEqual(run("fvbuild", *arguments).returncode, 0)
            document, status = report("strap-high", "--fv", empty, "--fv", both)
            self.assertEqual(status, 0)
            call = document["summary"]["video_table"]["calls"][0]
            with open(tables[1], "rb") as table:
                self.assertEqual((call["file"], call["volume"], call["volumes_tried"], call["sha256"]),
                                 ("B", 2, 2, hashlib.sha256(table.read()).hexdigest()))

    def test_the_trace_and_the_detail_hold_every_access(self):
        document, _ = report("default", "--detail")
        trace = run("sim", "default", "--trace")
        self.assertEqual(trace.returncode, 0)
        body = trace.stdout.split("\nTrace (", 1)[1].splitlines()[1:]
        self.assertEqual(len(body), document["totals"]["calls"] + document["totals"]["accesses"])
        self.assertEqual(sum(1 for line in body if "  call " in line), document["totals"]["calls"])
        detail = run("sim", "default", "--detail").stdout
        self.assertIn("×1,351 { in32 port 0x1808", detail)
        self.assertIn("platform (the graphics output driver) LocateProtocol(Protocol=DISPLAY_POLICY_PROTOCOL_GUID",
                      flat(detail))
        # The detail wraps within the width, its nested calls indented; the trace keeps one a line.
        self.assertEqual(overflowing(detail.splitlines()), [])
        self.assertRegex(detail, r"\n +10  \S+ ms  DisplayPolicyDxe#1\n {28}LocateProtocol\(")

    def test_calls_stay_what_the_real_firmware_harness_reads(self):
        serial_protocol, _ = self.harness()
        # Without a PCD database (U-Boot's) there is no record, so no lock is played.
        for board, phases in (("foreign-chipset", ["entry", "video-table", "lock", "lock"]),
                              ("u-boot", ["entry", "video-table"])):
            with self.subTest(board=board):
                result = run("sim", "--board", board, "--calls")
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertTrue(all(line.startswith("DPD-") for line in result.stdout.splitlines()))
                records = serial_protocol.parse_records(result.stdout)
                self.assertEqual(records["problems"], [])
                self.assertEqual([phase for phase, _ in records["phases"]], phases)
                self.assertTrue(all(calls for _, calls in records["phases"]))
                self.assertEqual(sorted(records["protocols"]), ["boot-signal-handle", "image-handle"])
                self.assertEqual(records["facts"]["port-0x66"], ["0xFF"])

    def test_the_loads_stay_what_the_real_firmware_harness_reads(self):
        serial_protocol, ways = self.harness()
        result = run("sim", "--board", "foreign-chipset-smm-combined", "--calls")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(all(line.startswith("DPD-SMM-") for line in result.stdout.splitlines()))
        records = serial_protocol.parse_smm_lines(result.stdout)
        self.assertEqual(records["problems"], [])
        # Every variable the harness hands the check application, of each load.
        self.assertEqual(sorted(records["states"]),
                         sorted((load, name) for load in ("dxe", "smm") for name in ways.MODULE_VARIABLES))
        facts = records["facts"]
        self.assertEqual(sorted(facts), ["boot-signals", "first-at-lock", "lockbox-senders", "pcd-calls", "record",
                                         "records", "smm-copy"])
        # OVMF's order: the DXE load's notification closes and saves before
        # SMM ready-to-lock.
        self.assertEqual(facts["first-at-lock"], ["dxe-notification"])
        self.assertEqual(facts["lockbox-senders"], ["dxe"] * 5)
        self.assertEqual(facts["record"], ["table", "0x100", "1", "1", "0"])
        self.assertEqual(records["states"][("smm", "CurrentScriptState")], "smm-copy")

    def test_the_loads_need_one_outside_smram_and_one_in_it(self):
        with tempfile.TemporaryDirectory() as scratch:
            board = os.path.join(scratch, "board.toml")
            with open(board, "w") as text:
                text.write('phases = ["load", "entry"]\n[[images]]\nsmm = true\n')
            result = run("sim", "--board", board, "--calls")
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn("one load of it outside SMRAM and one in it", result.stderr)

    def harness(self):
        """The real-firmware harness's reading of the lines, and its table of ways."""
        sys.path.insert(0, os.path.dirname(os.path.abspath(PATHS.harness)))
        from harness import serial_protocol, ways
        return serial_protocol, ways


class Sweep(unittest.TestCase):
    """dpd-sweep's output: the verdict first, a narrow table, and each failing boot reproducible alone."""

    def test_a_failing_sweep_leads_with_its_verdict_and_reproduces_each_failure(self):
        # A driver that leaks and frees what it does not own fails every boot.
        result = run("sweep", "--scenario", "outside-smm", "--image", PATHS.defect_image, "--failures-only")
        self.assertEqual(result.returncode, 1, result.stderr)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[0], r"^Verdict      (\d+) of \1 boots FAILED \(exit status 1\): #1, #2")
        self.assertRegex(lines[-1], r"^0 passed, [1-9]\d* failed$")
        # Within the width, but for the shell lines that reproduce a failure.
        commands = {line for line in lines if line.startswith(("cat ", PATHS.sim))}
        self.assertEqual(overflowing([line for line in lines if line not in commands]), [])
        table = lines.index(next(line for line in lines if line.split()[:2] == ["#", "result"]))
        self.assertEqual(lines[table + 1], "scenario outside-smm")
        self.assertEqual(lines[table + 2].split()[:2], ["1", "FAIL"])
        # The second boot failed one call: its details, and the lines that boot it alone.
        start = result.stdout.index("\nFAIL #2 ")
        details = result.stdout[start:result.stdout.index("\n\n", start + 1)]
        self.assertIn("\nbroke        ", details)
        script = details[details.index("\n# #2 alone in dpd-sim"):]
        self.assertIn("\n[[faults]]\nservice = \"", script)
        with tempfile.TemporaryDirectory() as scratch:
            script = script.replace(" > default-fault-2.toml", " > " + os.path.join(scratch, "board.toml"))
            script = script.rstrip().rsplit("\n", 1)[0] + "\n"  # the dpd-sim line is run below, with --json
            made = subprocess.run(["bash", "-c", script], capture_output=True, text=True)
            self.assertEqual(made.returncode, 0, made.stderr)
            document, status = report(os.path.join(scratch, "board.toml"), "--image", PATHS.defect_image)
        self.assertEqual(status, 1)
        self.assertEqual([fault["fired"] for fault in document["board"]["faults"]], [True])
        self.assertIn(document["board"]["faults"][0]["service"] + " call 1 of the boot answered " +
                      document["board"]["faults"][0]["status"], " ".join(document["summary"]["entry"]["lines"]))

    def test_a_passing_sweep_says_so_first_and_last(self):
        result = run("sweep", "--scenario", "tsc-published")
        self.assertEqual(result.returncode, 0, result.stderr)
        lines = result.stdout.splitlines()
        self.assertRegex(lines[0], r"^Verdict      all (\d+) boots passed \(exit status 0\)$")
        total = re.match(r"^Verdict      all (\d+) boots", lines[0]).group(1)
        self.assertEqual(lines[-1], f"{total} passed, 0 failed")
        # Every row within the width, the widest (a clean-up failed after its call) too.
        self.assertEqual(overflowing(lines), [])
        self.assertTrue(any(" then Uninstall" in line for line in lines))
        self.assertNotIn("FAIL", result.stdout)


def uninstall_answers(status):
    """The record's installation refused, and the uninstall of the boot signal answering status without doing it."""
    return ("[[faults]]\nservice = \"InstallProtocolInterface\"\noccurrence = 2\nstatus = \"EFI_OUT_OF_RESOURCES\"\n"
            f"[[faults]]\nservice = \"UninstallProtocolInterface\"\noccurrence = 1\nstatus = \"{status}\"\n")


# name, board, the driver's host image (None: this build's), exit status, the
# phase the boot stops in (None: it ends), a summary item and what its first
# line must say, and dpd-sim's further options. The firmware's lies are its
# own: the driver is not blamed.
CRASH_BOARDS = [
    ("uninstall that does nothing", uninstall_answers("EFI_SUCCESS"), None, 0, None, "record", "is in freed pool", ()),
    ("uninstall that finds nothing", uninstall_answers("EFI_NOT_FOUND"), None, 0, None, "entry",
     "EFI_WARN_DELETE_FAILURE", ()),
    ("pages answered without a page",
     "[[faults]]\nservice = \"AllocatePages\"\noccurrence = 1\nstatus = \"EFI_SUCCESS\"\n", None, 0, None, "entry",
     "EFI_SUCCESS", ()),
    ("a driver that crashes in its entry", "", "crashing_image", 1, "entry:1", "entry", "no image's entry point returned",
     ()),
    ("a driver that hangs in its entry", "", "hanging_image", 1, "entry:1", "entry", "no image's entry point returned",
     ("--time-limit", "1")),
]


class Crashes(SchemaCheck):
    def test_a_crash_or_freed_record_gets_a_report_and_a_verdict(self):
        with tempfile.TemporaryDirectory() as scratch:
            for name, text, image, status, stopped_in, item, says, options in CRASH_BOARDS:
                with self.subTest(case=name):
                    board = os.path.join(scratch, "board.toml")
                    with open(board, "w") as file:
                        file.write(text)
                    env = {"DPD_HOST_IMAGE": getattr(PATHS, image)} if image else None
                    document, got = report(board, *options, env=env)
                    self.assertEqual(got, status)
                    self.check(document, name)
                    crashed = document["verdict"].get("crashed")
                    self.assertEqual(crashed and crashed["phase"], stopped_in)
                    self.assertIn(says, document["summary"][item]["lines"][0])
                    if stopped_in:
                        self.assertEqual(document["phases"][-1]["name"], stopped_in)
                        self.assertIn("stopped in this phase", document["phases"][-1]["outcome"])
                    text_run = run("sim", board, *options, env=env)
                    self.assertEqual(text_run.returncode, status, text_run.stderr)
                    # A sanitizer's line names addresses and its process: the verdict up to it.
                    self.assertIn(document["verdict"]["line"].split(" (")[0], text_run.stdout)
                    if stopped_in:
                        self.assertIn(f"DRIVER CRASHED in phase {stopped_in}", text_run.stdout)
                    else:
                        self.assertNotRegex(text_run.stderr, "ERROR: .*Sanitizer|runtime error:")
                    if "--time-limit" in options:
                        self.assertIn("hung: no end within 1 s", text_run.stdout)
                    # The text names no volume where the JSON has none.
                    for call, line in zip(document["summary"]["video_table"]["calls"],
                                          document["summary"]["video_table"]["lines"]):
                        if call["volume"] is None:
                            self.assertNotIn("from volume", line)


def main():
    global PATHS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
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
    PATHS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
