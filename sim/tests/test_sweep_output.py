#!/usr/bin/env python3
"""Sweep: dpd-sweep leads with its verdict, keeps its table narrow, and prints
for each failing boot the board entry and dpd-sim command that reproduce it
alone, which do.
"""
import os
import re
import subprocess
import tempfile
import unittest

from sim_harness import *  # noqa: F401,F403 (the shared helpers and paths)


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


if __name__ == "__main__":
    main()
