#!/usr/bin/env python3
"""Crashes: boards whose firmware answers crash the driver or leave its record
in freed pool get a report and a verdict, never a dead dpd-sim.
"""
import os
import tempfile
import unittest

from sim_harness import *  # noqa: F401,F403 (the shared helpers and paths)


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


if __name__ == "__main__":
    main()
