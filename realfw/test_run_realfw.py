#!/usr/bin/env python3
"""The harness's comparison of real firmware with the emulator: which
differences fail a run and which do not. Each case changes one side of an
agreeing pair of records, as the two sides write them. Also how the
built-in way finds, in fwimage's listing, the volume that holds the DXE
core, and how the built-in-smm way takes the module variables' RVAs from the
driver image's link map."""

import argparse
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import run_realfw as harness  # noqa: E402

FV2 = harness.FV2_GUID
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
                problems = harness.compare_with_simulator(
                    harness.parse_records("\r\n".join(firmware)), harness.parse_records("\n".join(emulator)))
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])

    def test_lock_cases(self):
        for name, firmware, emulator, expected in LOCK_CASES:
            with self.subTest(name):
                problems = harness.compare_with_simulator(
                    harness.parse_records("\r\n".join(firmware)), harness.parse_records("\n".join(emulator)),
                    lock=True)
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])

    def test_locks_are_compared_only_when_asked(self):
        self.assertEqual(harness.compare_with_simulator(
            harness.parse_records("\n".join(FIRMWARE + locks())), harness.parse_records("\n".join(EMULATOR))), [])

    def test_the_entry_diff_names_the_guids_it_knows(self):
        problems = harness.compare_with_simulator(harness.parse_records("\n".join(FIRMWARE)),
                                                  harness.parse_records("\n".join(swapped(EMULATOR, 4, 5))))
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("protocol=DISPLAY_POLICY_PROTOCOL interface=entry#3", problems[0])
        self.assertIn("+InstallProtocolInterface handle=null protocol=NORMAL_BOOT_SIGNAL", problems[0])
        self.assertIn("-InstallProtocolInterface handle=null protocol=NORMAL_BOOT_SIGNAL", problems[0])
        self.assertNotIn(POLICY, problems[0])


# U-Boot's run (run_uboot.py): no volume, so GetVideoTable lists none; the
# device paths name U-Boot's disk, which the emulator does not model.
import run_uboot  # noqa: E402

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
    ("AProtocolOnlyInUBoot", replaced(U_BOOT, f"boot-signal-handle {SIGNAL}", f"boot-signal-handle {SIGNAL} {DEVICE_PATH}"),
     U_BOOT_EMULATOR, "protocols on the boot-signal-handle differ"),
    ("AFactDiffers", U_BOOT, replaced(U_BOOT_EMULATOR, "port-0x66 0xFF", "port-0x66 0x0"), "fact port-0x66 differs"),
]


class CompareWithUBoot(unittest.TestCase):
    def test_cases(self):
        for name, firmware, emulator, expected in U_BOOT_CASES:
            with self.subTest(name):
                problems = run_uboot.compare_with_u_boot(
                    harness.parse_records("\r\n".join(firmware)), harness.parse_records("\n".join(emulator)))
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])


LISTING = """\
volume 1 at 0x0: FFS2, 0x348000 bytes, 0x1D6F78 free, erase polarity 1
  file 9E21FD93-9C72-4C15-8C4B-E77F1DB2D792 FIRMWARE_VOLUME_IMAGE at 0x78, 0x17100F bytes
    section GUID_DEFINED at 0x0, 0x170FF7 bytes: EE4E5898-3914-4259-9D6E-DC7BD79403CF LZMA
      section FIRMWARE_VOLUME_IMAGE at 0x7C, 0xE0004 bytes
        volume 2: FFS2, 0xE0000 bytes, 0xBAE48 free, erase polarity 1
          file 52C05B14-0B98-496C-BC3B-04B50211D680 PEI_CORE "PeiCore" at 0xE8, 0x5E3A bytes
      section FIRMWARE_VOLUME_IMAGE at 0xE0080, 0xC00004 bytes
        volume 3: FFS2, 0xC00000 bytes, 0x6F4B08 free, erase polarity 1
          file FC510EE7-FFDC-11D4-BD41-0080C73C8881 FREEFORM at 0x78, 0x5C bytes
          file D6A2CB7F-6A18-4E2F-B43B-9920A733700A DXE_CORE "DxeCore" at 0xD8, 0x1EDFE bytes
volume 4 at 0x348000: FFS2, 0x34000 bytes, 0x30B38 free, erase polarity 1
  file DF1CCEF6-F301-4A63-9661-FC6030DCC880 SECURITY_CORE "SecMain" at 0x78, 0x2EBE bytes
"""


class DxeVolume(unittest.TestCase):
    def test_is_the_innermost_volume_above_the_dxe_core(self):
        self.assertEqual(harness.dxe_volume(LISTING), "3")

    def test_a_listing_without_a_dxe_core_is_refused(self):
        with self.assertRaises(harness.RunError):
            harness.dxe_volume(LISTING.replace("DXE_CORE", "DRIVER"))

    def test_a_name_that_says_dxe_core_is_no_dxe_core(self):
        with self.assertRaises(harness.RunError):
            harness.dxe_volume(LISTING.replace('DXE_CORE "DxeCore"', 'DRIVER "DXE_CORE"'))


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
                problems = harness.compare_lockbox_answers(harness.lockbox_answers(self.REAL),
                                                           harness.simulated_lockbox_answers(report))
                self.assertEqual(len(problems), 1 if differs else 0, problems)

    def test_a_message_not_sent_in_firmware_differs(self):
        real = [self.REAL[0], ("lockbox-message-2", False, "command 4 entry " + DATA_ENTRY + " -- not sent")]
        problems = harness.compare_lockbox_answers(harness.lockbox_answers(real), harness.simulated_lockbox_answers(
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
                problems = harness.compare_smm_loads(harness.parse_smm_lines("\r\n".join(firmware)),
                                                     harness.parse_smm_lines("\n".join(emulator)))
                if expected is None:
                    self.assertEqual(problems, [])
                else:
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn(expected, problems[0])


MAP = """\
 DisplayPolicyDxe

 Timestamp is 6b2e21e1 (Fri Dec 25 07:57:21 2026)

 Preferred load address is 0000000140000000

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:00000000       MmioRead16                 0000000140001000     Mmio.cpp.obj
 0002:00000020       CurrentScriptState         0000000140003020     DisplayPolicyDxe.efi.lto.obj
"""


def pe_image(stamp):
    """The first bytes of a PE image with that COFF time stamp."""
    head = bytearray(0x80)
    head[0:2] = b"MZ"
    head[0x3C:0x40] = (0x40).to_bytes(4, "little")
    head[0x40:0x44] = b"PE\0\0"
    head[0x48:0x4C] = stamp.to_bytes(4, "little")
    return bytes(head)


class LinkMap(unittest.TestCase):
    """The module variables' RVAs come only from the map of the image loaded."""
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def arguments(self, map_text=MAP, stamp=0x6B2E21E1, carried=True):
        paths = {name: os.path.join(self.folder, name) for name in ("driver.map", "driver.efi", "driver.ffs")}
        with open(paths["driver.map"], "w") as out:
            out.write(map_text)
        with open(paths["driver.efi"], "wb") as out:
            out.write(pe_image(stamp))
        with open(paths["driver.ffs"], "wb") as out:
            out.write(b"\x5A" * 24 + (pe_image(stamp) if carried else pe_image(stamp + 1)))
        return argparse.Namespace(driver_map=paths["driver.map"], driver=paths["driver.efi"],
                                  driver_ffs=paths["driver.ffs"])

    def test_the_rvas_are_the_addresses_less_the_load_address(self):
        symbols, stamp = harness.map_symbols(MAP)
        self.assertEqual(symbols, {"MmioRead16": 0x1000, "CurrentScriptState": 0x3020})
        self.assertEqual(stamp, 0x6B2E21E1)

    def test_each_wanted_variable_must_be_in_the_map(self):
        with self.assertRaisesRegex(harness.RunError, "no symbol BootServices"):
            harness.module_variable_rvas(self.arguments())

    def test_a_map_of_another_build_is_refused(self):
        with self.assertRaisesRegex(harness.RunError, "time stamps differ"):
            harness.module_variable_rvas(self.arguments(stamp=0x6B2E21E2))

    def test_a_firmware_file_of_another_image_is_refused(self):
        with self.assertRaisesRegex(harness.RunError, "does not carry"):
            harness.module_variable_rvas(self.arguments(carried=False))

    def test_a_file_that_is_no_map_is_refused(self):
        with self.assertRaisesRegex(harness.RunError, "not an lld-link map"):
            harness.map_symbols("MmioRead16 0000000140001000\n")

    def test_the_variables_wanted_are_all_found(self):
        lines = [f" 0002:{index:08x}       {name}  {0x140003000 + index:016x}     x.obj"
                 for index, name in enumerate(harness.MODULE_VARIABLES)]
        self.assertEqual(harness.module_variable_rvas(self.arguments(MAP + "\n".join(lines) + "\n")),
                         {name: 0x3000 + index for index, name in enumerate(harness.MODULE_VARIABLES)})


if __name__ == "__main__":
    unittest.main()
