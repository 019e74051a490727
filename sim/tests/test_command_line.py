#!/usr/bin/env python3
"""CommandLine: --help, -h and --version; a driver defect exits 1; --calls, of
one load and of a load in SMRAM beside it, stays what the real-firmware
harness reads; a fault that never fired is named.
"""
import hashlib
import json
import os
import re
import subprocess
import sys
import tempfile
import unittest

from sim_harness import *  # noqa: F401,F403 (the shared helpers and paths)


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


if __name__ == "__main__":
    main()
