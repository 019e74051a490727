"""The driver image's link map: where its module variables lie, for the SMM
state probe. The build appends the image's SHA-256 to the map
(cmake/TieLinkMap.cmake); a map is taken only for the bytes it names, since
a reproducible build gives every link the same PE time stamp."""

import hashlib
import os
import re

from harness.tools import RunError
from harness.ways import MODULE_VARIABLES

MAP_LOAD_ADDRESS = re.compile(r"^\s*Preferred load address is ([0-9a-fA-F]+)", re.MULTILINE)
MAP_SYMBOL = re.compile(r"^\s*[0-9a-fA-F]{4}:[0-9a-fA-F]{8}\s+(\S+)\s+([0-9a-fA-F]{16})\s", re.MULTILINE)
MAP_DIGEST = re.compile(r"^\s*Image SHA-256 is (\S*)\s*$", re.MULTILINE)


def map_symbols(text):
    """{name: RVA} of an lld-link map file's publics, with the SHA-256 its
    last digest line names (None without one): (symbols, digest). Raises
    RunError for a file that is no such map."""
    base = MAP_LOAD_ADDRESS.search(text)
    if not base:
        raise RunError("the link map has no load address line: not an lld-link map")
    load_address = int(base.group(1), 16)
    digests = MAP_DIGEST.findall(text)
    return {name: int(address, 16) - load_address for name, address in MAP_SYMBOL.findall(text)}, (
        digests[-1] if digests else None)


def module_variable_rvas(args):
    """{name: RVA} of MODULE_VARIABLES in the driver image's link map, after
    checking that the map is that of the image's bytes and that the firmware
    file carries that image."""
    if not args.driver_map or not os.path.isfile(args.driver_map):
        raise RunError(f"the driver's link map is not at {args.driver_map!r}: build the FirmwareImages target")
    with open(args.driver_map, encoding="latin-1") as stream:
        symbols, digest = map_symbols(stream.read())
    with open(args.driver, "rb") as stream:
        image = stream.read()
    with open(args.driver_ffs, "rb") as stream:
        ffs = stream.read()
    if digest is None:
        raise RunError(f"the link map {args.driver_map} has no line \"Image SHA-256 is ...\" that ties it to "
                       f"{args.driver}")
    actual = hashlib.sha256(image).hexdigest()
    if digest != actual:
        raise RunError(f"the link map {args.driver_map} is that of other bytes than {args.driver}: it names "
                       f"SHA-256 {digest}, the image has {actual}")
    if image not in ffs:
        raise RunError(f"{args.driver_ffs} does not carry {args.driver}: the link map would not describe it")
    missing = [name for name in MODULE_VARIABLES if name not in symbols]
    if missing:
        raise RunError(f"the link map {args.driver_map} has no symbol {', '.join(missing)}")
    return {name: symbols[name] for name in MODULE_VARIABLES}
