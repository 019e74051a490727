#!/usr/bin/env python3
"""Boots DisplayPolicyDxe.efi in U-Boot's UEFI (Debian's u-boot-qemu, the
qemu-x86_64 build) on a QEMU q35 machine, and sets what the driver published
there beside what the emulator's board u-boot shows.

U-Boot has no PI: no firmware volume, no PCD protocol, no SMM and no HOB
list. The harness types at U-Boot's prompt on the serial line: it stops the
autoboot, scans the disk (a FAT partition behind an MBR, on the q35 SATA
controller), has `bootefi` start the resident call recorder
(CallRecorderDriver.efi) and then the driver, which stays resident too, then
starts DisplayPolicyCheck.efi the same way, its arguments in `bootargs`
(U-Boot hands them over as the image's load options; harness/ways.py's
U_BOOT_WAY holds the commands and the checks). The application checks
the record with both operations called (GetVideoTable answering
EFI_NOT_FOUND, no volume being there), the normal boot signal of a boot
without a HOB list and that no boot-script record exists, writes the boot
services the driver called in its entry (as the recorder kept them) and in
its GetVideoTable call, and ends the machine through isa-debug-exit.

Then `dpd-sim --board u-boot --calls` runs the emulator's model of the same
platform, and the two sides must agree as
harness.compare.compare_with_u_boot says.

  run_uboot.py --driver EFI --check-app EFI --simulator DPD_SIM --work-dir DIR
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import compare, qemu, serial_protocol  # noqa: E402
from harness.disk import make_partitioned_disk  # noqa: E402
from harness.tools import RunError, need_tool  # noqa: E402
from harness.ways import CHECK_APP_NAME, DRIVER_NAME, U_BOOT_RECORDER_NAME, U_BOOT_WAY  # noqa: E402

U_BOOT_ROM = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
PROMPT = b"=> "
AUTOBOOT = b"autoboot"


def boot(args, qemu_path, disk, work_dir):
    """Runs the machine; returns (exit status, timed out, seconds, what went wrong at the prompt)."""
    serial_log = os.path.join(work_dir, "serial.log")
    commands = U_BOOT_WAY["commands"]
    command = qemu.u_boot_command(qemu_path, args.u_boot, disk)
    qemu.keep_command(work_dir, command, commands)
    started = time.monotonic()
    console = qemu.Console(command, serial_log, started + args.time_limit)
    problem = None
    # A key stops the autoboot; then each command waits for the prompt.
    if not console.wait_for(AUTOBOOT):
        problem = "U-Boot did not offer to stop its autoboot"
    else:
        console.send("")
        for line in [None] + commands[:-1]:
            if line is not None:
                console.send(line)
            if not console.wait_for(PROMPT):
                problem = f"no prompt after {line or 'stopping the autoboot'!r}"
                break
        if problem is None:
            # The application ends the machine.
            console.send(commands[-1])
    status, timed_out = console.finish()
    return status, timed_out, time.monotonic() - started, problem, serial_log


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--driver", required=True, help="DisplayPolicyDxe.efi")
    parser.add_argument("--check-app", required=True, help="DisplayPolicyCheck.efi")
    parser.add_argument("--call-recorder", required=True, help="CallRecorderDriver.efi")
    parser.add_argument("--simulator", required=True, help="dpd-sim")
    parser.add_argument("--work-dir", required=True, help="emptied, then holds the disk and the serial log")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--u-boot", default=U_BOOT_ROM, help="U-Boot's image for QEMU's -bios")
    parser.add_argument("--time-limit", type=float, default=60.0, help="seconds before QEMU is killed")
    args = parser.parse_args()

    name = "realfw u-boot"
    try:
        for label, path in (("driver", args.driver), ("check application", args.check_app),
                            ("call recorder", args.call_recorder)):
            if not os.path.isfile(path):
                raise RunError(f"the {label} {path} is missing: build the FirmwareImages target")
        if not os.path.isfile(args.u_boot):
            raise RunError(f"{args.u_boot} is missing: run scripts/setup (Debian's u-boot-qemu)")
        qemu_path = need_tool(args.qemu)
        work_dir = qemu.fresh_work_dir(args.work_dir)
        disk = make_partitioned_disk(work_dir, {DRIVER_NAME: args.driver, CHECK_APP_NAME: args.check_app,
                                                U_BOOT_RECORDER_NAME: args.call_recorder})
    except RunError as error:
        print(f"{name}: FAILED before the machine ran: {error}")
        return 1

    status, timed_out, elapsed, prompt_problem, serial_log = boot(args, qemu_path, disk, work_dir)
    clean, checks, done, launch_failures = serial_protocol.parse_serial(serial_protocol.read_serial_log(serial_log))
    problems = ([prompt_problem] if prompt_problem else []) + serial_protocol.judge(
        U_BOOT_WAY["checks"], status, timed_out, checks, done, launch_failures)
    compared = False
    if not timed_out and done is not None:
        emulated, simulator_problems = compare.run_simulator(args.simulator, work_dir,
                                                             ["--board", U_BOOT_WAY["board"]])
        problems += simulator_problems
        if emulated is not None and not simulator_problems:
            differences = compare.compare_with_u_boot(serial_protocol.parse_records(clean), emulated)
            problems += [f"emulator and U-Boot differ: {d}" for d in differences]
            compared = not differences

    for check, passed, detail in checks:
        print(f"  {'PASS' if passed else 'FAIL'} {check}: {detail}")
    print(f"{name}: QEMU ran {elapsed:.1f} s, exit status {status}" + (" (killed at the time limit)" if timed_out else ""))
    if problems:
        print(f"{name}: FAILED")
        for problem in problems:
            print(f"  - {problem}")
        print(f"--- serial console ({serial_log}) ---")
        print(clean.strip())
        return 1
    print(f"{name}: PASSED, {len(checks)} checks" + (", the emulator agrees with U-Boot" if compared else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
