"""What the test applications report: their lines on the serial port and the
value they end the machine with, and the lines dpd-sim --calls writes in the
same form.

  DPD-CHECK PASS|FAIL <name>: <detail>     one check (CheckReport.h)
  DPD-CHECK DONE passed=N failed=M         the application's summary
  DPD-LAUNCH FAIL <what>                   a launcher gave up
  DPD-PHASE <phase>, DPD-CALL <phase> <call>   the driver's calls (ServiceRecorder.h)
  DPD-PROTOCOLS, DPD-DEVICE-PATH, DPD-FACT     what its entry left (DriverFacts.h)
  DPD-SMM-STATE, DPD-SMM-FACT              each load of the combined file (SmmLoadChecks.h)
"""

import os
import re

# QEMU ends with (V << 1) | 1 for a value V written to the isa-debug-exit
# port; the values are APP_EXIT_* in realfw/apps/AppSupport.h.
EXIT_CHECKS_PASSED = (0x10 << 1) | 1
EXIT_CHECKS_FAILED = (0x11 << 1) | 1
EXIT_LAUNCH_FAILED = (0x12 << 1) | 1

CHECK_LINE = re.compile(r"DPD-CHECK (PASS|FAIL) ([A-Za-z0-9-]+):(.*)")
DONE_LINE = re.compile(r"DPD-CHECK DONE passed=(\d+) failed=(\d+)")
LAUNCH_FAIL_LINE = re.compile(r"DPD-LAUNCH FAIL (.*)")
ESCAPE_SEQUENCE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")

# The lines both sides write. A DPD-CALL line is "DPD-CALL <phase> <call>".
PHASE_LINE = re.compile(r"DPD-PHASE ([a-z-]+)\s*$")
CALL_LINE = re.compile(r"DPD-CALL ([a-z-]+) (.*?)\s*$")
PROTOCOLS_LINE = re.compile(r"DPD-PROTOCOLS ([a-z-]+)((?: \S+)*)\s*$")
DEVICE_PATH_LINE = re.compile(r"DPD-DEVICE-PATH ([a-z-]+)((?: \S+)*)\s*$")
FACT_LINE = re.compile(r"DPD-FACT ([A-Za-z0-9:.-]+) (\S+)\s*$")

SMM_STATE_LINE = re.compile(r"DPD-SMM-STATE ([a-z]+) (\S+) (\S+)\s*$")
SMM_FACT_LINE = re.compile(r"DPD-SMM-FACT ([a-z-]+)((?: \S+)*)\s*$")

# What the real handler answered, from the lockbox-message checks' details.
LOCKBOX_ANSWER = re.compile(r"command (\d+) entry ([0-9A-F-]{36}) .*answer (EFI_[A-Z_]+)")


def read_serial_log(path):
    """The serial log's text; empty when the machine wrote none."""
    if not os.path.exists(path):
        return ""
    with open(path, "rb") as log:
        return log.read().decode("latin-1")


def parse_serial(text):
    """(the text without terminal escapes, [(check, passed, detail), ...],
    the summary's (passed, failed) or None, [launch failure, ...])."""
    clean = ESCAPE_SEQUENCE.sub("", text).replace("\r\n", "\n").replace("\r", "\n")
    clean = re.sub(r"\n{3,}", "\n\n", clean)
    checks = []
    done = None
    launch_failures = []
    for line in clean.split("\n"):
        match = CHECK_LINE.search(line)
        if match:
            checks.append((match.group(2), match.group(1) == "PASS", match.group(3).strip()))
            continue
        match = DONE_LINE.search(line)
        if match:
            done = (int(match.group(1)), int(match.group(2)))
            continue
        match = LAUNCH_FAIL_LINE.search(line)
        if match:
            launch_failures.append(match.group(1).strip())
    return clean, checks, done, launch_failures


def judge(expected, status, timed_out, checks, done, launch_failures):
    """The list of problems of a run that had to produce the check lines
    expected; empty when the run passed."""
    problems = []
    if timed_out:
        problems.append("the machine did not end within the time limit")
    for failure in launch_failures:
        problems.append(f"the shell launcher failed: {failure}")
    seen = {}
    for name, passed, detail in checks:
        if name in seen:
            problems.append(f"check {name} reported more than once")
        seen[name] = passed
        if not passed:
            problems.append(f"check {name} failed: {detail}")
        if name not in expected:
            problems.append(f"check {name} was not expected in this way")
    for name in expected:
        if name not in seen:
            problems.append(f"no line for check {name}")
    if done is None:
        problems.append("no DPD-CHECK DONE line: the test application did not finish")
    elif done != (sum(1 for _, p, _ in checks if p), sum(1 for _, p, _ in checks if not p)):
        problems.append(f"the summary (passed={done[0]} failed={done[1]}) "
                        "disagrees with the check lines")
    if not timed_out and status != EXIT_CHECKS_PASSED:
        meaning = {
            EXIT_CHECKS_FAILED: "the application reported failed checks",
            EXIT_LAUNCH_FAILED: "the shell launcher gave up",
            0: "the machine shut down or reset without a verdict",
        }.get(status, "QEMU itself failed")
        problems.append(f"QEMU exit status {status} ({meaning}), expected {EXIT_CHECKS_PASSED}")
    return problems


def parse_records(text):
    """The DPD-PHASE/CALL/PROTOCOLS/DEVICE-PATH/FACT lines of one side:
    {"phases": [(name, [call, ...]), ...], "protocols": {what: [[GUID, ...], ...]},
     "device_paths": {what: [[node, ...], ...]}, "facts": {name: [value, ...]},
     "problems": [...]}. A call is the text of its line after the phase name."""
    records = {"phases": [], "protocols": {}, "device_paths": {}, "facts": {}, "problems": []}
    for line in text.replace("\r", "\n").split("\n"):
        match = PHASE_LINE.search(line)
        if match:
            records["phases"].append((match.group(1), []))
            continue
        match = CALL_LINE.search(line)
        if match:
            if not records["phases"] or records["phases"][-1][0] != match.group(1):
                records["problems"].append(f"a call outside its phase: {line.strip()}")
                continue
            records["phases"][-1][1].append(match.group(2))
            continue
        for pattern, key in ((PROTOCOLS_LINE, "protocols"), (DEVICE_PATH_LINE, "device_paths")):
            match = pattern.search(line)
            if match:
                records[key].setdefault(match.group(1), []).append(match.group(2).split())
                break
        else:
            match = FACT_LINE.search(line)
            if match:
                records["facts"].setdefault(match.group(1), []).append(match.group(2))
    return records


def parse_smm_lines(text):
    """{"states": {(load, variable): class}, "facts": {name: [value, ...]},
    "problems": [...]} of one side's DPD-SMM lines."""
    records = {"states": {}, "facts": {}, "problems": []}
    for line in text.replace("\r", "\n").split("\n"):
        match = SMM_STATE_LINE.search(line)
        if match:
            key = (match.group(1), match.group(2))
            if key in records["states"]:
                records["problems"].append(f"the {key[0]} load's {key[1]} written twice")
            records["states"][key] = match.group(3)
            continue
        match = SMM_FACT_LINE.search(line)
        if match:
            if match.group(1) in records["facts"]:
                records["problems"].append(f"the fact {match.group(1)} written twice")
            records["facts"][match.group(1)] = match.group(2).split()
    return records


def lockbox_answers(checks):
    """[(command, entry GUID, answer), ...] of the lockbox-message checks."""
    answers = []
    for name, _, detail in checks:
        if name.startswith("lockbox-message-") and name[len("lockbox-message-"):].isdigit():
            match = LOCKBOX_ANSWER.search(detail)
            answers.append((int(match.group(1)), match.group(2), match.group(3)) if match else (None, None, None))
    return answers
