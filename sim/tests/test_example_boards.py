#!/usr/bin/env python3
"""dpd-sim on every example board, as an integrator runs it.

- ExampleBoards: every board in boards/ boots to the outcome it exists to
  show, by file and by its built-in name, and its text report leads with the
  verdict and says what the JSON says.
- ReportSchema: the JSON report of every board, with and without --detail,
  against docs/report.schema.json.
"""
import hashlib
import os
import unittest

from sim_harness import *  # noqa: F401,F403 (the shared helpers and paths)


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


if __name__ == "__main__":
    main()
