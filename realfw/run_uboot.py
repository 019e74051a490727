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
(U-Boot hands them over as the image's load options). The application checks
the record with both operations called (GetVideoTable answering
EFI_NOT_FOUND, no volume being there), the normal boot signal of a boot
without a HOB list and that no boot-script record exists, writes the boot
services the driver called in its entry (as the recorder kept them) and in
its GetVideoTable call, and ends the machine through isa-debug-exit.

Then `dpd-sim --board u-boot --calls` runs the emulator's model of the same
platform, and the two sides must agree as compare_with_u_boot says.

  run_uboot.py --driver EFI --check-app EFI --simulator DPD_SIM --work-dir DIR
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_realfw as harness  # noqa: E402

U_BOOT_ROM = "/usr/lib/u-boot/qemu-x86_64/u-boot.rom"
SIMULATOR_BOARD = "u-boot"
PROMPT = b"=> "
AUTOBOOT = b"autoboot"
# The FAT partition begins 1 MiB into the disk, behind the MBR.
PARTITION_OFFSET = 1 << 20
DISK_SIZE = 32 << 20

CHECK_ARGUMENTS = (f"{harness.CHECK_APP_NAME} -driver-on-disk {harness.DRIVER_NAME} -no-video-table -no-hob-list "
                   "-no-pcd -record-calls")
RECORDER_NAME = "CallRecorderDriver.efi"
COMMANDS = [
    "scsi scan",
    f"fatload scsi 0:1 ${{kernel_addr_r}} {RECORDER_NAME}",
    "bootefi ${kernel_addr_r}",
    f"fatload scsi 0:1 ${{kernel_addr_r}} {harness.DRIVER_NAME}",
    "bootefi ${kernel_addr_r}",
    f"setenv bootargs {CHECK_ARGUMENTS}",
    f"fatload scsi 0:1 ${{kernel_addr_r}} {harness.CHECK_APP_NAME}",
    "bootefi ${kernel_addr_r}",
]
CHECKS = [
    "arguments", "policy-protocol", "driver-image", "entry-recorder", "driver-source", "record-memory", "record-revision",
    "record-alignment", "record-get-lid-state", "record-get-video-table", "record-unsupported-service",
    "record-operations-distinct", "record-reserved-guid", "get-lid-state", "video-table", "no-boot-script-record",
    "call-record", "unsupported-service", "boot-signal", "boot-signal-handle", "tsc-table",
]
harness.WAYS["u-boot"] = {"checks": CHECKS}


def make_partitioned_disk(work_dir, files):
    """A disk with an MBR and one FAT partition holding files {name: path}."""
    mformat = harness.need_tool("mformat")
    mcopy = harness.need_tool("mcopy")
    image = os.path.join(work_dir, "disk.img")
    start = PARTITION_OFFSET // 512
    count = DISK_SIZE // 512 - start
    mbr = bytearray(512)
    # One primary partition, type 0x0C (FAT32, LBA), its place in LBAs.
    mbr[446:462] = (bytes([0, 0xFF, 0xFF, 0xFF, 0x0C, 0xFF, 0xFF, 0xFF]) + start.to_bytes(4, "little")
                    + count.to_bytes(4, "little"))
    mbr[510:512] = b"\x55\xAA"
    with open(image, "wb") as out:
        out.write(mbr)
        out.truncate(DISK_SIZE)
    partition = f"{image}@@{PARTITION_OFFSET}"
    harness.run_tool([mformat, "-i", partition, "-h", "16", "-s", "32", "-T", str(count), "::"], "mformat")
    for name, path in files.items():
        harness.run_tool([mcopy, "-i", partition, path, "::/" + name], "mcopy")
    return image


class Console:
    """U-Boot's serial console on QEMU's standard input and output; all it
    prints is kept in the serial log."""

    def __init__(self, command, log_path, deadline):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.log = open(log_path, "wb")
        self.deadline = deadline
        self.seen = b""

    def wait_for(self, token):
        """True once token appears in what came since the last command."""
        while time.monotonic() < self.deadline:
            if token in self.seen:
                return True
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                data = os.read(self.process.stdout.fileno(), 65536)
                if not data:
                    return token in self.seen
                self.seen += data
                self.log.write(data)
        return False

    def send(self, line):
        self.seen = b""
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def finish(self):
        """QEMU's exit status, and whether it had to be killed at the deadline."""
        self.wait_for(b"\0never\0")  # read on until the machine ends or the deadline
        timed_out = False
        try:
            self.process.wait(timeout=max(0.0, self.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            timed_out = True
            self.process.kill()
            self.process.wait()
        rest = self.process.stdout.read()
        self.log.write(rest or b"")
        self.log.close()
        return self.process.returncode, timed_out


def boot(args, disk, work_dir):
    """Runs the machine; returns (exit status, timed out, seconds, what went wrong at the prompt)."""
    serial_log = os.path.join(work_dir, "serial.log")
    command = [
        harness.need_tool(args.qemu), "-machine", "q35", "-accel", "tcg", "-m", "256", "-smp", "1",
        "-nodefaults", "-no-reboot", "-display", "none", "-monitor", "none", "-bios", args.u_boot,
        "-serial", "stdio", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-drive", f"if=none,id=testdisk,format=raw,file={disk}", "-device", "ide-hd,drive=testdisk,bus=ide.0",
    ]
    with open(os.path.join(work_dir, "qemu-command.txt"), "w") as out:
        out.write(" ".join(command) + "\n" + "\n".join(COMMANDS) + "\n")
    started = time.monotonic()
    console = Console(command, serial_log, started + args.time_limit)
    problem = None
    # A key stops the autoboot; then each command waits for the prompt.
    if not console.wait_for(AUTOBOOT):
        problem = "U-Boot did not offer to stop its autoboot"
    else:
        console.send("")
        for line in [None] + COMMANDS[:-1]:
            if line is not None:
                console.send(line)
            if not console.wait_for(PROMPT):
                problem = f"no prompt after {line or 'stopping the autoboot'!r}"
                break
        if problem is None:
            # The application ends the machine.
            console.send(COMMANDS[-1])
    status, timed_out = console.finish()
    return status, timed_out, time.monotonic() - started, problem, serial_log


def compare_with_u_boot(firmware, simulator):
    """Problems (none when they agree): the driver's calls in its entry and
    in its GetVideoTable call the same, in the same order (no volume on
    either side); the protocols on the image handle and the boot signal's
    handle the same, but for those ALLOWED_FIRMWARE_ONLY_PROTOCOLS allows;
    the facts the same. The device paths are not compared: they name the
    disk U-Boot read the file from, which the emulator does not model."""
    problems = [f"real firmware: {p}" for p in firmware["problems"]]
    problems += [f"emulator: {p}" for p in simulator["problems"]]
    for phase, what in (("entry", "the driver's entry"), ("video-table", "GetVideoTable")):
        calls = ([c for p, c in firmware["phases"] if p == phase], [c for p, c in simulator["phases"] if p == phase])
        if len(calls[0]) != 1 or len(calls[1]) != 1:
            problems.append(f"expected one {phase} phase on each side, found {len(calls[0])} in U-Boot and "
                            f"{len(calls[1])} in the emulator")
        elif calls[0][0] != calls[1][0]:
            problems.append(f"{what} made other calls in U-Boot than in the emulator:\n"
                            + harness.call_diff(calls[0][0], calls[1][0]))
    for what in ("image-handle", "boot-signal-handle"):
        real = firmware["protocols"].get(what)
        emulated = simulator["protocols"].get(what)
        if real is None or emulated is None or len(real) != len(emulated):
            problems.append(f"DPD-PROTOCOLS {what}: U-Boot {real}, emulator {emulated}")
            continue
        for real_set, emulated_set in zip(real, emulated):
            allowed = {guid for handle, guid in harness.ALLOWED_FIRMWARE_ONLY_PROTOCOLS if handle == what}
            if set(real_set) - allowed != set(emulated_set) - allowed:
                problems.append(f"the protocols on the {what} differ: U-Boot {harness.readable(' '.join(real_set))}, "
                                f"emulator {harness.readable(' '.join(emulated_set))}")
    for what in sorted(set(firmware["facts"]) | set(simulator["facts"])):
        if firmware["facts"].get(what) != simulator["facts"].get(what):
            problems.append(f"the fact {what} differs: U-Boot {firmware['facts'].get(what)}, "
                            f"emulator {simulator['facts'].get(what)}")
    return problems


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
                raise harness.RunError(f"the {label} {path} is missing: build the FirmwareImages target")
        if not os.path.isfile(args.u_boot):
            raise harness.RunError(f"{args.u_boot} is missing: run scripts/setup (Debian's u-boot-qemu)")
        work_dir = os.path.abspath(args.work_dir)
        if "," in work_dir:
            raise harness.RunError(f"the work directory {work_dir} has a comma, which QEMU's options cannot carry")
        shutil.rmtree(work_dir, ignore_errors=True)
        os.makedirs(work_dir)
        disk = make_partitioned_disk(work_dir, {harness.DRIVER_NAME: args.driver,
                                                harness.CHECK_APP_NAME: args.check_app,
                                                RECORDER_NAME: args.call_recorder})
    except harness.RunError as error:
        print(f"{name}: FAILED before the machine ran: {error}")
        return 1

    status, timed_out, elapsed, prompt_problem, serial_log = boot(args, disk, work_dir)
    with open(serial_log, "rb") as log:
        text = log.read().decode("latin-1")
    clean, checks, done, launch_failures = harness.parse_serial(text)
    problems = ([prompt_problem] if prompt_problem else []) + harness.judge(
        "u-boot", None, status, timed_out, checks, done, launch_failures)
    compared = False
    if not timed_out and done is not None:
        result, simulator_problems = harness.simulate(args.simulator, work_dir,
                                                      ["--board", SIMULATOR_BOARD, "--calls"], "simulator.txt")
        problems += simulator_problems
        if result is not None and not simulator_problems:
            differences = compare_with_u_boot(harness.parse_records(clean), harness.parse_records(result.stdout))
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
