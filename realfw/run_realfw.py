#!/usr/bin/env python3
"""Boots DisplayPolicyDxe.efi in real UEFI firmware (OVMF under QEMU) and
turns what the test application reports on the serial port into a result.

The ways in (harness/ways.py holds each one's commands and checks):
  shell-load  the shell's `load` starts the driver from the test disk, then
              DisplayPolicyCheck.efi checks what it installed;
  volume      fvbuild packs the driver and two video tables into one firmware
              volume; DisplayPolicyCheck.efi hands that volume to the DXE
              dispatcher, which runs the driver from it, then checks;
  registry-first, registry-late  the application loads the driver as
              boot-services and as runtime code with a pointer registry;
  built-in    fwimage inserts the release's firmware file of the driver, the
              two video tables and the PCD double into the DXE volume of
              the OVMF image itself (compressed inside its main volume); OVMF
              boots from that image, its own dispatcher runs the driver, and
              DisplayPolicyCheck.efi checks what the driver left (also
              built-in-lock and built-in-smm on OVMF's SMM build);
  secure-boot OVMF's Secure Boot build with Debian's test key enrolled: every
              image on the disk signed, the disk launcher loads the driver
              and starts the check application (no shell may run there);
              secure-boot-unsigned leaves the driver unsigned, to be refused.

The test disk is a FAT image (mtools) whose \\EFI\\BOOT\\BOOTX64.EFI is
ShellLauncher.efi: it starts the firmware's own shell with -nointerrupt, so
startup.nsh runs at once (in the Secure Boot ways it is DiskLauncher.efi,
which carries out launch.txt). The run ends through QEMU's isa-debug-exit
device. U-Boot's run is run_uboot.py's.

In the volume ways the run is also set beside the emulated platform: the
application records the boot services the driver called (DPD-CALL lines) and
what its entry left (DPD-PROTOCOLS, DPD-DEVICE-PATH, DPD-FACT lines), and
`dpd-sim --board foreign-chipset --fv <the same volume> --calls` writes the
same lines from the emulator; the two must agree as
harness.compare.compare_with_simulator says.

Exit status 0 only when every expected check line is there and passed, the
application's summary agrees, QEMU ended with the pass status and, where the
way compares, the emulator agrees with the firmware.
"""

import argparse
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from harness import compare, qemu, serial_protocol, ways  # noqa: E402
from harness.disk import make_disk  # noqa: E402
from harness.images import build_firmware, build_volume, firmware_file_type, write_video_tables  # noqa: E402
from harness.link_map import module_variable_rvas  # noqa: E402
from harness.signing import sign_image, signing_key  # noqa: E402
from harness.tools import RunError, need_tool  # noqa: E402
from harness.ways import (CHECK_APP_NAME, DRIVER_NAME, LAUNCH_SCRIPT_NAME, PCD_DOUBLE_NAME,  # noqa: E402
                          RUNTIME_DRIVER_NAME, VIDEO_TABLE_A_NAME, VIDEO_TABLE_B_NAME, VOLUME_NAME, WAYS)


def secure_boot_disk_files(args, work_dir, table_a, table_b):
    """The disk of a Secure Boot way: the signed launcher as the boot
    program, launch.txt, and every image signed but the driver in the
    unsigned way."""
    if not args.disk_launcher or not os.path.isfile(args.disk_launcher):
        raise RunError(f"the disk launcher is not at {args.disk_launcher!r}: build the FirmwareImages target")
    key = signing_key(work_dir)
    script = os.path.join(work_dir, LAUNCH_SCRIPT_NAME)
    with open(script, "w", newline="") as out:
        out.write("\r\n".join(WAYS[args.way]["launch"] + [""]))
    unsigned = WAYS[args.way].get("unsigned-driver", False)
    return {
        "EFI\\BOOT\\BOOTX64.EFI": sign_image(args.disk_launcher, key, work_dir),
        LAUNCH_SCRIPT_NAME: script,
        CHECK_APP_NAME: sign_image(args.check_app, key, work_dir),
        PCD_DOUBLE_NAME: sign_image(args.pcd_double, key, work_dir),
        DRIVER_NAME: args.driver if unsigned else sign_image(args.driver, key, work_dir),
        VIDEO_TABLE_A_NAME: table_a,
        VIDEO_TABLE_B_NAME: table_b,
    }


def lay_out_disk(args, work_dir, ovmf_code):
    """The test disk: launcher, startup.nsh, check application, tables, and
    the driver or the volume that holds it; and the firmware image to boot,
    in the built-in ways the one with the driver inside."""
    way = WAYS[args.way]
    table_a, table_b = write_video_tables(work_dir, (VIDEO_TABLE_A_NAME, VIDEO_TABLE_B_NAME))
    values = {"driver_file_guid": args.driver_file_guid, "module_variables": ""}
    if way.get("smm-probe"):
        values["module_variables"] = "".join(
            f" -module-variable {name}=0x{rva:X}" for name, rva in module_variable_rvas(args).items())
    if way.get("firmware"):
        values["driver_file_type"] = str(firmware_file_type(args.driver_ffs))
        ovmf_code = build_firmware(args, way, ovmf_code, work_dir, table_a, table_b)
    if way.get("secure-boot"):
        return make_disk(work_dir, secure_boot_disk_files(args, work_dir, table_a, table_b)), ovmf_code
    startup = os.path.join(work_dir, "startup.nsh")
    with open(startup, "w", newline="") as out:
        out.write(ways.startup_script(args.way, args.fv_name, values))

    files = {
        "EFI\\BOOT\\BOOTX64.EFI": args.launcher,
        "startup.nsh": startup,
        CHECK_APP_NAME: args.check_app,
        PCD_DOUBLE_NAME: args.pcd_double,
        VIDEO_TABLE_A_NAME: table_a,
        VIDEO_TABLE_B_NAME: table_b,
    }
    if args.way.startswith("registry"):
        files[DRIVER_NAME] = args.driver
        files[RUNTIME_DRIVER_NAME] = args.runtime_driver
    elif args.way == "shell-load":
        files[DRIVER_NAME] = args.driver
    elif args.way.startswith("volume"):
        options = []
        for option, value in (("--block-size", args.block_size),
                              ("--erase-polarity", args.erase_polarity),
                              ("--fv-name", args.fv_name)):
            if value is not None:
                options += [option, value]
        files[VOLUME_NAME] = build_volume(args.fvbuild, options, args.driver, args.driver_file_guid,
                                          work_dir, table_a, table_b)
    return make_disk(work_dir, files), ovmf_code


def compare_with_emulator(args, work_dir, clean, checks):
    """(problems, whether the emulator was set beside the run and agreed):
    the comparisons the way asks for, each with dpd-sim on its board."""
    way = WAYS[args.way]
    problems = []
    compared = False
    if way.get("compare"):
        emulated, simulator_problems = compare.run_simulator(
            args.simulator, work_dir, ["--board", way["board"], "--fv", os.path.join(work_dir, VOLUME_NAME)])
        problems += simulator_problems
        if emulated is not None and not simulator_problems:
            differences = compare.compare_with_simulator(serial_protocol.parse_records(clean), emulated,
                                                         lock=way.get("compare-lock", False))
            problems += [f"emulator and real firmware differ: {d}" for d in differences]
            compared = not differences

    if way.get("lock-double"):
        report, simulator_problems = compare.run_simulator_report(args.simulator, work_dir, way["board"])
        problems += simulator_problems
        if report is not None:
            differences = compare.compare_lockbox_answers(serial_protocol.lockbox_answers(checks),
                                                          compare.simulated_lockbox_answers(report))
            problems += [f"emulator and real firmware differ: {d}" for d in differences]
            compared = not differences

    if way.get("smm-probe"):
        emulated, simulator_problems = compare.run_simulator_loads(args.simulator, work_dir, way["board"])
        problems += simulator_problems
        if emulated is not None:
            differences = compare.compare_smm_loads(serial_protocol.parse_smm_lines(clean), emulated)
            problems += [f"emulator and real firmware differ: {d}" for d in differences]
            compared = compared and not differences
    return problems, compared


def parse_arguments():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--way", choices=sorted(WAYS), required=True)
    parser.add_argument("--driver", required=True, help="DisplayPolicyDxe.efi")
    parser.add_argument("--driver-file-guid", required=True,
                        help="the driver's firmware file name (cmake/DriverIdentity.cmake)")
    parser.add_argument("--check-app", required=True, help="DisplayPolicyCheck.efi")
    parser.add_argument("--launcher", required=True, help="ShellLauncher.efi")
    parser.add_argument("--disk-launcher", help="DiskLauncher.efi (the Secure Boot ways)")
    parser.add_argument("--pcd-double", required=True, help="BootScriptPcdDouble.efi")
    parser.add_argument("--lock-double", help="BuiltInLockDouble.efi (ways built-in-lock, built-in-smm)")
    parser.add_argument("--smm-probe", help="SmmStateProbe.efi (way built-in-smm)")
    parser.add_argument("--driver-map", help="the link map of DisplayPolicyDxe.efi (way built-in-smm)")
    parser.add_argument("--runtime-driver", required=True,
                        help="DisplayPolicyDxeRuntime.efi, the driver linked as a runtime driver")
    parser.add_argument("--fvbuild", help="the firmware-volume builder (way volume)")
    parser.add_argument("--simulator", help="dpd-sim, to compare with the emulator (way volume)")
    parser.add_argument("--fwimage", help="the firmware-image tool (way built-in)")
    parser.add_argument("--driver-ffs", help="the release's firmware file of the driver (way built-in)")
    parser.add_argument("--block-size", help="fvbuild --block-size (way volume)")
    parser.add_argument("--erase-polarity", choices=["0", "1"],
                        help="fvbuild --erase-polarity (way volume)")
    parser.add_argument("--fv-name",
                        help="fvbuild --fv-name (way volume); the firmware must report it")
    parser.add_argument("--work-dir", required=True,
                        help="emptied, then holds the disk, the serial log and the variables")
    parser.add_argument("--qemu", default="qemu-system-x86_64")
    parser.add_argument("--ovmf-code")
    parser.add_argument("--ovmf-vars")
    parser.add_argument("--label", help="the run's name in messages (default: the way)")
    parser.add_argument("--time-limit", type=float, default=60.0,
                        help="seconds before QEMU is killed")
    return parser.parse_args()


def main():
    args = parse_arguments()
    way = WAYS[args.way]
    name = f"realfw {args.label or args.way}"
    try:
        for label, path in (("driver", args.driver), ("check application", args.check_app),
                            ("launcher", args.launcher), ("PCD double", args.pcd_double),
                            ("runtime driver", args.runtime_driver)):
            if not os.path.isfile(path):
                raise RunError(f"{label} {path} is missing: build the FirmwareImages target")
        if not args.way.startswith("volume") and (args.block_size or args.erase_polarity or args.fv_name):
            raise RunError("--block-size, --erase-polarity and --fv-name are for the volume way")
        qemu_path = need_tool(args.qemu)
        smm = way.get("smm", False)
        ovmf_code, ovmf_vars = qemu.find_ovmf(args.ovmf_code, args.ovmf_vars, smm, way.get("secure-boot", False))
        work_dir = qemu.fresh_work_dir(args.work_dir)
        disk, ovmf_code = lay_out_disk(args, work_dir, ovmf_code)
    except RunError as error:
        print(f"{name}: FAILED before the machine ran: {error}")
        return 1

    status, timed_out, elapsed, qemu_output, serial_log = qemu.boot_ovmf(
        qemu_path, ovmf_code, ovmf_vars, disk, work_dir, args.time_limit, smm)
    clean, checks, done, launch_failures = serial_protocol.parse_serial(serial_protocol.read_serial_log(serial_log))
    problems = serial_protocol.judge(ways.expected_checks(args.way, args.fv_name), status, timed_out, checks, done,
                                     launch_failures)
    compared = False
    if not timed_out and done is not None:
        differences, compared = compare_with_emulator(args, work_dir, clean, checks)
        problems += differences

    refused = [line for line in clean.splitlines() if f"{DRIVER_NAME} LoadImage" in line]

    for check, passed, detail in checks:
        print(f"  {'PASS' if passed else 'FAIL'} {check}: {detail}")
    print(f"{name}: QEMU ran {elapsed:.1f} s, exit status {status}"
          + (" (killed at the time limit)" if timed_out else ""))
    if problems:
        print(f"{name}: FAILED")
        for problem in problems:
            print(f"  - {problem}")
        if qemu_output.strip():
            print("--- QEMU output ---")
            print(qemu_output.rstrip())
        print(f"--- serial console ({serial_log}) ---")
        print(clean.strip())
        return 1
    print(f"{name}: PASSED, {len(checks)} checks"
          + (", the emulator agrees with the firmware" if compared else ""))
    if way.get("unsigned-driver"):
        print(f"{name}: Secure Boot refused the unsigned driver: {refused[-1].strip() if refused else ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
