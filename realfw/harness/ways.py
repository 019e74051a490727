"""The table of ways: each way one QEMU run, with what goes on the test disk,
the commands that start the driver and the check application, and the check
lines the run must produce.

A way's entry:
  script     startup.nsh's commands (the shell ways); {name} stands for a
             value the run knows (driver_file_guid, driver_file_type,
             module_variables)
  launch     launch.txt's commands, for the disk launcher (the Secure Boot
             ways, where no shell may run)
  checks     the check lines the run must produce, each once and passed
  compare    the driver's calls and what its entry left, set beside
             dpd-sim's on board `board` with the same volume
  compare-lock  the calls at each of the platform's locks compared too
  firmware   the driver built into OVMF's image with fwimage
  lock-double   the built-in lock double beside it; the real handler's
             answers set beside dpd-sim's report of board `board`
  smm-probe  the SMM state probe beside it; each load's state set beside
             dpd-sim's on board `board`
  smm        OVMF's SMM build on an SMM machine
  secure-boot   OVMF's Secure Boot build, every image signed
  unsigned-driver   the driver left unsigned, to be refused

The machine's LPC bridge is in neither of the driver's chipset lists, so the
strap cannot be read: no volume of the machine itself holds a video table,
and in the volume ways the driver's default, file A, is the one it must hand
back.
"""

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
LAUNCH_SCRIPT_NAME = "launch.txt"

# The emulator's models of this virtual machine (boards/*.toml): without and
# with SMM, and OVMF's SMM build with the driver built in, as a DXE driver and
# as the combined file (loaded first as DXE, then into SMRAM).
SIMULATOR_BOARD = "foreign-chipset"
SIMULATOR_SMM_BOARD = "foreign-chipset-smm"
SIMULATOR_BUILT_IN_LOCK_BOARD = "foreign-chipset-smm-built-in"
SIMULATOR_BUILT_IN_SMM_BOARD = "foreign-chipset-smm-combined"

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

VOLUME_CHECKS = (COMMON_CHECKS
                 + ["volume-read", "volume-processed", "volume-dispatched", "driver-entry-time", "volume-file-1",
                    "volume-file-2", "call-record"]
                 + VIDEO_TABLE_FOLLOW_UPS + LOCK_CHECKS + ["lockbox-saved"])

# The check application's line in the volume ways: both tables as the
# firmware reads them back from the volume.
VOLUME_CHECK_LINE = (f"fs0:\\{CHECK_APP_NAME} -volume {VOLUME_NAME} -driver-in-volume {{driver_file_guid}}"
                     f" -volume-file {VIDEO_TABLE_FILE_A_GUID}={VIDEO_TABLE_A_NAME}"
                     f" -volume-file {VIDEO_TABLE_FILE_B_GUID}={VIDEO_TABLE_B_NAME}"
                     f" -video-table {VIDEO_TABLE_A_NAME}")

# The runtime binding: the application loads the driver as a boot-service
# driver and as a runtime driver, with its own pointer registry there first or
# only after both, then ends boot services itself.
REGISTRY_CHECKS = ["arguments", "registry-installed", "boot-services-image", "runtime-image", "image-code-types",
                   "registry-boot-services-image", "registry-runtime-image", "exit-boot-services",
                   "exit-notifications", "after-exit"]

BUILT_IN_SCRIPT = (f"fs0:\\{CHECK_APP_NAME} -built-in {{driver_file_guid}} -driver-file-type {{driver_file_type}}"
                   f" -volume-file {VIDEO_TABLE_FILE_A_GUID}={VIDEO_TABLE_A_NAME}"
                   f" -volume-file {VIDEO_TABLE_FILE_B_GUID}={VIDEO_TABLE_B_NAME}"
                   f" -video-table {VIDEO_TABLE_A_NAME}")
BUILT_IN_CHECKS = COMMON_CHECKS + ["driver-file", "volume-file-1", "volume-file-2"] + VIDEO_TABLE_FOLLOW_UPS
BUILT_IN_LOCK_CHECKS = BUILT_IN_CHECKS + ["lock-double", "boot-script-closed"] + [
    f"lockbox-message-{n}" for n in range(1, 6)] + ["lockbox-message-count"]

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
    "volume": {
        "script": [LOAD_PCD_DOUBLE, VOLUME_CHECK_LINE + " -lockbox stand-in"],
        "checks": VOLUME_CHECKS,
        "compare": True,
        "board": SIMULATOR_BOARD,
    },
    # The same on OVMF's SMM build, with its real SMM communication and LockBox
    # handler: the platform locked SMM before the shell started, so the
    # handler refuses every save; that answer must reach the driver.
    "volume-smm": {
        "script": [LOAD_PCD_DOUBLE, VOLUME_CHECK_LINE + " -lockbox real -communicate-buffers"],
        # The volume way's, less what only the stand-in keeps.
        "checks": [c for c in VOLUME_CHECKS if c != "lockbox-saved"] + ["communicate-buffers"],
        "compare": True,
        # The emulator's board has the same SMM communication and locked
        # handler; without SMM (the other volume ways) it has no stand-in.
        "compare-lock": True,
        "board": SIMULATOR_SMM_BOARD,
        "smm": True,
    },
    **{f"registry-{order}": {
        "script": [
            LOAD_PCD_DOUBLE,
            f"fs0:\\{CHECK_APP_NAME} -registry {order} -boot-services-driver {DRIVER_NAME}"
            f" -runtime-driver {RUNTIME_DRIVER_NAME}",
        ],
        "checks": REGISTRY_CHECKS,
    } for order in ("first", "late")},
    "built-in": {
        "script": [BUILT_IN_SCRIPT],
        "checks": BUILT_IN_CHECKS,
        "firmware": True,
    },
    # The same on OVMF's SMM build, where the boot manager's lock comes after
    # the driver: the built-in lock double (realfw/apps/BuiltInLockDouble.cpp)
    # puts a table into the record after the driver's entry and keeps what
    # reaches the real SMM communication, so that the check sees what the
    # platform's own lock closed and saved, and what the real handler answered.
    "built-in-lock": {
        "script": [BUILT_IN_SCRIPT + " -lock-double"],
        "checks": BUILT_IN_LOCK_CHECKS,
        "firmware": True,
        "lock-double": True,
        "board": SIMULATOR_BUILT_IN_LOCK_BOARD,
        "smm": True,
    },
    # The combined SMM/DXE file (0x0C) on OVMF's SMM build: the DXE dispatcher
    # loads it, then OVMF's SMM core loads it a second time, into SMRAM.
    # Besides the lock double, the SMM state probe
    # (realfw/apps/SmmStateProbe.cpp) is built in as an SMM driver; the check
    # application finds both loads by their loaded images and judges each,
    # the SMM one through the probe, reading the module variables at the RVAs
    # of the driver image's link map.
    "built-in-smm": {
        "script": [BUILT_IN_SCRIPT + " -lock-double -smm-loads{module_variables}"],
        "checks": BUILT_IN_LOCK_CHECKS + [
            "smram-map", "driver-loads", "smm-load-publishes", "pcd-calls", "dxe-load-state", "smm-probe",
            "smm-load-state", "smm-probe-bounds", "smm-copy", "lock-order"],
        "firmware": True,
        "lock-double": True,
        "smm-probe": True,
        "board": SIMULATOR_BUILT_IN_SMM_BOARD,
        "smm": True,
    },
    "secure-boot": {
        "launch": SECURE_BOOT_LAUNCH[:2] + [SECURE_BOOT_LAUNCH[2] + " -no-video-table -locked"],
        "checks": COMMON_CHECKS + ["driver-load-status", "secure-boot"],
        "smm": True,
        "secure-boot": True,
    },
    "secure-boot-unsigned": {
        "launch": SECURE_BOOT_LAUNCH[:2] + [SECURE_BOOT_LAUNCH[2] + " -refused"],
        "checks": ["arguments", "secure-boot", "driver-refused", "nothing-published"],
        "smm": True,
        "secure-boot": True,
        "unsigned-driver": True,
    },
}

# U-Boot's UEFI (run_uboot.py): no shell and no PI. The harness types these
# commands at U-Boot's prompt: the resident call recorder, then the driver,
# then the check application with its arguments in bootargs, which U-Boot
# hands over as the image's load options.
U_BOOT_RECORDER_NAME = "CallRecorderDriver.efi"
U_BOOT_CHECK_ARGUMENTS = (f"{CHECK_APP_NAME} -driver-on-disk {DRIVER_NAME} -no-video-table -no-hob-list "
                          "-no-pcd -record-calls")
U_BOOT_WAY = {
    "commands": [
        "scsi scan",
        f"fatload scsi 0:1 ${{kernel_addr_r}} {U_BOOT_RECORDER_NAME}",
        "bootefi ${kernel_addr_r}",
        f"fatload scsi 0:1 ${{kernel_addr_r}} {DRIVER_NAME}",
        "bootefi ${kernel_addr_r}",
        f"setenv bootargs {U_BOOT_CHECK_ARGUMENTS}",
        f"fatload scsi 0:1 ${{kernel_addr_r}} {CHECK_APP_NAME}",
        "bootefi ${kernel_addr_r}",
    ],
    "checks": [
        "arguments", "policy-protocol", "driver-image", "entry-recorder", "driver-source", "record-memory",
        "record-revision", "record-alignment", "record-get-lid-state", "record-get-video-table",
        "record-unsupported-service", "record-operations-distinct", "record-reserved-guid", "get-lid-state",
        "video-table", "no-boot-script-record", "call-record", "unsupported-service", "boot-signal",
        "boot-signal-handle", "tsc-table",
    ],
    "board": "u-boot",
}

# The module variables of the driver that show which of its paths each load
# took; the check application knows what each load must hold in each.
MODULE_VARIABLES = ["BootServices", "PcdInterface", "SmmSystemTable", "SmmVariableInterface", "CurrentScriptState",
                    "SmmScriptState", "SmmReadyToLockRegistration", "SmramRegionCount", "DxeSmmReadyToLockEvent",
                    "BootServicesEndEvent", "PointerRegistryEvent"]


def expected_checks(way, volume_name):
    """The check lines a run of the way must produce; a named volume adds
    the check of its name."""
    return list(WAYS[way]["checks"]) + (["volume-name"] if volume_name else [])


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
