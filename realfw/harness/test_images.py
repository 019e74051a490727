"""How the built-in ways find, in fwimage's listing, the volume that holds
the DXE core."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
from harness import images  # noqa: E402
from harness.tools import RunError  # noqa: E402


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
        self.assertEqual(images.dxe_volume(LISTING), "3")

    def test_a_listing_without_a_dxe_core_is_refused(self):
        with self.assertRaises(RunError):
            images.dxe_volume(LISTING.replace("DXE_CORE", "DRIVER"))

    def test_a_name_that_says_dxe_core_is_no_dxe_core(self):
        with self.assertRaises(RunError):
            images.dxe_volume(LISTING.replace('DXE_CORE "DxeCore"', 'DRIVER "DXE_CORE"'))


if __name__ == "__main__":
    unittest.main()
