#!/usr/bin/env python3
"""dpd-sim booting what a board flashes: Debian's OVMF image with the driver
and both video tables inserted by fwimage into its DXE volume, which lies in
an LZMA section inside the main volume.

- OvmfImage: the tables are found in that volume, the strap choosing A or
  B; the image comes from the driver's own file; OVMF's image without them
  boots with every volume published and no table; bytes after the image
  are warned of.

Run by CTest with the paths of the tools (see CMakeLists.txt).
"""
import argparse
import hashlib
import json
import os
import re
import struct
import subprocess
import sys
import tempfile
import unittest

PATHS = None

DRIVER_FILE = "83119911-FE2D-49EB-82BB-92B6A6F13A83"
TABLES = {"A": "B7C66F25-C564-49CC-2189-487423D54566", "B": "226845F2-48D4-4E1F-558D-004A53412FC9"}


def run(*command):
    return subprocess.run([str(part) for part in command], capture_output=True, encoding="utf-8", errors="replace",
                          timeout=600)


def report(*arguments):
    result = run(PATHS.sim, *arguments, "--json")
    if result.returncode != 0:
        raise AssertionError(f"dpd-sim {' '.join(map(str, arguments))} ended with {result.returncode}:\n{result.stderr}")
    return json.loads(result.stdout)


def dxe_volume(listing):
    """The number of the volume that holds the DXE core."""
    volume = None
    for line in listing.splitlines():
        match = re.match(r"\s*volume (\d+)", line)
        if match:
            volume = match.group(1)
        elif " DXE_CORE" in line:
            return volume
    raise AssertionError("no volume holds a DXE_CORE file:\n" + listing)


class OvmfImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        folder = cls.scratch.name
        # The simulator boots its own host image whatever the file holds: a
        # PE header is all the firmware file needs.
        image = os.path.join(folder, "driver.efi")
        with open(image, "wb") as out:
            out.write(b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + bytes(0x100))
        cls.ffs = os.path.join(folder, "driver.ffs")
        made = run(PATHS.fwimage, "ffs", "--output", cls.ffs, "--name", DRIVER_FILE, "--type", "DRIVER", "--depex",
                   "TRUE", "--pe32", image, "--ui", "DisplayPolicyDxe")
        assert made.returncode == 0, made.stderr
        listing = run(PATHS.fwimage, "list", PATHS.ovmf)
        assert listing.returncode == 0, listing.stderr
        cls.volume = int(dxe_volume(listing.stdout))
        cls.tables = {letter: os.path.join(PATHS.boards, "tables", f"video-table-{letter.lower()}.bin")
                      for letter in TABLES}
        cls.board = os.path.join(folder, "board.fd")
        inserted = run(PATHS.fwimage, "insert", PATHS.ovmf, "--volume", cls.volume, "--ffs", cls.ffs,
                       *[f"--raw={TABLES[letter]}={cls.tables[letter]}" for letter in TABLES],
                       "--lzma-preset", "0", "--output", cls.board)
        assert inserted.returncode == 0, inserted.stderr

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    def test_the_tables_are_found_in_the_compressed_dxe_volume(self):
        for board, letter in (("default", "A"), ("strap-high", "B")):
            with self.subTest(board=board):
                document = report(board, "--fv", self.board)
                self.assertEqual(document["verdict"]["exit_status"], 0)
                self.assertEqual(document["board"]["warnings"], [])
                labels = [volume["label"] for volume in document["board"]["volumes"]]
                self.assertGreaterEqual(len(labels), 4, "every volume of the image is published")
                self.assertTrue(labels[self.volume - 1].endswith(f"board.fd volume {self.volume} in volume 1"),
                                labels)
                call = document["summary"]["video_table"]["calls"][0]
                with open(self.tables[letter], "rb") as table:
                    expected = hashlib.sha256(table.read()).hexdigest()
                self.assertEqual((call["status"], call["file"], call["volume"], call["sha256"]),
                                 ("EFI_SUCCESS", letter, self.volume, expected))
                load = next(phase for phase in document["phases"] if phase["kind"] == "load")
                self.assertIn(f"from DXE driver file {DRIVER_FILE} of volume {self.volume}", load["outcome"])

    def test_ovmfs_own_image_has_no_table(self):
        document = report("--fv", PATHS.ovmf)
        self.assertEqual(document["board"]["warnings"], [])
        self.assertEqual(len(document["board"]["volumes"]), 4)
        call = document["summary"]["video_table"]["calls"][0]
        self.assertEqual((call["status"], call["volumes_tried"]), ("EFI_NOT_FOUND", 4))

    def test_bytes_after_the_image_are_warned_of(self):
        junk = os.path.join(self.scratch.name, "junk.fd")
        with open(self.board, "rb") as source, open(junk, "wb") as out:
            size = out.write(source.read())
            out.write(b"not a volume" * 10)
        document = report("--fv", junk)
        self.assertEqual(document["board"]["warnings"],
                         [f"{junk}: 120 bytes at 0x{size:X} belong to no volume (not erased: junk, or a volume this "
                          "reader does not recognise)"])
        text = run(PATHS.sim, "--fv", junk, "--quiet")
        self.assertEqual(text.returncode, 0, text.stderr)
        # Beside the verdict and the findings, before the summary.
        head = text.stdout.split("\n\n", 1)[0]
        self.assertIn("\nWarnings     " + document["board"]["warnings"][0], " ".join(head.split("\n               ")))


def main():
    global PATHS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="dpd-sim")
    parser.add_argument("--fwimage", required=True, help="fwimage")
    parser.add_argument("--boards", required=True, help="the boards folder")
    parser.add_argument("--ovmf", required=True, help="OVMF's code image (Debian's ovmf package)")
    PATHS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
