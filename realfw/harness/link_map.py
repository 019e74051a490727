"""The driver image's link map: where its module variables lie, for the SMM
state probe."""

import os
import re

from harness.tools import RunError
from harness.ways import MODULE_VARIABLES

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
