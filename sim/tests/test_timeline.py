#!/usr/bin/env python3
"""Timeline: --timeline writes well-formed Chrome trace-event JSON whose
phases, calls and accesses are those of the report.
"""
import json
import os
import tempfile
import unittest

from sim_harness import *  # noqa: F401,F403 (the shared helpers and paths)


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


if __name__ == "__main__":
    main()
