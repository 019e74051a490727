"""How the built-in-smm way takes the module variables' RVAs from the driver
image's link map: only from the map of the bytes the firmware loads."""

import argparse
import hashlib
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import link_map  # noqa: E402
from harness.tools import RunError  # noqa: E402
from harness.ways import MODULE_VARIABLES  # noqa: E402

# A reproducible build's map: every link has the same time stamp.
MAP = """\
 DisplayPolicyDxe

 Timestamp is 00000000 (Thu Jan  1 00:00:00 1970)

 Preferred load address is 0000000140000000

  Address         Publics by Value              Rva+Base               Lib:Object

 0001:00000000       MmioRead16                 0000000140001000     Mmio.cpp.obj
 0002:00000020       CurrentScriptState         0000000140003020     DisplayPolicyDxe.efi.lto.obj
"""


def pe_image(body):
    """The first bytes of a PE image with a zero COFF time stamp, then body."""
    head = bytearray(0x80)
    head[0:2] = b"MZ"
    head[0x3C:0x40] = (0x40).to_bytes(4, "little")
    head[0x40:0x44] = b"PE\0\0"
    return bytes(head) + body


IMAGE = pe_image(b"\x01\x02")
# Another link of other sources: the same time stamp, other bytes.
OTHER_IMAGE = pe_image(b"\x01\x03")


def tied(map_text, image):
    """The map with the digest line the build appends."""
    return map_text + f"\n Image SHA-256 is {hashlib.sha256(image).hexdigest()}\n"


class LinkMap(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.folder)

    def arguments(self, map_text=None, image=IMAGE, carried=IMAGE):
        paths = {name: os.path.join(self.folder, name) for name in ("driver.map", "driver.efi", "driver.ffs")}
        with open(paths["driver.map"], "w") as out:
            out.write(tied(MAP, IMAGE) if map_text is None else map_text)
        with open(paths["driver.efi"], "wb") as out:
            out.write(image)
        with open(paths["driver.ffs"], "wb") as out:
            out.write(b"\x5A" * 24 + carried)
        return argparse.Namespace(driver_map=paths["driver.map"], driver=paths["driver.efi"],
                                  driver_ffs=paths["driver.ffs"])

    def test_the_rvas_are_the_addresses_less_the_load_address(self):
        symbols, digest = link_map.map_symbols(tied(MAP, IMAGE))
        self.assertEqual(symbols, {"MmioRead16": 0x1000, "CurrentScriptState": 0x3020})
        self.assertEqual(digest, hashlib.sha256(IMAGE).hexdigest())

    def test_each_wanted_variable_must_be_in_the_map(self):
        with self.assertRaisesRegex(RunError, "no symbol BootServices"):
            link_map.module_variable_rvas(self.arguments())

    def test_a_map_of_another_image_is_refused(self):
        arguments = self.arguments(image=OTHER_IMAGE, carried=OTHER_IMAGE)
        with self.assertRaises(RunError) as refused:
            link_map.module_variable_rvas(arguments)
        message = str(refused.exception)
        self.assertIn(f"the link map {arguments.driver_map} is that of other bytes than {arguments.driver}", message)
        self.assertIn(hashlib.sha256(OTHER_IMAGE).hexdigest(), message)

    def test_a_map_without_its_digest_is_refused(self):
        arguments = self.arguments(map_text=MAP)
        with self.assertRaises(RunError) as refused:
            link_map.module_variable_rvas(arguments)
        self.assertIn(f"the link map {arguments.driver_map} has no line", str(refused.exception))
        self.assertIn(arguments.driver, str(refused.exception))

    def test_a_firmware_file_of_another_image_is_refused(self):
        with self.assertRaisesRegex(RunError, "does not carry"):
            link_map.module_variable_rvas(self.arguments(carried=OTHER_IMAGE))

    def test_a_file_that_is_no_map_is_refused(self):
        with self.assertRaisesRegex(RunError, "not an lld-link map"):
            link_map.map_symbols("MmioRead16 0000000140001000\n")

    def test_the_variables_wanted_are_all_found(self):
        lines = [f" 0002:{index:08x}       {name}  {0x140003000 + index:016x}     x.obj"
                 for index, name in enumerate(MODULE_VARIABLES)]
        self.assertEqual(link_map.module_variable_rvas(self.arguments(tied(MAP + "\n".join(lines) + "\n", IMAGE))),
                         {name: 0x3000 + index for index, name in enumerate(MODULE_VARIABLES)})


if __name__ == "__main__":
    unittest.main()
