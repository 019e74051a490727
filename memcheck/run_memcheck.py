#!/usr/bin/env python3
"""Runs memcheck-boards under Valgrind's memcheck and judges what it reports.

Every error memcheck reports fails the run: a read of memory no one wrote
(a driver local, pool the driver never filled, a record of the emulator's),
an access outside a block, a free of the wrong thing. The driver's host image
is mapped by the emulator's own loader, so Valgrind knows none of its
routines: each address in a copy of an image (memcheck-boards prints where
each copy lies) is named here by the image's symbols and lines through
llvm-symbolizer.

With --expect-uninitialised ROUTINE the run passes only when memcheck reports
a use of an uninitialised value that a stack allocation in ROUTINE created:
the proof, on a fixture image, that such a read is seen at all.

Exit status: 0 when the run is as it must be, 1 when it is not, 2 for a bad
argument or a program that cannot be run.
"""

import argparse
import os
import re
import subprocess
import sys
import tempfile

COPY = re.compile(r"^image copy (0x[0-9A-F]+) (0x[0-9A-F]+) (.+)$")
FRAME = re.compile(r"^(==\d+==\s+(?:at|by) )(0x[0-9A-F]+): \?\?\?$")
ERRORS = re.compile(r"ERROR SUMMARY: (\d+) errors")


def name_frames(log, copies, symbolizer):
    """The log with each unnamed frame in an image copy named."""
    lines = []
    for line in log.splitlines():
        found = FRAME.match(line)
        if found:
            address = int(found.group(2), 16)
            for base, size, path in copies:
                if base <= address < base + size:
                    line = found.group(1) + found.group(2) + ": " + describe(path, address - base, symbolizer)
                    break
        lines.append(line)
    return lines


def describe(path, offset, symbolizer):
    where = f"{os.path.basename(path)}+0x{offset:X}"
    if not symbolizer:
        return where
    try:
        answer = subprocess.run([symbolizer, "--obj=" + path, "--functions=linkage", "--inlining=false",
                                 f"0x{offset:X}"], capture_output=True, text=True, timeout=60, check=False)
    except (OSError, subprocess.TimeoutExpired):
        return where
    said = [each for each in answer.stdout.splitlines() if each.strip()]
    if len(said) >= 2 and said[0] != "??":
        return f"{said[0]} ({os.path.relpath(said[1]) if said[1].startswith('/') else said[1]}) in {where}"
    return where


def error_blocks(lines):
    """Each error memcheck reports, as its lines."""
    blocks, current = [], []
    for line in lines:
        body = re.sub(r"^==\d+== ?", "", line)
        if body == "":
            if current:
                blocks.append(current)
            current = []
        elif re.match(r"^(Invalid|Use of uninitialised|Conditional jump|Syscall param|Mismatched|Source and "
                      r"destination|Argument|Memcheck:|Process terminating)", body) or current:
            current.append(line)
    if current:
        blocks.append(current)
    return [block for block in blocks if not re.search(r"HEAP SUMMARY|LEAK SUMMARY|ERROR SUMMARY", block[0])]


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--valgrind", default="valgrind")
    parser.add_argument("--symbolizer", default="")
    parser.add_argument("--expect-uninitialised", metavar="ROUTINE",
                        help="pass only when memcheck sees a value from a stack allocation in ROUTINE used "
                             "uninitialised")
    parser.add_argument("command", nargs="+", help="memcheck-boards and its arguments, after --")
    given = parser.parse_args()

    with tempfile.TemporaryDirectory(prefix="dpd-memcheck-") as scratch:
        log_path = os.path.join(scratch, "memcheck.log")
        command = [given.valgrind, "--tool=memcheck", "--error-exitcode=99", "--track-origins=yes",
                   "--num-callers=24", "--log-file=" + log_path] + given.command
        try:
            run = subprocess.run(command, capture_output=True, text=True, check=False)
        except OSError as error:
            print(f"run_memcheck.py: {given.valgrind}: {error.strerror} (scripts/setup installs valgrind)",
                  file=sys.stderr)
            return 2
        try:
            with open(log_path, encoding="utf-8", errors="replace") as file:
                log = file.read()
        except OSError:
            log = ""
    if run.returncode == 2 or not log:
        sys.stderr.write(run.stderr)
        print(f"run_memcheck.py: {' '.join(given.command)} could not be run under {given.valgrind}",
              file=sys.stderr)
        return 2

    copies = []
    for line in run.stdout.splitlines():
        found = COPY.match(line)
        if found:
            copies.append((int(found.group(1), 16), int(found.group(2), 16), found.group(3)))
        else:
            print(line)
    lines = name_frames(log, copies, given.symbolizer)
    blocks = error_blocks(lines)
    summary = ERRORS.search(log)
    errors = int(summary.group(1)) if summary else None

    if given.expect_uninitialised:
        for block in blocks:
            text = "\n".join(block)
            origin = text.split("Uninitialised value was created by a stack allocation", 1)
            if "uninitialised" in block[0] and len(origin) == 2 and \
                    re.search(r"\b" + re.escape(given.expect_uninitialised) + r"\b", origin[1].splitlines()[1]):
                print("memcheck saw the uninitialised local:")
                print(text)
                return 0
        print(f"memcheck reported no use of a value that a stack allocation in {given.expect_uninitialised} "
              "left uninitialised; its log:")
        print("\n".join(lines))
        return 1

    if errors is None:
        print("memcheck's log has no error summary: the run did not end; its log:")
        print("\n".join(lines))
        return 1
    if errors != 0:
        print(f"memcheck found {errors} error(s):")
        for block in blocks:
            print("\n".join(block))
            print()
        return 1
    if run.returncode != 0:
        sys.stderr.write(run.stderr)
        print(f"memcheck found nothing, but a board's verdict failed (exit status {run.returncode})")
        return 1
    print(f"memcheck found nothing in {sum(1 for each in run.stdout.splitlines() if each.endswith(': passed'))} "
          "boots")
    return 0


if __name__ == "__main__":
    sys.exit(main())
