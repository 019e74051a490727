"""How the built-in-smm way takes the module variables' RVAs from the driver
image's link map."""

import argparse
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import link_map  # noqa: E402
from harness.tools import RunError  # noqa: E402
from harness.ways import MODULE_VARIABLES  # noqa: E402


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
        symbols, stamp = link_map.map_symbols(MAP)
        self.assertEqual(symbols, {"MmioRead16": 0x1000, "CurrentScriptState": 0x3020})
        self.assertEqual(stamp, 0x6B2E21E1)

    def test_each_wanted_variable_must_be_in_the_map(self):
        with self.assertRaisesRegex(RunError, "no symbol BootServices"):
            link_map.module_variable_rvas(self.arguments())

    def test_a_map_of_another_build_is_refused(self):
        with self.assertRaisesRegex(RunError, "time stamps differ"):
            link_map.module_variable_rvas(self.arguments(stamp=0x6B2E21E2))

    def test_a_firmware_file_of_another_image_is_refused(self):
        with self.assertRaisesRegex(RunError, "does not carry"):
            link_map.module_variable_rvas(self.arguments(carried=False))

    def test_a_file_that_is_no_map_is_refused(self):
        with self.assertRaisesRegex(RunError, "not an lld-link map"):
            link_map.map_symbols("MmioRead16 0000000140001000\n")

    def test_the_variables_wanted_are_all_found(self):
        lines = [f" 0002:{index:08x}       {name}  {0x140003000 + index:016x}     x.obj"
                 for index, name in enumerate(MODULE_VARIABLES)]
        self.assertEqual(link_map.module_variable_rvas(self.arguments(MAP + "\n".join(lines) + "\n")),
                         {name: 0x3000 + index for index, name in enumerate(MODULE_VARIABLES)})


if __name__ == "__main__":
    unittest.main()
