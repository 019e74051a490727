#!/usr/bin/env python3
"""A fixed-seed share of dpd-mutants, as CI runs it.

The sample's mutants are booted on every example board like the whole run's.
The run must end with a verdict (exit 0 or 1), the judge must take every boot
without a crash of its own, the sample must reach the verdict often enough to
say something, and the verdict must catch at least 95 % of the mutants whose
boots ran to the end and changed. Survivors the share meets are printed with
the command that reproduces each; the whole run (docs/Mutants.md) says where
they stand among all mutants.
"""

import argparse
import json
import os
import subprocess
import sys
import tempfile

LEAST_SHARE = 0.95
LEAST_JUDGED = 50


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--mutants", required=True, help="dpd-mutants")
    parser.add_argument("--count", type=int, default=400)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=2)
    options = parser.parse_args()

    with tempfile.TemporaryDirectory() as scratch:
        results = os.path.join(scratch, "share.json")
        run = subprocess.run([options.mutants, "--count", str(options.count), "--seed", str(options.seed),
                              "--jobs", str(options.jobs), "--results", results],
                             capture_output=True, text=True, check=False)
        sys.stdout.write(run.stdout)
        sys.stderr.write(run.stderr)
        if run.returncode not in (0, 1):
            print(f"dpd-mutants ended with exit status {run.returncode}, not a verdict", file=sys.stderr)
            return 1
        with open(results, encoding="utf-8") as file:
            document = json.load(file)

    fates = document["fates"]
    caught = fates["caught by the verdict"]
    survived = fates["survived"]
    judged = caught + survived
    failures = []
    if document["drawn"] != options.count:
        failures.append(f"{document['drawn']} mutants drawn, where {options.count} were asked for")
    if fates["the judge crashed"] != 0:
        failures.append(f"the judge crashed on {fates['the judge crashed']} mutant(s)")
    if judged < LEAST_JUDGED:
        failures.append(f"only {judged} mutants ran to the end and changed: too few to judge the verdict by")
    elif caught < LEAST_SHARE * judged:
        failures.append(f"the verdict caught {caught} of {judged} ({100.0 * caught / judged:.1f} %), "
                        f"under {100 * LEAST_SHARE:.0f} %")
    for failure in failures:
        print(f"mutants.share: {failure}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
