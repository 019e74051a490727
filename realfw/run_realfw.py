#!/usr/bin/env python3
"""Boots DisplayPolicyDxe.efi in real UEFI firmware (OVMF under QEMU) and
turns what the test application reports on the serial port into a result.

The ways in:
  shell-load  the shell's `load` starts the driver from the test disk, then
              DisplayPolicyCheck.efi checks what it installed;
  volume      fvbuild packs the driver and two video tables into one firmware
              volume; DisplayPolicyCheck.efi hands that volume to the DXE
              dispatcher, which runs the driver from it, then checks;
  built-in    fwimage inserts the release's firmware file of the driver, the
              two video tables and the PCD double into the DXE volume of
              the OVMF image itself (compressed inside its main volume); OVMF
              boots from that image, its own dispatcher runs the driver, and
              DisplayPolicyCheck.efi checks what the driver left;
  secure-boot OVMF's Secure Boot build with Debian's test key enrolled: every
              image on the disk signed, the disk launcher loads the driver
              and starts the check application (no shell may run there);
              secure-boot-unsigned leaves the driver unsigned, to be refused.

The test disk is a FAT image (mtools) whose \\EFI\\BOOT\\BOOTX64.EFI is
ShellLauncher.efi: it starts the firmware's own shell with -nointerrupt, so
startup.nsh runs at once (in the Secure Boot ways it is DiskLauncher.efi,
which carries out launch.txt). The run ends through QEMU's isa-debug-exit
device. U-Boot's run is run_uboot.py's.

In the volume way the run is also set beside the emulated platform: the
application records the boot services the driver called (DPD-CALL lines) and
what its entry left (DPD-PROTOCOLS, DPD-DEVICE-PATH, DPD-FACT lines), and
`dpd-sim --board foreign-chipset --fv <the same volume> --calls` writes the
same lines from the emulator; the two must agree as compare_with_simulator
says.

Exit status 0 only when every expected check line is there and passed, the
application's summary agrees, QEMU ended with the pass status and, in the
volume way, the emulator agrees with the firmware.
"""

import argparse
import difflib
import json
import os
import re
import shutil
import subprocess
import sys
import time

# QEMU ends with (V << 1) | 1 for a value V written to the isa-debug-exit
# port; the values are APP_EXIT_* in realfw/apps/AppSupport.h.
EXIT_CHECKS_PASSED = (0x10 << 1) | 1
EXIT_CHECKS_FAILED = (0x11 << 1) | 1
EXIT_LAUNCH_FAILED = (0x12 << 1) | 1

VIDEO_TABLE_FILE_A_GUID = "B7C66F25-C564-49CC-2189-487423D54566"
VIDEO_TABLE_FILE_B_GUID = "226845F2-48D4-4E1F-558D-004A53412FC9"

DRIVER_NAME = "DisplayPolicyDxe.efi"
RUNTIME_DRIVER_NAME = "DisplayPolicyDxeRuntime.efi"
CHECK_APP_NAME = "DisplayPolicyCheck.efi"
# The test-side driver that makes OVMF's PCD protocol carry the boot-script
# tokens, which a board's PCD database must carry and OVMF's does not.
PCD_DOUBLE_NAME = "BootScriptPcdDouble.efi"
LOAD_PCD_DOUBLE = f"load fs0:\\{PCD_DOUBLE_NAME}"
VOLUME_NAME = "DisplayPolicy.fv"
VIDEO_TABLE_A_NAME = "VideoTableA.bin"
VIDEO_TABLE_B_NAME = "VideoTableB.bin"

# The platform's lock played by the application after a driver it ran under
# the dispatcher.
LOCK_CHECKS = ["lock-prepared", "lock-first-run", "boot-script-table", "lock-notification",
               "boot-script-closed"] + [f"lockbox-message-{n}" for n in range(1, 6)] + [
               "lockbox-message-count", "second-lock"]

COMMON_CHECKS = [
    "arguments",
    "policy-protocol",
    "driver-image",
    "driver-source",
    "record-memory",
    "record-revision",
    "record-alignment",
    "record-get-lid-state",
    "record-get-video-table",
    "record-unsupported-service",
    "record-operations-distinct",
    "record-reserved-guid",
    "get-lid-state",
    "video-table",
    "unsupported-service",
    "boot-signal",
    "boot-signal-handle",
    "tsc-table",
    "boot-script-record",
]

# Checks that follow a video table that was handed over.
VIDEO_TABLE_FOLLOW_UPS = ["video-table-memory", "video-table-second-call", "video-table-freed"]

# What each way runs and which check lines it must produce. The machine's
# LPC bridge is in neither of the driver's chipset lists, so the strap cannot
# be read: no volume of the machine itself holds a video table, and in the
# volume way the driver's default, file A, is the one it must hand back.
WAYS = {
    "shell-load": {
        "script": [
            LOAD_PCD_DOUBLE,
            f"load fs0:\\{DRIVER_NAME}",
            # %lasterror% is the status of the load just above.
            f"fs0:\\{CHECK_APP_NAME} -driver-on-disk {DRIVER_NAME} -load-status %lasterror%"
            # OVMF's boot manager locked before the shell ran.
            " -no-video-table -locked",
        ],
        "checks": COMMON_CHECKS + ["driver-load-status"],
    },
    # The same on OVMF's SMM build, with its real SMM communication and LockBox
    # handler: the platform locked SMM before the shell started, so the
    # handler refuses every save; that answer must reach the driver.
    "volume-smm": {
        "script": [
            LOAD_PCD_DOUBLE,
            f"fs0:\\{CHECK_APP_NAME} -volume {VOLUME_NAME} -driver-in-volume {{driver_file_guid}}"
            f" -volume-file {VIDEO_TABLE_FILE_A_GUID}={VIDEO_TABLE_A_NAME}"
            f" -volume-file {VIDEO_TABLE_FILE_B_GUID}={VIDEO_TABLE_B_NAME}"
            f" -video-table {VIDEO_TABLE_A_NAME} -lockbox real -communicate-buffers",
        ],
        "checks": None,  # filled below: the volume way's, less what only the stand-in keeps
        "compare": True,
        # The emulator's board has the same SMM communication and locked
        # handler; without SMM (the other volume ways) it has no stand-in.
        "compare-lock": True,
        "smm": True,
    },
    "volume": {
        "script": [
            LOAD_PCD_DOUBLE,
            f"fs0:\\{CHECK_APP_NAME} -volume {VOLUME_NAME} -driver-in-volume {{driver_file_guid}}"
            # Both tables as the firmware reads them back from the volume.
            f" -volume-file {VIDEO_TABLE_FILE_A_GUID}={VIDEO_TABLE_A_NAME}"
            f" -volume-file {VIDEO_TABLE_FILE_B_GUID}={VIDEO_TABLE_B_NAME}"
            f" -video-table {VIDEO_TABLE_A_NAME} -lockbox stand-in",
        ],
        "checks": COMMON_CHECKS
        + ["volume-read", "volume-processed", "volume-dispatched", "driver-entry-time", "volume-file-1",
           "volume-file-2", "call-record"]
        + VIDEO_TABLE_FOLLOW_UPS + LOCK_CHECKS + ["lockbox-saved"],
        "compare": True,
    },
}

# The runtime binding: the application loads the driver as a boot-service
# driver and as a runtime driver, with its own pointer registry there first or
# only after both, then ends boot services itself.
REGISTRY_CHECKS = ["arguments", "registry-installed", "boot-services-image", "runtime-image", "image-code-types",
                   "registry-boot-services-image", "registry-runtime-image", "exit-boot-services",
                   "exit-notifications", "after-exit"]
for order in ("first", "late"):
    WAYS[f"registry-{order}"] = {
        "script": [
            LOAD_PCD_DOUBLE,
            f"fs0:\\{CHECK_APP_NAME} -registry {order} -boot-services-driver {DRIVER_NAME}"
            f" -runtime-driver {RUNTIME_DRIVER_NAME}",
        ],
        "checks": REGISTRY_CHECKS,
    }

WAYS["volume-smm"]["checks"] = [c for c in WAYS["volume"]["checks"] if c != "lockbox-saved"] + [
    "communicate-buffers"]



WAYS["built-in"] = {
    "script": [
        f"fs0:\\{CHECK_APP_NAME} -built-in {{driver_file_guid}} -driver-file-type {{driver_file_type}}"
        f" -volume-file {VIDEO_TABLE_FILE_A_GUID}={VIDEO_TABLE_A_NAME}"
        f" -volume-file {VIDEO_TABLE_FILE_B_GUID}={VIDEO_TABLE_B_NAME}"
        f" -video-table {VIDEO_TABLE_A_NAME}",
    ],
    "checks": COMMON_CHECKS + ["driver-file", "volume-file-1", "volume-file-2"] + VIDEO_TABLE_FOLLOW_UPS,
    "firmware": True,
}

# The same on OVMF's SMM build, where the boot manager's lock comes after the
# driver: the built-in lock double (realfw/apps/BuiltInLockDouble.cpp) puts a
# table into the record after the driver's entry and keeps what reaches the
# real SMM communication, so that the check sees what the platform's own lock
# closed and saved, and what the real handler answered.
WAYS["built-in-lock"] = {
    "script": [WAYS["built-in"]["script"][0] + " -lock-double"],
    "checks": WAYS["built-in"]["checks"] + ["lock-double", "boot-script-closed"]
    + [f"lockbox-message-{n}" for n in range(1, 6)] + ["lockbox-message-count"],
    "firmware": True,
    "lock-double": True,
    "smm": True,
}

# The combined SMM/DXE file (0x0C) on OVMF's SMM build: the DXE dispatcher
# loads it, then OVMF's SMM core loads it a second time, into SMRAM. Besides
# the lock double, the SMM state probe (realfw/apps/SmmStateProbe.cpp) is
# built in as an SMM driver; the check application finds both loads by their
# loaded images and judges each, the SMM one through the probe, reading the
# module variables at the RVAs of the driver image's link map.
WAYS["built-in-smm"] = {
    "script": [WAYS["built-in-lock"]["script"][0] + " -smm-loads{module_variables}"],
    "checks": WAYS["built-in-lock"]["checks"] + [
        "smram-map", "driver-loads", "smm-load-publishes", "pcd-calls", "dxe-load-state", "smm-probe",
        "smm-load-state", "smm-probe-bounds", "smm-copy", "lock-order"],
    "firmware": True,
    "lock-double": True,
    "smm-probe": True,
    "smm": True,
}

# Secure Boot: OVMF's SMM build with Debian's test key enrolled refuses
# every image that is not signed with it, its own built-in shell among them,
# so there is no startup.nsh: the signed disk launcher
# (realfw/apps/DiskLauncher.cpp) is the disk's boot program and carries out
# launch.txt. Every image on the disk is signed with the test key, as an
# integrator signs the driver (docs/Integration.md); in the second way the
# driver alone is left unsigned and must be refused.
SECURE_BOOT_LAUNCH = [
    f"load \\{PCD_DOUBLE_NAME}",
    f"load \\{DRIVER_NAME}",
    f"start \\{CHECK_APP_NAME} -driver-on-disk {DRIVER_NAME} -load-status %status% -secure-boot",
]
WAYS["secure-boot"] = {
    "launch": SECURE_BOOT_LAUNCH[:2] + [SECURE_BOOT_LAUNCH[2] + " -no-video-table -locked"],
    "checks": COMMON_CHECKS + ["driver-load-status", "secure-boot"],
    "smm": True,
    "secure-boot": True,
}
WAYS["secure-boot-unsigned"] = {
    "launch": SECURE_BOOT_LAUNCH[:2] + [SECURE_BOOT_LAUNCH[2] + " -refused"],
    "checks": ["arguments", "secure-boot", "driver-refused", "nothing-published"],
    "smm": True,
    "secure-boot": True,
    "unsigned-driver": True,
}

# The module variables of the driver that show which of its paths each load
# took; the check application knows what each load must hold in each.
MODULE_VARIABLES = ["BootServices", "PcdInterface", "SmmSystemTable", "SmmVariableInterface", "CurrentScriptState",
                    "SmmScriptState", "SmmReadyToLockRegistration", "SmramRegionCount", "DxeSmmReadyToLockEvent",
                    "BootServicesEndEvent", "PointerRegistryEvent"]

# The file names of the PCD double (realfw/apps/BootScriptPcdDouble.cpp) and
# the lock double in the built-in ways: any GUIDs no other file of OVMF's DXE
# volume has. Each runs before the driver, by its dependency expression.
PCD_DOUBLE_FILE_GUID = "5CF5F2D1-7E7A-4D5B-9C64-2E186F0B9D31"
LOCK_DOUBLE_FILE_GUID = "0E3A8C41-55B7-4F0D-A2D6-7C19B8E4F213"
SMM_PROBE_FILE_GUID = "9B4C2E71-3D85-4F6A-B0E9-51A7C3D8E246"
FIRMWARE_NAME = "OVMF_CODE.fd"
# The DXE volume lies in an LZMA section; a fast preset keeps the run short
# and the image still fits (the image tool refuses it, saying so, if not).
FIRMWARE_LZMA_PRESET = "1"

# The emulator's model of this virtual machine (boards/*.toml), without and
# with SMM.
SIMULATOR_BOARD = "foreign-chipset"
SIMULATOR_SMM_BOARD = "foreign-chipset-smm"

# GUIDs named in the comparison's messages.
GUID_NAMES = {
    "EC2E931B-3281-48A5-8107-DF8A8BED3C5D": "DISPLAY_POLICY_PROTOCOL",
    "F831FC3E-9A5C-45BC-9A52-8A1F2C101C64": "NORMAL_BOOT_SIGNAL",
    "8691BB99-4BFA-4BEB-8107-A8145B3906A0": "RECOVERY_BOOT_SIGNAL",
    "220E73B6-6BDB-4413-8405-B974B108619A": "FIRMWARE_VOLUME2",
    "8F644FA9-E850-4DB1-9CE2-0B44698E8DA4": "FIRMWARE_VOLUME_BLOCK2",
    "5B1B31A1-9562-11D2-8E3F-00A0C969723B": "LOADED_IMAGE",
    "BC62157E-3E33-4FEC-9920-2D3B36D750DF": "LOADED_IMAGE_DEVICE_PATH",
    "09576E91-6D3F-11D2-8E39-00A0C969723B": "DEVICE_PATH",
    "DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687": "TSC_FREQUENCY_TABLE",
    "7739F24C-93D7-11D4-9A3A-0090273FC14D": "HOB_LIST",
}
FV2_GUID = "220E73B6-6BDB-4413-8405-B974B108619A"

# Protocols real firmware puts on a handle that the emulator leaves off, each
# allowed with the reason the emulator need not model it. Anything else on
# one side only is a difference.
ALLOWED_FIRMWARE_ONLY_PROTOCOLS = {
    # Block access to the flash part under the volume: the firmware's own
    # variable and fault-tolerant-write drivers use it on writable volumes.
    # A driver that reads files, as this one does, goes through FV2 by file
    # name and never opens it; the emulator serves files, not blocks.
    ("volume-handle", "8F644FA9-E850-4DB1-9CE2-0B44698E8DA4"),
}

# The lines both sides write. A DPD-CALL line is "DPD-CALL <phase> <call>".
PHASE_LINE = re.compile(r"DPD-PHASE ([a-z-]+)\s*$")
CALL_LINE = re.compile(r"DPD-CALL ([a-z-]+) (.*?)\s*$")
PROTOCOLS_LINE = re.compile(r"DPD-PROTOCOLS ([a-z-]+)((?: \S+)*)\s*$")
DEVICE_PATH_LINE = re.compile(r"DPD-DEVICE-PATH ([a-z-]+)((?: \S+)*)\s*$")
FACT_LINE = re.compile(r"DPD-FACT ([A-Za-z0-9:.-]+) (\S+)\s*$")


def startup_script(way, volume_name, values):
    """startup.nsh: the way's commands, the check application's line last;
    {name} in a command stands for values[name]."""
    lines = []
    for line in WAYS[way]["script"]:
        for name, value in values.items():
            line = line.replace("{" + name + "}", value)
        lines.append(line)
    if volume_name:
        lines[-1] += f" -volume-name {volume_name}"
    # The application ends the machine; a shell that reaches the last line
    # switches it off, which the harness reports as no verdict.
    return "\r\n".join(["@echo -off"] + lines + ["reset -s", ""])


# Debian's ovmf package: the 4 MiB build without Secure Boot, then the 2 MiB
# one.
OVMF_CANDIDATES = [
    ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
    ("/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"),
]
# The SMM build: SMM communication and a LockBox handler in SMRAM. Its
# variable store without enrolled keys leaves Secure Boot off, so unsigned
# images load; it keeps the built-in shell.
OVMF_SMM_CANDIDATES = [
    ("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
]

# The Secure Boot build: the SMM build's code (the same bytes as
# OVMF_CODE_4M.secboot.fd) with a variable store that enrolls Debian's test
# key and turns Secure Boot on; the key (its pass phrase as Debian's
# documentation of the package gives it) and its certificate.
OVMF_SECURE_BOOT_CANDIDATES = [
    ("/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"),
]
SNAKEOIL_KEY = "/usr/share/ovmf/PkKek-1-snakeoil.key"
SNAKEOIL_CERTIFICATE = "/usr/share/ovmf/PkKek-1-snakeoil.pem"
SNAKEOIL_PASS_PHRASE = "snakeoil"
LAUNCH_SCRIPT_NAME = "launch.txt"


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


def readable(text):
    """Text with the GUIDs we know by name replaced by their names."""
    for guid, name in GUID_NAMES.items():
        text = text.replace(guid, name)
    return text


def call_diff(firmware, simulator):
    lines = difflib.unified_diff([readable(c) for c in firmware], [readable(c) for c in simulator],
                                 "real firmware", "emulator", lineterm="", n=max(len(firmware), len(simulator)))
    return "\n".join("      " + line for line in lines)


def video_table_problems(side, calls):
    """What a video-table phase breaks of the expected shape: the firmware
    volumes listed, the FV2 protocol of each taken until one holds the
    table, the list freed. The number of volumes is the machine's."""
    problems = []
    first = f"LocateHandleBuffer search=ByProtocol protocol={FV2_GUID} -> EFI_SUCCESS"
    middle = f"HandleProtocol handle=video-table#1 protocol={FV2_GUID} -> EFI_SUCCESS"
    last = "FreePool buffer=video-table#1 -> EFI_SUCCESS"
    shown = "\n".join("      " + readable(call) for call in calls) or "      (no calls)"
    if len(calls) < 3 or calls[0] != first or calls[-1] != last:
        problems.append(f"{side}: a video-table phase does not begin with {readable(first)!r} and end with "
                        f"{last!r} around at least one HandleProtocol:\n{shown}")
    else:
        for call in calls[1:-1]:
            if call != middle:
                problems.append(f"{side}: a video-table phase has {readable(call)!r} where only "
                                f"{readable(middle)!r} belongs:\n{shown}")
    return problems


def compare_with_simulator(firmware, simulator, lock=False):
    """The differences between what real firmware and the emulator did, as
    a list of problems (empty when they agree): the entry's calls must be the
    same calls in the same order; each GetVideoTable call must have the
    expected shape on both sides; with lock, the driver's calls at each of
    the platform's locks must be the same calls in the same order; the
    protocols on each handle must be the same but for
    ALLOWED_FIRMWARE_ONLY_PROTOCOLS; device paths and facts must be equal."""
    problems = [f"real firmware: {p}" for p in firmware["problems"]]
    problems += [f"emulator: {p}" for p in simulator["problems"]]

    def phases(records, name):
        return [calls for phase, calls in records["phases"] if phase == name]

    entries = (phases(firmware, "entry"), phases(simulator, "entry"))
    if len(entries[0]) != 1 or len(entries[1]) != 1:
        problems.append(f"expected one entry phase on each side, found {len(entries[0])} in real firmware "
                        f"and {len(entries[1])} in the emulator")
    elif entries[0][0] != entries[1][0]:
        problems.append("the driver's entry made other calls in real firmware than in the emulator:\n"
                        + call_diff(entries[0][0], entries[1][0]))

    tables = (phases(firmware, "video-table"), phases(simulator, "video-table"))
    if not tables[0] or len(tables[1]) != 1:
        problems.append(f"expected GetVideoTable calls in real firmware and one in the emulator, found "
                        f"{len(tables[0])} and {len(tables[1])}")
    for side, side_tables in (("real firmware", tables[0]), ("emulator", tables[1])):
        for calls in side_tables:
            problems += video_table_problems(side, calls)

    if lock:
        locks = (phases(firmware, "lock"), phases(simulator, "lock"))
        if len(locks[0]) != len(locks[1]) or not locks[0]:
            problems.append(f"expected as many lock phases on each side, found {len(locks[0])} in real firmware "
                            f"and {len(locks[1])} in the emulator")
        else:
            for number, (real, emulated) in enumerate(zip(*locks), 1):
                if real != emulated:
                    problems.append(f"the driver made other calls at lock {number} in real firmware than in the "
                                    "emulator:\n" + call_diff(real, emulated))

    for what in sorted(set(firmware["protocols"]) | set(simulator["protocols"])):
        real = firmware["protocols"].get(what)
        emulated = simulator["protocols"].get(what)
        if real is None or emulated is None:
            problems.append(f"DPD-PROTOCOLS {what} only from {'the emulator' if real is None else 'real firmware'}")
            continue
        if len(real) != len(emulated):
            problems.append(f"DPD-PROTOCOLS {what}: {len(real)} line(s) from real firmware, "
                            f"{len(emulated)} from the emulator")
            continue
        for real_set, emulated_set in zip(real, emulated):
            # The firmware lists a handle's protocols in an order of its own.
            only_real = sorted(set(real_set) - set(emulated_set)
                               - {guid for handle, guid in ALLOWED_FIRMWARE_ONLY_PROTOCOLS if handle == what})
            only_emulated = sorted(set(emulated_set) - set(real_set))
            if only_real or only_emulated or "error" in real_set or "error" in emulated_set:
                problems.append(f"the protocols on the {what} differ: real firmware "
                                f"{readable(' '.join(real_set))}, emulator {readable(' '.join(emulated_set))}")

    for key, label in (("device_paths", "device path"), ("facts", "fact")):
        for what in sorted(set(firmware[key]) | set(simulator[key])):
            real = firmware[key].get(what)
            emulated = simulator[key].get(what)
            if real != emulated:
                problems.append(f"the {label} {what} differs: real firmware {readable(str(real))}, "
                                f"emulator {readable(str(emulated))}")
    return problems


def simulate(simulator, work_dir, arguments, kept_as):
    """dpd-sim's run with arguments, and problems: none when it ended with
    status 0. Its output is kept in work_dir/kept_as, after the command
    unless it is a JSON report."""
    if not simulator or not os.path.isfile(simulator):
        return None, [f"the simulator is not at {simulator!r}: build the host build's dpd-sim target"]
    command = [simulator] + arguments
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    with open(os.path.join(work_dir, kept_as), "w") as out:
        out.write(result.stdout if kept_as.endswith(".json")
                  else " ".join(command) + "\n" + result.stdout + result.stderr)
    if result.returncode != 0:
        return result, [f"{' '.join(command)} ended with status {result.returncode}:\n{result.stderr.rstrip()}"]
    return result, []


def run_simulator(simulator, volume, work_dir, board):
    """The emulator's records for the same volume, and its problems."""
    result, problems = simulate(simulator, work_dir, ["--board", board, "--fv", volume, "--calls"], "simulator.txt")
    return (None if result is None else parse_records(result.stdout)), problems


# What the real handler answered, from the lockbox-message checks' details.
LOCKBOX_ANSWER = re.compile(r"command (\d+) entry ([0-9A-F-]{36}) .*answer (EFI_[A-Z_]+)")
LOCKBOX_COMMANDS = {"save": 1, "set-attributes": 4}
LOCKBOX_ENTRIES = {
    "BOOT_SCRIPT_DATA_LOCK_BOX_GUID": "AEA6B965-DCF5-4311-B4B8-0F12464494D2",
    "BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID": "B5AF1D7A-B8CF-4EB3-8925-A820E16B687D",
    "BOOT_SCRIPT_HEADER_LOCK_BOX_GUID": "1810AB4A-2314-4DF6-81EB-67C6EC058591",
}
# The emulator's model of OVMF's SMM build with the driver built in: as a
# DXE driver, and as the combined file, loaded first as DXE then into SMRAM.
SIMULATOR_BUILT_IN_LOCK_BOARD = "foreign-chipset-smm-built-in"
SIMULATOR_BUILT_IN_SMM_BOARD = "foreign-chipset-smm-combined"
WAYS["built-in-lock"]["board"] = SIMULATOR_BUILT_IN_LOCK_BOARD
WAYS["built-in-smm"]["board"] = SIMULATOR_BUILT_IN_SMM_BOARD


def lockbox_answers(checks):
    """[(command, entry GUID, answer), ...] of the lockbox-message checks."""
    answers = []
    for name, _, detail in checks:
        if name.startswith("lockbox-message-") and name[len("lockbox-message-"):].isdigit():
            match = LOCKBOX_ANSWER.search(detail)
            answers.append((int(match.group(1)), match.group(2), match.group(3)) if match else (None, None, None))
    return answers


def simulated_lockbox_answers(report):
    """The same from a dpd-sim --json report."""
    return [(LOCKBOX_COMMANDS.get(m["command"]), LOCKBOX_ENTRIES.get(m["entry"], m["entry"]), m["answer"])
            for m in report["summary"]["lockbox"]["messages"]]


def compare_lockbox_answers(real, emulated):
    """Problems (empty when they agree): the same messages, each answered the same."""
    if real == emulated:
        return []
    def show(answers):
        return "\n".join(f"      command {c} entry {readable(str(e))}: {a}" for c, e, a in answers) or "      (none)"
    return [f"the real handler answered otherwise than the emulator's:\n    real firmware\n{show(real)}\n"
            f"    emulator\n{show(emulated)}"]


# What each load of the combined file left (realfw/apps/SmmLoadChecks.h),
# as both sides write it.
SMM_STATE_LINE = re.compile(r"DPD-SMM-STATE ([a-z]+) (\S+) (\S+)\s*$")
SMM_FACT_LINE = re.compile(r"DPD-SMM-FACT ([a-z-]+)((?: \S+)*)\s*$")
# Facts whose values are a set: the firmware lists handles in an order of its
# own.
SMM_UNORDERED_FACTS = {"records"}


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


def compare_smm_loads(firmware, simulator):
    """Problems (empty when the two agree): every variable of each load in
    the same class, every fact the same."""
    problems = [f"real firmware: {p}" for p in firmware["problems"]]
    problems += [f"emulator: {p}" for p in simulator["problems"]]
    if not firmware["states"] and not firmware["facts"]:
        problems.append("real firmware wrote no DPD-SMM lines")
    for key in sorted(set(firmware["states"]) | set(simulator["states"])):
        real = firmware["states"].get(key, "(not written)")
        emulated = simulator["states"].get(key, "(not written)")
        if real != emulated:
            problems.append(f"the {key[0]} load's {key[1]}: real firmware {real}, emulator {emulated}")
    for name in sorted(set(firmware["facts"]) | set(simulator["facts"])):
        real = firmware["facts"].get(name)
        emulated = simulator["facts"].get(name)
        if name in SMM_UNORDERED_FACTS and real is not None and emulated is not None:
            real, emulated = sorted(real), sorted(emulated)
        if real != emulated:
            def show(values):
                return "(not written)" if values is None else " ".join(values) or "(none)"
            problems.append(f"{name}: real firmware {show(real)}, emulator {show(emulated)}")
    return problems


def run_simulator_loads(simulator, work_dir, board):
    """dpd-sim --calls of a board that loads the driver into SMRAM too, parsed, and problems."""
    result, problems = simulate(simulator, work_dir, ["--board", board, "--calls"], "simulator-loads.txt")
    return (None if result is None else parse_smm_lines(result.stdout)), problems


def run_simulator_report(simulator, work_dir, board):
    """dpd-sim's JSON report of a board, and problems."""
    command = [simulator, "--board", board, "--json"]
    result, problems = simulate(simulator, work_dir, command[1:], "simulator.json")
    if problems:
        return None, problems
    try:
        return json.loads(result.stdout), []
    except ValueError as error:
        return None, [f"{' '.join(command)} wrote no JSON: {error}"]


CHECK_LINE = re.compile(r"DPD-CHECK (PASS|FAIL) ([A-Za-z0-9-]+):(.*)")
DONE_LINE = re.compile(r"DPD-CHECK DONE passed=(\d+) failed=(\d+)")
LAUNCH_FAIL_LINE = re.compile(r"DPD-LAUNCH FAIL (.*)")
ESCAPE_SEQUENCE = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")


class RunError(Exception):
    pass


def video_table(tag, size):
    """A recognisable table: a tag, then a byte pattern seeded by the tag."""
    head = f"VIDEO-TABLE-{tag} {size} bytes\n".encode("ascii")
    seed = ord(tag)
    body = bytes((seed * 37 + index * 11 + (index >> 8)) & 0xFF
                 for index in range(size - len(head)))
    return head + body


def need_tool(name):
    path = shutil.which(name)
    if path is None:
        raise RunError(f"{name} not found: run scripts/setup "
                       "(Debian's qemu-system-x86, ovmf and mtools)")
    return path


def find_ovmf(code, variables, smm, secure_boot=False):
    if code or variables:
        if not (code and variables):
            raise RunError("give both --ovmf-code and --ovmf-vars")
        candidates = [(code, variables)]
    elif secure_boot:
        candidates = OVMF_SECURE_BOOT_CANDIDATES
    else:
        candidates = OVMF_SMM_CANDIDATES if smm else OVMF_CANDIDATES
    for code_path, vars_path in candidates:
        if os.path.isfile(code_path) and os.path.isfile(vars_path):
            return code_path, vars_path
    raise RunError("no OVMF firmware found (tried " + ", ".join(c for c, _ in candidates)
                   + "): run scripts/setup (Debian's ovmf)")


def run_tool(command, what):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise RunError(f"{what} failed with status {result.returncode}: {' '.join(command)}\n"
                       f"{result.stdout}{result.stderr}")


def build_volume(fvbuild, options, driver, driver_file_guid, work_dir, table_a, table_b):
    if not fvbuild or not os.path.isfile(fvbuild):
        raise RunError(f"fvbuild not found at {fvbuild!r}: build the host build's fvbuild target")
    output = os.path.join(work_dir, VOLUME_NAME)
    run_tool([fvbuild, "--output", output] + options
             + ["--driver", f"{driver_file_guid}={driver}",
                "--raw", f"{VIDEO_TABLE_FILE_A_GUID}={table_a}",
                "--raw", f"{VIDEO_TABLE_FILE_B_GUID}={table_b}"], "fvbuild")
    return output


DXE_CORE_FILE = re.compile(r"^(\s*)file \S+ DXE_CORE\b")
VOLUME_LINE = re.compile(r"^(\s*)volume (\d+)\b")


def dxe_volume(listing):
    """The number of the volume that holds the DXE core in a fwimage
    listing: the innermost volume line above it."""
    volumes = []  # (indent, number) of the volumes enclosing the current line
    for line in listing.splitlines():
        match = VOLUME_LINE.match(line)
        if match:
            indent = len(match.group(1))
            volumes = [v for v in volumes if v[0] < indent] + [(indent, match.group(2))]
            continue
        match = DXE_CORE_FILE.match(line)
        if match:
            indent = len(match.group(1))
            enclosing = [number for volume_indent, number in volumes if volume_indent < indent]
            if enclosing:
                return enclosing[-1]
    raise RunError("no volume of the firmware image holds a DXE_CORE file")


def firmware_file_type(path):
    """The type byte of a firmware file's header."""
    with open(path, "rb") as stream:
        header = stream.read(24)
    if len(header) < 24:
        raise RunError(f"{path} is too short for a firmware file")
    return header[18]


def build_firmware(args, ovmf_code, work_dir, table_a, table_b):
    """OVMF's code image with the driver's file, the PCD double and both
    video tables in its DXE volume, as an integrator builds it with fwimage."""
    for label, path in (("fwimage", args.fwimage), ("driver firmware file", args.driver_ffs),
                        ("PCD double", args.pcd_double)):
        if not path or not os.path.isfile(path):
            raise RunError(f"the {label} is not at {path!r}: build the host build's fwimage and "
                           "FirmwareImages targets")
    doubles = [("BootScriptPcdDouble", PCD_DOUBLE_FILE_GUID, args.pcd_double)]
    if WAYS[args.way].get("lock-double"):
        if not args.lock_double or not os.path.isfile(args.lock_double):
            raise RunError(f"the lock double is not at {args.lock_double!r}: build the FirmwareImages target")
        doubles.append(("BuiltInLockDouble", LOCK_DOUBLE_FILE_GUID, args.lock_double))
    inserted = []
    for name, guid, image in doubles:
        double = os.path.join(work_dir, f"{name}.ffs")
        run_tool([args.fwimage, "ffs", "--output", double, "--name", guid, "--type", "DRIVER",
                  "--depex", f"BEFORE {args.driver_file_guid}", "--pe32", image, "--ui", name], "fwimage ffs")
        inserted += ["--ffs", double]
    if WAYS[args.way].get("smm-probe"):
        if not args.smm_probe or not os.path.isfile(args.smm_probe):
            raise RunError(f"the SMM state probe is not at {args.smm_probe!r}: build the FirmwareImages target")
        # An SMM driver file: only the SMM core dispatches it, and it needs
        # nothing in SMM that the core does not bring.
        probe = os.path.join(work_dir, "SmmStateProbe.ffs")
        run_tool([args.fwimage, "ffs", "--output", probe, "--name", SMM_PROBE_FILE_GUID, "--type", "MM",
                  "--mm-depex", "TRUE", "--pe32", args.smm_probe, "--ui", "SmmStateProbe"], "fwimage ffs")
        inserted += ["--ffs", probe]
    listing = subprocess.run([args.fwimage, "list", ovmf_code], stdin=subprocess.DEVNULL, capture_output=True,
                             text=True)
    if listing.returncode != 0:
        raise RunError(f"fwimage list {ovmf_code} failed:\n{listing.stderr}")
    with open(os.path.join(work_dir, "firmware-listing.txt"), "w") as out:
        out.write(listing.stdout)
    volume = dxe_volume(listing.stdout)
    firmware = os.path.join(work_dir, FIRMWARE_NAME)
    # The doubles go in after the driver: their dependency expressions, not
    # the file order, must run them first.
    run_tool([args.fwimage, "insert", ovmf_code, "--volume", volume, "--ffs", args.driver_ffs] + inserted + [
              "--raw", f"{VIDEO_TABLE_FILE_A_GUID}={table_a}", "--raw", f"{VIDEO_TABLE_FILE_B_GUID}={table_b}",
              "--lzma-preset", FIRMWARE_LZMA_PRESET, "--output", firmware], "fwimage insert")
    return firmware


MAP_TIMESTAMP = re.compile(r"^\s*Timestamp is ([0-9a-fA-F]+)", re.MULTILINE)
MAP_LOAD_ADDRESS = re.compile(r"^\s*Preferred load address is ([0-9a-fA-F]+)", re.MULTILINE)
MAP_SYMBOL = re.compile(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})\s", re.MULTILINE)


def map_symbols(text):
    """{name: RVA} of an lld-link map file's publics, with its time stamp:
    (symbols, stamp). Raises RunError for a file that is no such map."""
    stamp = MAP_TIMESTAMP.search(text)
    base = MAP_LOAD_ADDRESS.search(text)
    if not stamp or not base:
        raise RunError("the link map has no time stamp or load address line: not an lld-link map")
    load_address = int(base.group(1), 16)
    return {name: int(address, 16) - load_address for name, address in MAP_SYMBOL.findall(text)}, int(
        stamp.group(1), 16)


def pe_time_stamp(data):
    """The COFF header's TimeDateStamp of a PE image's bytes, or None."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return None
    offset = int.from_bytes(data[0x3C:0x40], "little")
    if data[offset:offset + 4] != b"PE\0\0" or len(data) < offset + 12:
        return None
    return int.from_bytes(data[offset + 8:offset + 12], "little")


def module_variable_rvas(args):
    """{name: RVA} of MODULE_VARIABLES in the driver image's link map, after
    checking that the map is that of the image the firmware file carries."""
    if not args.driver_map or not os.path.isfile(args.driver_map):
        raise RunError(f"the driver's link map is not at {args.driver_map!r}: build the FirmwareImages target")
    with open(args.driver_map, encoding="latin-1") as stream:
        symbols, stamp = map_symbols(stream.read())
    with open(args.driver, "rb") as stream:
        image = stream.read()
    with open(args.driver_ffs, "rb") as stream:
        ffs = stream.read()
    if pe_time_stamp(image) != stamp:
        raise RunError(f"the link map {args.driver_map} is not that of {args.driver} (time stamps differ)")
    if image not in ffs:
        raise RunError(f"{args.driver_ffs} does not carry {args.driver}: the link map would not describe it")
    missing = [name for name in MODULE_VARIABLES if name not in symbols]
    if missing:
        raise RunError(f"the link map {args.driver_map} has no symbol {', '.join(missing)}")
    return {name: symbols[name] for name in MODULE_VARIABLES}


def make_disk(work_dir, files):
    """A 16 MiB FAT image with files: {name on disk: host path}."""
    mformat = need_tool("mformat")
    mmd = need_tool("mmd")
    mcopy = need_tool("mcopy")
    image = os.path.join(work_dir, "disk.img")
    run_tool([mformat, "-i", image, "-C", "-T", "32768", "-h", "16", "-s", "32", "::"], "mformat")
    run_tool([mmd, "-i", image, "::/EFI", "::/EFI/BOOT"], "mmd")
    for name, path in files.items():
        run_tool([mcopy, "-i", image, path, "::/" + name.replace("\\", "/")], "mcopy")
    return image


def parse_serial(text):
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


def judge(way, volume_name, status, timed_out, checks, done, launch_failures):
    """The list of problems; empty when the run passed."""
    problems = []
    if timed_out:
        problems.append("the machine did not end within the time limit")
    for failure in launch_failures:
        problems.append(f"the shell launcher failed: {failure}")
    expected = list(WAYS[way]["checks"]) + (["volume-name"] if volume_name else [])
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


def signing_key(work_dir):
    """The test key without its pass phrase, as sbsign takes it."""
    for path in (SNAKEOIL_KEY, SNAKEOIL_CERTIFICATE):
        if not os.path.isfile(path):
            raise RunError(f"{path} is missing: run scripts/setup (Debian's ovmf)")
    key = os.path.join(work_dir, "test-key.pem")
    run_tool([need_tool("openssl"), "rsa", "-in", SNAKEOIL_KEY, "-passin", f"pass:{SNAKEOIL_PASS_PHRASE}",
              "-out", key], "openssl rsa")
    return key


def sign_image(image, key, work_dir):
    """image signed with the test key into work_dir/signed/, under the same
    name; sbverify must accept the result."""
    sbsign = shutil.which("sbsign")
    sbverify = shutil.which("sbverify")
    if sbsign is None or sbverify is None:
        raise RunError("sbsign not found: run scripts/setup (Debian's sbsigntool)")
    folder = os.path.join(work_dir, "signed")
    os.makedirs(folder, exist_ok=True)
    signed = os.path.join(folder, os.path.basename(image))
    run_tool([sbsign, "--key", key, "--cert", SNAKEOIL_CERTIFICATE, "--output", signed, image], "sbsign")
    run_tool([sbverify, "--cert", SNAKEOIL_CERTIFICATE, signed], "sbverify")
    return signed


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


def compare_signed_image_in_simulator(simulator, signed, unsigned, work_dir):
    """Problems (none when they agree): dpd-sim boots the signed image as it
    boots the unsigned one, its certificate table passed over; the reports
    differ only in the image's path, size and SHA-256."""
    if not simulator or not os.path.isfile(simulator):
        return [f"the simulator is not at {simulator!r}: build the host build's dpd-sim target"]
    # Both without the link map that lies beside the build's image, which
    # would name the notify functions on one side only.
    folder = os.path.join(work_dir, "unsigned")
    os.makedirs(folder, exist_ok=True)
    unsigned = shutil.copy(unsigned, os.path.join(folder, os.path.basename(unsigned)))
    reports = []
    for image, kept_as in ((signed, "simulator-signed.json"), (unsigned, "simulator-unsigned.json")):
        result, problems = simulate(simulator, work_dir, ["--image", image, "--json"], kept_as)
        if problems:
            return problems
        report = json.loads(result.stdout)
        for key in ("file", "sha256", "size", "line"):
            report.get("image", {}).pop(key, None)
        reports.append(json.dumps(report, sort_keys=True, indent=1).splitlines())
    if reports[0] != reports[1]:
        return ["dpd-sim --image booted the signed image otherwise than the unsigned one:\n" + "\n".join(
            difflib.unified_diff(reports[1], reports[0], "unsigned", "signed", lineterm="", n=2))]
    return []


def lay_out_disk(args, work_dir, ovmf_code):
    """The test disk: launcher, startup.nsh, check application, tables, and
    the driver or the volume that holds it; and the firmware image to boot,
    in the built-in way the one with the driver inside."""
    table_a = os.path.join(work_dir, VIDEO_TABLE_A_NAME)
    table_b = os.path.join(work_dir, VIDEO_TABLE_B_NAME)
    with open(table_a, "wb") as out:
        out.write(video_table("A", 4096))
    with open(table_b, "wb") as out:
        out.write(video_table("B", 3072))
    values = {"driver_file_guid": args.driver_file_guid, "module_variables": ""}
    if WAYS[args.way].get("smm-probe"):
        values["module_variables"] = "".join(
            f" -module-variable {name}=0x{rva:X}" for name, rva in module_variable_rvas(args).items())
    if WAYS[args.way].get("firmware"):
        values["driver_file_type"] = str(firmware_file_type(args.driver_ffs))
        ovmf_code = build_firmware(args, ovmf_code, work_dir, table_a, table_b)
    if WAYS[args.way].get("secure-boot"):
        return make_disk(work_dir, secure_boot_disk_files(args, work_dir, table_a, table_b)), ovmf_code
    startup = os.path.join(work_dir, "startup.nsh")
    with open(startup, "w", newline="") as out:
        out.write(startup_script(args.way, args.fv_name, values))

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


def boot(qemu, ovmf_code, ovmf_vars, disk, work_dir, time_limit, smm):
    """Runs the machine once; returns (exit status, timed out, seconds,
    QEMU's own output, serial log path)."""
    # Each run writes its own copy of the variable store.
    variables = os.path.join(work_dir, "OVMF_VARS.fd")
    shutil.copyfile(ovmf_vars, variables)
    serial_log = os.path.join(work_dir, "serial.log")
    machine = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"] if smm \
        else ["-machine", "q35"]
    command = [
        qemu,
        *machine, "-accel", "tcg", "-m", "256", "-smp", "1",
        "-nodefaults", "-no-reboot", "-display", "none", "-monitor", "none",
        "-serial", f"file:{serial_log}",
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={ovmf_code}",
        "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
        "-drive", f"if=none,id=testdisk,format=raw,file={disk}",
        "-device", "ide-hd,drive=testdisk,bus=ide.0",
    ]
    with open(os.path.join(work_dir, "qemu-command.txt"), "w") as out:
        out.write(" ".join(command) + "\n")

    started = time.monotonic()
    timed_out = False
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    try:
        output, _ = process.communicate(timeout=time_limit)
    except subprocess.TimeoutExpired:
        timed_out = True
        process.kill()
        output, _ = process.communicate()
    elapsed = time.monotonic() - started
    return process.returncode, timed_out, elapsed, output.decode("latin-1", "replace"), serial_log


def main():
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
    args = parser.parse_args()

    name = f"realfw {args.label or args.way}"
    try:
        for label, path in (("driver", args.driver), ("check application", args.check_app),
                            ("launcher", args.launcher), ("PCD double", args.pcd_double),
                            ("runtime driver", args.runtime_driver)):
            if not os.path.isfile(path):
                raise RunError(f"{label} {path} is missing: build the FirmwareImages target")
        if not args.way.startswith("volume") and (args.block_size or args.erase_polarity or args.fv_name):
            raise RunError("--block-size, --erase-polarity and --fv-name are for the volume way")
        qemu = need_tool(args.qemu)
        smm = WAYS[args.way].get("smm", False)
        ovmf_code, ovmf_vars = find_ovmf(args.ovmf_code, args.ovmf_vars, smm,
                                         WAYS[args.way].get("secure-boot", False))
        work_dir = os.path.abspath(args.work_dir)
        if "," in work_dir:
            raise RunError(f"the work directory {work_dir} has a comma, "
                           "which QEMU's options cannot carry")
        shutil.rmtree(work_dir, ignore_errors=True)
        os.makedirs(work_dir)
        disk, ovmf_code = lay_out_disk(args, work_dir, ovmf_code)
    except RunError as error:
        print(f"{name}: FAILED before the machine ran: {error}")
        return 1

    status, timed_out, elapsed, qemu_output, serial_log = boot(
        qemu, ovmf_code, ovmf_vars, disk, work_dir, args.time_limit, smm)
    text = ""
    if os.path.exists(serial_log):
        with open(serial_log, "rb") as log:
            text = log.read().decode("latin-1")
    clean, checks, done, launch_failures = parse_serial(text)
    problems = judge(args.way, args.fv_name, status, timed_out, checks, done, launch_failures)
    compared = False
    if WAYS[args.way].get("compare") and not timed_out and done is not None:
        emulated, simulator_problems = run_simulator(args.simulator, os.path.join(work_dir, VOLUME_NAME),
                                                     work_dir, SIMULATOR_SMM_BOARD if smm else SIMULATOR_BOARD)
        problems += simulator_problems
        if emulated is not None and not simulator_problems:
            differences = compare_with_simulator(parse_records(clean), emulated,
                                                 lock=WAYS[args.way].get("compare-lock", False))
            problems += [f"emulator and real firmware differ: {d}" for d in differences]
            compared = not differences

    if WAYS[args.way].get("lock-double") and not timed_out and done is not None:
        report, simulator_problems = run_simulator_report(args.simulator, work_dir, WAYS[args.way]["board"])
        problems += simulator_problems
        if report is not None:
            differences = compare_lockbox_answers(lockbox_answers(checks), simulated_lockbox_answers(report))
            problems += [f"emulator and real firmware differ: {d}" for d in differences]
            compared = not differences

    if WAYS[args.way].get("smm-probe") and not timed_out and done is not None:
        emulated, simulator_problems = run_simulator_loads(args.simulator, work_dir, WAYS[args.way]["board"])
        problems += simulator_problems
        if emulated is not None:
            differences = compare_smm_loads(parse_smm_lines(clean), emulated)
            problems += [f"emulator and real firmware differ: {d}" for d in differences]
            compared = compared and not differences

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
    if WAYS[args.way].get("unsigned-driver"):
        print(f"{name}: Secure Boot refused the unsigned driver: {refused[-1].strip() if refused else ''}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
