"""The comparison with the emulator: dpd-sim runs the same platform, and what
each side wrote must agree as the functions here say. Each returns a list of
problems, empty when the two agree."""

import difflib
import json
import os
import shutil
import subprocess

from harness.serial_protocol import parse_records, parse_smm_lines

FV2_GUID = "220E73B6-6BDB-4413-8405-B974B108619A"

# GUIDs named in the comparison's messages.
GUID_NAMES = {
    "EC2E931B-3281-48A5-8107-DF8A8BED3C5D": "DISPLAY_POLICY_PROTOCOL",
    "F831FC3E-9A5C-45BC-9A52-8A1F2C101C64": "NORMAL_BOOT_SIGNAL",
    "8691BB99-4BFA-4BEB-8107-A8145B3906A0": "RECOVERY_BOOT_SIGNAL",
    FV2_GUID: "FIRMWARE_VOLUME2",
    "8F644FA9-E850-4DB1-9CE2-0B44698E8DA4": "FIRMWARE_VOLUME_BLOCK2",
    "5B1B31A1-9562-11D2-8E3F-00A0C969723B": "LOADED_IMAGE",
    "BC62157E-3E33-4FEC-9920-2D3B36D750DF": "LOADED_IMAGE_DEVICE_PATH",
    "09576E91-6D3F-11D2-8E39-00A0C969723B": "DEVICE_PATH",
    "DBA6A7E3-BB57-4BE7-8AF8-D578DB7E5687": "TSC_FREQUENCY_TABLE",
    "7739F24C-93D7-11D4-9A3A-0090273FC14D": "HOB_LIST",
}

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

# The LockBox messages in dpd-sim's report, as the check lines name them.
LOCKBOX_COMMANDS = {"save": 1, "set-attributes": 4}
LOCKBOX_ENTRIES = {
    "BOOT_SCRIPT_DATA_LOCK_BOX_GUID": "AEA6B965-DCF5-4311-B4B8-0F12464494D2",
    "BOOT_SCRIPT_CONTENT_LOCK_BOX_GUID": "B5AF1D7A-B8CF-4EB3-8925-A820E16B687D",
    "BOOT_SCRIPT_HEADER_LOCK_BOX_GUID": "1810AB4A-2314-4DF6-81EB-67C6EC058591",
}

# SMM facts whose values are a set: the firmware lists handles in an order of
# its own.
SMM_UNORDERED_FACTS = {"records"}


def readable(text):
    """Text with the GUIDs we know by name replaced by their names."""
    for guid, name in GUID_NAMES.items():
        text = text.replace(guid, name)
    return text


def call_diff(firmware, simulator):
    lines = difflib.unified_diff([readable(c) for c in firmware], [readable(c) for c in simulator],
                                 "real firmware", "emulator", lineterm="", n=max(len(firmware), len(simulator)))
    return "\n".join("      " + line for line in lines)


def phases(records, name):
    """The calls of each phase of that name, in order."""
    return [calls for phase, calls in records["phases"] if phase == name]


def record_problems(firmware, simulator):
    """What each side's lines broke of their own form."""
    return [f"real firmware: {p}" for p in firmware["problems"]] + [
        f"emulator: {p}" for p in simulator["problems"]]


def compare_one_phase(firmware, simulator, phase, what, side):
    """One phase of the name on each side, with the same calls in the same
    order; side names the firmware in the messages."""
    calls = (phases(firmware, phase), phases(simulator, phase))
    if len(calls[0]) != 1 or len(calls[1]) != 1:
        return [f"expected one {phase} phase on each side, found {len(calls[0])} in {side} and "
                f"{len(calls[1])} in the emulator"]
    if calls[0][0] != calls[1][0]:
        return [f"{what} made other calls in {side} than in the emulator:\n" + call_diff(calls[0][0], calls[1][0])]
    return []


def compare_values(firmware, simulator, key, label, side):
    """The same device paths or facts on each side, by name."""
    problems = []
    for what in sorted(set(firmware[key]) | set(simulator[key])):
        real = firmware[key].get(what)
        emulated = simulator[key].get(what)
        if real != emulated:
            problems.append(f"the {label} {what} differs: {side} {readable(str(real))}, "
                            f"emulator {readable(str(emulated))}")
    return problems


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
    """The differences between what real firmware and the emulator did: the
    entry's calls must be the same calls in the same order; each
    GetVideoTable call must have the expected shape on both sides; with
    lock, the driver's calls at each of the platform's locks must be the
    same calls in the same order; the protocols on each handle must be the
    same but for ALLOWED_FIRMWARE_ONLY_PROTOCOLS; device paths and facts
    must be equal."""
    problems = record_problems(firmware, simulator)
    problems += compare_one_phase(firmware, simulator, "entry", "the driver's entry", "real firmware")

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

    problems += compare_values(firmware, simulator, "device_paths", "device path", "real firmware")
    problems += compare_values(firmware, simulator, "facts", "fact", "real firmware")
    return problems


def compare_with_u_boot(firmware, simulator):
    """U-Boot's run beside the emulator's board u-boot: the driver's calls in
    its entry and in its GetVideoTable call the same, in the same order (no
    volume on either side); the protocols on the image handle and the boot
    signal's handle the same, but for those ALLOWED_FIRMWARE_ONLY_PROTOCOLS
    allows; the facts the same. The device paths are not compared: they name
    the disk U-Boot read the file from, which the emulator does not model."""
    problems = record_problems(firmware, simulator)
    for phase, what in (("entry", "the driver's entry"), ("video-table", "GetVideoTable")):
        problems += compare_one_phase(firmware, simulator, phase, what, "U-Boot")
    for what in ("image-handle", "boot-signal-handle"):
        real = firmware["protocols"].get(what)
        emulated = simulator["protocols"].get(what)
        if real is None or emulated is None or len(real) != len(emulated):
            problems.append(f"DPD-PROTOCOLS {what}: U-Boot {real}, emulator {emulated}")
            continue
        for real_set, emulated_set in zip(real, emulated):
            allowed = {guid for handle, guid in ALLOWED_FIRMWARE_ONLY_PROTOCOLS if handle == what}
            if set(real_set) - allowed != set(emulated_set) - allowed:
                problems.append(f"the protocols on the {what} differ: U-Boot {readable(' '.join(real_set))}, "
                                f"emulator {readable(' '.join(emulated_set))}")
    problems += compare_values(firmware, simulator, "facts", "fact", "U-Boot")
    return problems


def simulated_lockbox_answers(report):
    """[(command, entry GUID, answer), ...] of a dpd-sim --json report's
    LockBox messages, as serial_protocol.lockbox_answers gives the real
    handler's."""
    return [(LOCKBOX_COMMANDS.get(m["command"]), LOCKBOX_ENTRIES.get(m["entry"], m["entry"]), m["answer"])
            for m in report["summary"]["lockbox"]["messages"]]


def compare_lockbox_answers(real, emulated):
    """The same messages, each answered the same."""
    if real == emulated:
        return []

    def show(answers):
        return "\n".join(f"      command {c} entry {readable(str(e))}: {a}" for c, e, a in answers) or "      (none)"
    return [f"the real handler answered otherwise than the emulator's:\n    real firmware\n{show(real)}\n"
            f"    emulator\n{show(emulated)}"]


def compare_smm_loads(firmware, simulator):
    """Every variable of each load in the same class, every fact the same."""
    problems = record_problems(firmware, simulator)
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


def run_simulator(simulator, work_dir, arguments):
    """The emulator's DPD-PHASE/CALL/... records of dpd-sim --calls with
    arguments, and its problems."""
    result, problems = simulate(simulator, work_dir, arguments + ["--calls"], "simulator.txt")
    return (None if result is None else parse_records(result.stdout)), problems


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


def compare_signed_image_in_simulator(simulator, signed, unsigned, work_dir):
    """dpd-sim boots the signed image as it boots the unsigned one, its
    certificate table passed over; the reports differ only in the image's
    path, size and SHA-256."""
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
