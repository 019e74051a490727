"""The comparison of real firmware with the emulator: which differences fail
a run and which do not. Each case changes one side of an agreeing pair of
records, as the two sides write them."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import compare  # noqa: E402
from harness.serial_protocol import lockbox_answers, parse_records, parse_smm_lines  # noqa: E402

FV2 = compare.FV2_GUID
POLICY = "EC2E931B-3281-48A5-8107-DF8A8BED3C5D"
SIGNAL = "F831FC3E-9A5C-45BC-9A52-8A1F2C101C64"
LOADED_IMAGE = "5B1B31A1-9562-11D2-8E3F-00A0C969723B"
LOADED_IMAGE_PATH = "BC62157E-3E33-4FEC-9920-2D3B36D750DF"
DEVICE_PATH = "09576E91-6D3F-11D2-8E39-00A0C969723B"
BLOCK2 = "8F644FA9-E850-4DB1-9CE2-0B44698E8DA4"
DRIVER_FILE = "1B0BC2FB-278F-4C49-BE50-5B86395F42A7"

ENTRY = [
    "DPD-PHASE entry",
    "DPD-CALL entry AllocatePool type=EfiBootServicesData size=8 -> EFI_SUCCESS",
    "DPD-CALL entry FreePool buffer=entry#1 -> EFI_SUCCESS",
    "DPD-CALL entry AllocatePool type=EfiBootServicesData size=48 -> EFI_SUCCESS",
    f"DPD-CALL entry InstallProtocolInterface handle=image protocol={POLICY} interface=entry#3 -> EFI_SUCCESS",
    f"DPD-CALL entry InstallProtocolInterface handle=null protocol={SIGNAL} interface=null -> EFI_SUCCESS",
]


def video_table(volumes):
    return (["DPD-PHASE video-table",
             f"DPD-CALL video-table LocateHandleBuffer search=ByProtocol protocol={FV2} -> EFI_SUCCESS"]
            + [f"DPD-CALL video-table HandleProtocol handle=video-table#1 protocol={FV2} -> EFI_SUCCESS"] * volumes
            + ["DPD-CALL video-table FreePool buffer=video-table#1 -> EFI_SUCCESS"])


def facts(volume_protocols):
    return [
        f"DPD-PROTOCOLS image-handle {LOADED_IMAGE} {LOADED_IMAGE_PATH} {POLICY}",
        f"DPD-DEVICE-PATH file-path 04/06:{DRIVER_FILE} 7F/FF",
        f"DPD-DEVICE-PATH loaded-image 01/03:EfiMemoryMappedIO 04/06:{DRIVER_FILE} 7F/FF",
        "DPD-PROTOCOLS volume-handle " + " ".join(volume_protocols),
        "DPD-DEVICE-PATH volume 01/03:EfiMemoryMappedIO 7F/FF",
        "DPD-FACT port-0x66 0xFF",
        "DPD-FACT pci-0:31.2-0x40 0x1800",
        f"DPD-PROTOCOLS boot-signal-handle {SIGNAL}",
    ]


# What the two sides write when they agree: real firmware has a volume of its
# own before ours, calls GetVideoTable twice, lists protocols in an order of
# its own, and has the block protocol on the volume handle.
FIRMWARE = (ENTRY + video_table(2) + video_table(2)
            + [line.replace(f"{LOADED_IMAGE} {LOADED_IMAGE_PATH} {POLICY}",
                            f"{POLICY} {LOADED_IMAGE_PATH} {LOADED_IMAGE}")
               for line in facts([FV2, DEVICE_PATH, BLOCK2])])
EMULATOR = ENTRY + video_table(1) + facts([FV2, DEVICE_PATH])


def replaced(lines, old, new, count=1):
    """lines with the count-th line that contains old changed to new in it."""
    result = list(lines)
    seen = 0
    for index, line in enumerate(result):
        if old in line:
            seen += 1
            if seen == count:
                result[index] = line.replace(old, new)
                return result
    raise AssertionError(f"no line {count} with {old!r}")


def without(lines, part, count=1):
    result = list(lines)
    seen = 0
    for index, line in enumerate(result):
        if part in line:
            seen += 1
            if seen == count:
                del result[index]
                return result
    raise AssertionError(f"no line {count} with {part!r}")


def swapped(lines, first, second):
    result = list(lines)
    result[first], result[second] = result[second], result[first]
    return result


# (name, firmware lines, emulator lines, what the one problem says, or None
# when the two must agree).
CASES = [
    ("Agreeing", FIRMWARE, EMULATOR, None),
    ("AsManyVolumesOnBothSides", ENTRY + video_table(1) + facts([FV2, DEVICE_PATH, BLOCK2]), EMULATOR, None),
    ("AnEntryStatusDiffers", FIRMWARE,
     replaced(EMULATOR, "size=48 -> EFI_SUCCESS", "size=48 -> EFI_OUT_OF_RESOURCES"),
     "entry made other calls"),
    ("AnEntryArgumentDiffers", replaced(FIRMWARE, "size=8 ", "size=16 "), EMULATOR, "entry made other calls"),
    ("AnEntryReferenceDiffers", FIRMWARE, replaced(EMULATOR, "buffer=entry#1", "buffer=other"),
     "entry made other calls"),
    ("TheEntrysCallsInAnotherOrder", FIRMWARE, swapped(EMULATOR, 4, 5), "entry made other calls"),
    ("AnEntryCallOnlyInFirmware",
     FIRMWARE[:3] + [f"DPD-CALL entry LocateProtocol protocol={FV2} -> EFI_NOT_FOUND"] + FIRMWARE[3:],
     EMULATOR, "entry made other calls"),
    ("NoEntryInTheEmulator", FIRMWARE, EMULATOR[len(ENTRY):], "expected one entry phase on each side"),
    ("AFailedHandleProtocolInFirmware",
     replaced(FIRMWARE, "protocol=" + FV2 + " -> EFI_SUCCESS", "protocol=" + FV2 + " -> EFI_NOT_FOUND", 3),
     EMULATOR, "where only"),
    ("AnotherCallAmongTheVolumes",
     FIRMWARE[:len(ENTRY) + 2] + ["DPD-CALL video-table AllocatePool type=EfiBootServicesData size=4096"
                                  " -> EFI_SUCCESS"] + FIRMWARE[len(ENTRY) + 2:],
     EMULATOR, "where only"),
    ("TheListNotFreedInTheEmulator", FIRMWARE, without(EMULATOR, "FreePool buffer=video-table#1"),
     "does not begin"),
    ("AnotherBufferFreedInFirmware", replaced(FIRMWARE, "buffer=video-table#1", "buffer=other", 2), EMULATOR,
     "does not begin"),
    ("NoVolumeSearchedInTheEmulator", FIRMWARE,
     without(EMULATOR, "HandleProtocol handle=video-table#1"), "does not begin"),
    ("NoGetVideoTableInTheEmulator", FIRMWARE,
     [line for line in EMULATOR if "video-table" not in line], "expected GetVideoTable calls"),
    ("AProtocolOnlyInFirmware", FIRMWARE, replaced(EMULATOR, f" {LOADED_IMAGE_PATH}", ""),
     "protocols on the image-handle differ"),
    ("AProtocolOnlyInTheEmulator", FIRMWARE,
     replaced(EMULATOR, f"boot-signal-handle {SIGNAL}", f"boot-signal-handle {SIGNAL} {DEVICE_PATH}"),
     "protocols on the boot-signal-handle differ"),
    ("TheBlockProtocolIsAllowedOnTheVolumeHandleOnly",
     replaced(FIRMWARE, f"boot-signal-handle {SIGNAL}", f"boot-signal-handle {SIGNAL} {BLOCK2}"), EMULATOR,
     "protocols on the boot-signal-handle differ"),
    ("ProtocolsPerHandleFails", replaced(FIRMWARE, f"boot-signal-handle {SIGNAL}",
                                         "boot-signal-handle error EFI_INVALID_PARAMETER"),
     replaced(EMULATOR, f"boot-signal-handle {SIGNAL}", "boot-signal-handle error EFI_INVALID_PARAMETER"),
     "protocols on the boot-signal-handle differ"),
    ("AHandleOnlyInFirmware", FIRMWARE, without(EMULATOR, "DPD-PROTOCOLS volume-handle"),
     "DPD-PROTOCOLS volume-handle only from real firmware"),
    ("ADevicePathDiffers", FIRMWARE, replaced(EMULATOR, "loaded-image 01/03:EfiMemoryMappedIO ", "loaded-image "),
     "device path loaded-image differs"),
    ("AFactDiffers", FIRMWARE, replaced(EMULATOR, "port-0x66 0xFF", "port-0x66 0x0"), "fact port-0x66 differs"),
    ("AFactOnlyInTheEmulator", FIRMWARE, EMULATOR + ["DPD-FACT port-0x62 0xFF"], "fact port-0x62 differs"),
    ("ACallOutsideItsPhase", FIRMWARE,
     [f"DPD-CALL entry LocateProtocol protocol={FV2} -> EFI_NOT_FOUND"] + EMULATOR, "a call outside its phase"),
]


SMM_COMMUNICATION = "C68ED8E2-9DC6-4CBD-9D94-DB65ACC5C332"
DXE_LOCK = "60FF8964-E906-41D0-AFED-F241E974E08E"


def locks():
    first = ["DPD-PHASE lock", f"DPD-CALL lock LocateProtocol protocol={DXE_LOCK} -> EFI_SUCCESS"]
    for number, size in enumerate((72, 64), 1):
        first += [f"DPD-CALL lock LocateProtocol protocol={SMM_COMMUNICATION} -> EFI_SUCCESS",
                  f"DPD-CALL lock AllocatePool type=EfiRuntimeServicesData size={size} -> EFI_SUCCESS",
                  f"DPD-CALL lock FreePool buffer=lock#{3 * number} -> EFI_SUCCESS"]
    return first + ["DPD-PHASE lock", f"DPD-CALL lock LocateProtocol protocol={DXE_LOCK} -> EFI_SUCCESS"]


# (name, firmware lines, emulator lines, what the one problem says, or None),
# compared with the lock phases.
LOCK_CASES = [
    ("LocksAgree", FIRMWARE + locks(), EMULATOR + locks(), None),
    ("AMessageBufferOfAnotherType", replaced(FIRMWARE + locks(), "EfiRuntimeServicesData size=64",
                                             "EfiBootServicesData size=64"),
     EMULATOR + locks(), "other calls at lock 1"),
    ("TheBufferNotFreedInFirmware", without(FIRMWARE + locks(), "FreePool buffer=lock#6"), EMULATOR + locks(),
     "other calls at lock 1"),
    ("MoreCallsAtTheSecondLock", FIRMWARE + locks() + [
        f"DPD-CALL lock LocateProtocol protocol={SMM_COMMUNICATION} -> EFI_SUCCESS"], EMULATOR + locks(),
     "other calls at lock 2"),
    ("NoLockInTheEmulator", FIRMWARE + locks(), EMULATOR, "as many lock phases"),
    ("NoLockOnEitherSide", FIRMWARE, EMULATOR, "as many lock phases"),
]


class CompareWithSimulator(unittest.TestCase):
    def test_cases(self):
        for name, firmware, emulator, expected in CASES:
            with self.subTest(name):
                problems = compare.compare_with_simulator(
                    parse_records("\r\n".join(firmware)), parse_records("\n".join(emulator)))
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])

    def test_lock_cases(self):
        for name, firmware, emulator, expected in LOCK_CASES:
            with self.subTest(name):
                problems = compare.compare_with_simulator(
                    parse_records("\r\n".join(firmware)), parse_records("\n".join(emulator)),
                    lock=True)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])

    def test_locks_are_compared_only_when_asked(self):
        self.assertEqual(compare.compare_with_simulator(
            parse_records("\n".join(FIRMWARE + locks())), parse_records("\n".join(EMULATOR))), [])

    def test_the_entry_diff_names_the_guids_it_knows(self):
        problems = compare.compare_with_simulator(parse_records("\n".join(FIRMWARE)),
                                                  parse_records("\n".join(swapped(EMULATOR, 4, 5))))
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("protocol=DISPLAY_POLICY_PROTOCOL interface=entry#3", problems[0])
        self.assertIn("+InstallProtocolInterface handle=null protocol=NORMAL_BOOT_SIGNAL", problems[0])
        self.assertIn("-InstallProtocolInterface handle=null protocol=NORMAL_BOOT_SIGNAL", problems[0])
        self.assertNotIn(POLICY, problems[0])


# U-Boot's run (run_uboot.py): no volume, so GetVideoTable lists none; the
# device paths name U-Boot's disk, which the emulator does not model.

U_BOOT_VIDEO_TABLE = ["DPD-PHASE video-table",
                      f"DPD-CALL video-table LocateHandleBuffer search=ByProtocol protocol={FV2} -> EFI_NOT_FOUND"]
U_BOOT_FACTS = [
    f"DPD-PROTOCOLS image-handle {LOADED_IMAGE_PATH} {LOADED_IMAGE} {POLICY}",
    "DPD-DEVICE-PATH file-path 04/04 7F/FF",
    "DPD-DEVICE-PATH loaded-image 01/04 03/02 04/01 04/04 7F/FF",
    "DPD-FACT port-0x66 0xFF",
    f"DPD-PROTOCOLS boot-signal-handle {SIGNAL}",
]
U_BOOT = ENTRY + U_BOOT_VIDEO_TABLE + U_BOOT_FACTS
U_BOOT_EMULATOR = ENTRY + U_BOOT_VIDEO_TABLE + [
    line.replace("04/04 7F/FF", "7F/FF").replace("01/04 03/02 04/01 ", "") for line in U_BOOT_FACTS]

U_BOOT_CASES = [
    ("Agreeing", U_BOOT, U_BOOT_EMULATOR, None),
    ("AnEntryCallDiffers", U_BOOT, replaced(U_BOOT_EMULATOR, "size=48 ", "size=64 "), "entry made other calls"),
    ("NoEntryRecordedInUBoot", U_BOOT[len(ENTRY):], U_BOOT_EMULATOR, "expected one entry phase"),
    ("AVolumeSearchedInTheEmulator", U_BOOT, ENTRY + video_table(1) + U_BOOT_FACTS,
     "GetVideoTable made other calls"),
    ("AProtocolOnlyInUBoot",
     replaced(U_BOOT, f"boot-signal-handle {SIGNAL}", f"boot-signal-handle {SIGNAL} {DEVICE_PATH}"),
     U_BOOT_EMULATOR, "protocols on the boot-signal-handle differ"),
    ("AFactDiffers", U_BOOT, replaced(U_BOOT_EMULATOR, "port-0x66 0xFF", "port-0x66 0x0"), "fact port-0x66 differs"),
]


class CompareWithUBoot(unittest.TestCase):
    def test_cases(self):
        for name, firmware, emulator, expected in U_BOOT_CASES:
            with self.subTest(name):
                problems = compare.compare_with_u_boot(
                    parse_records("\r\n".join(firmware)), parse_records("\n".join(emulator)))
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])



DATA_ENTRY = "AEA6B965-DCF5-4311-B4B8-0F12464494D2"
HEADER_ENTRY = "1810AB4A-2314-4DF6-81EB-67C6EC058591"


def lockbox_check(number, command, entry, answer):
    return (f"lockbox-message-{number}", True,
            f"command {command} entry {entry} size 72 bytes as laid out, buffer memory type 6 sent at the "
            f"platform's lock, Communicate EFI_SUCCESS (0x0) answer {answer} (0x8000000000000014)")


def simulated(*messages):
    return {"summary": {"lockbox": {"messages": [
        {"command": command, "entry": entry, "answer": answer} for command, entry, answer in messages]}}}


class LockBoxAnswers(unittest.TestCase):
    """The real handler's answers in the built-in-lock way beside the emulator's."""
    REAL = [lockbox_check(1, 1, DATA_ENTRY, "EFI_ALREADY_STARTED"), lockbox_check(2, 4, DATA_ENTRY, "EFI_SUCCESS"),
            ("lockbox-message-count", True, "5 of all messages 19")]

    def test_cases(self):
        cases = [
            ("Agreeing", simulated(("save", "BOOT_SCRIPT_DATA_LOCK_BOX_GUID", "EFI_ALREADY_STARTED"),
                                   ("set-attributes", "BOOT_SCRIPT_DATA_LOCK_BOX_GUID", "EFI_SUCCESS")), False),
            ("AnotherAnswer", simulated(("save", "BOOT_SCRIPT_DATA_LOCK_BOX_GUID", "EFI_SUCCESS"),
                                        ("set-attributes", "BOOT_SCRIPT_DATA_LOCK_BOX_GUID", "EFI_SUCCESS")), True),
            ("AnotherEntry", simulated(("save", "BOOT_SCRIPT_HEADER_LOCK_BOX_GUID", "EFI_ALREADY_STARTED"),
                                       ("set-attributes", "BOOT_SCRIPT_DATA_LOCK_BOX_GUID", "EFI_SUCCESS")), True),
            ("AMessageOnlyInTheEmulator", simulated(
                ("save", "BOOT_SCRIPT_DATA_LOCK_BOX_GUID", "EFI_ALREADY_STARTED"),
                ("set-attributes", "BOOT_SCRIPT_DATA_LOCK_BOX_GUID", "EFI_SUCCESS"),
                ("save", "BOOT_SCRIPT_HEADER_LOCK_BOX_GUID", "EFI_ALREADY_STARTED")), True),
        ]
        for name, report, differs in cases:
            with self.subTest(name):
                problems = compare.compare_lockbox_answers(lockbox_answers(self.REAL),
                                                           compare.simulated_lockbox_answers(report))
                self.assertEqual(len(problems), 1 if differs else 0, problems)

    def test_a_message_not_sent_in_firmware_differs(self):
        real = [self.REAL[0], ("lockbox-message-2", False, "command 4 entry " + DATA_ENTRY + " -- not sent")]
        problems = compare.compare_lockbox_answers(lockbox_answers(real), compare.simulated_lockbox_answers(
            simulated(("save", "BOOT_SCRIPT_DATA_LOCK_BOX_GUID", "EFI_ALREADY_STARTED"),
                      ("set-attributes", "BOOT_SCRIPT_DATA_LOCK_BOX_GUID", "EFI_SUCCESS"))))
        self.assertEqual(len(problems), 1)
        self.assertIn("command None", problems[0])


SMM_LOADS = [
    "DPD-SMM-FACT records dxe",
    "DPD-SMM-FACT pcd-calls dxe:get:0x30000 dxe:set:0x30000 smm:get:0x30001 smm:set:0x30001",
    "DPD-SMM-STATE dxe CurrentScriptState record",
    "DPD-SMM-STATE smm CurrentScriptState smm-copy",
    "DPD-SMM-STATE smm SmmReadyToLockRegistration smram",
    "DPD-SMM-FACT smm-copy table 0x100 1 1 1",
    "DPD-SMM-FACT lockbox-senders dxe dxe dxe dxe dxe",
    "DPD-SMM-FACT first-at-lock dxe-notification",
]


class SmmLoads(unittest.TestCase):
    """What each load of the combined file left, in the built-in-smm way."""
    CASES = [
        ("Agreeing", SMM_LOADS, SMM_LOADS, None),
        ("RecordsInAnotherOrder", replaced(SMM_LOADS, "records dxe", "records smm dxe"),
         replaced(SMM_LOADS, "records dxe", "records dxe smm"), None),
        ("AVariableInAnotherClass", SMM_LOADS, replaced(SMM_LOADS, "Registration smram", "Registration outside"),
         "the smm load's SmmReadyToLockRegistration: real firmware smram, emulator outside"),
        ("AVariableOnlyInFirmware", SMM_LOADS + ["DPD-SMM-STATE smm SmmSystemTable smram"], SMM_LOADS,
         "SmmSystemTable: real firmware smram, emulator (not written)"),
        ("AnotherSender", SMM_LOADS, replaced(SMM_LOADS, "senders dxe dxe", "senders smm dxe"),
         "lockbox-senders: real firmware dxe dxe dxe dxe dxe, emulator smm dxe dxe dxe dxe"),
        ("TheCallsInAnotherOrder", SMM_LOADS,
         replaced(SMM_LOADS, "smm:get:0x30001 smm:set:0x30001", "smm:set:0x30001 smm:get:0x30001"), "pcd-calls"),
        ("AFactOnlyInTheEmulator", SMM_LOADS, SMM_LOADS + ["DPD-SMM-FACT boot-signals 2"],
         "boot-signals: real firmware (not written)"),
        ("AFactWrittenTwice", SMM_LOADS + ["DPD-SMM-FACT records dxe"], SMM_LOADS, "written twice"),
        ("NothingFromFirmware", [], [], "wrote no DPD-SMM lines"),
    ]

    def test_cases(self):
        for name, firmware, emulator, expected in self.CASES:
            with self.subTest(name):
                problems = compare.compare_smm_loads(parse_smm_lines("\r\n".join(firmware)),
                                                     parse_smm_lines("\n".join(emulator)))
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])


if __name__ == "__main__":
    unittest.main()
