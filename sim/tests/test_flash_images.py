#!/usr/bin/env python3
"""dpd-sim booting what a board flashes: Debian's OVMF image with the driver
and both video tables inserted by fwimage into its DXE volume, which lies in
an LZMA section inside the main volume.

- OvmfImage: the tables are found in that volume, the strap choosing A or
  B; the image comes from the driver's own file; OVMF's image without them
  boots with every volume published and no table; bytes after the image
  are warned of.
- FlashedDriver: the driver file the image holds is what runs, natively,
  named by its SHA-256: the firmware image boots as the host image does,
  and one whose entry spins, faults or returns without its work is judged
  as that driver; the host image runs where no volume holds the file, or
  when asked for, and the report says which ran and why.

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


def sha256(path):
    with open(path, "rb") as file:
        return hashlib.sha256(file.read()).hexdigest()


def flash(folder, name, image, volume, tables):
    """OVMF's image with a driver file of the image and the tables inserted into its DXE volume."""
    ffs = os.path.join(folder, name + ".ffs")
    made = run(PATHS.fwimage, "ffs", "--output", ffs, "--name", DRIVER_FILE, "--type", "DRIVER", "--depex",
               "TRUE", "--pe32", image, "--ui", "DisplayPolicyDxe")
    assert made.returncode == 0, made.stderr
    board = os.path.join(folder, name + ".fd")
    inserted = run(PATHS.fwimage, "insert", PATHS.ovmf, "--volume", volume, "--ffs", ffs,
                   *[f"--raw={TABLES[letter]}={tables[letter]}" for letter in TABLES],
                   "--lzma-preset", "0", "--output", board)
    assert inserted.returncode == 0, inserted.stderr
    return board


def with_entry(source, target, code):
    """The PE32+ image with the first bytes of its entry point replaced by code."""
    with open(source, "rb") as file:
        image = bytearray(file.read())
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H", image, pe + 6)[0], struct.unpack_from("<H", image, pe + 20)[0]
    entry = struct.unpack_from("<I", image, pe + 24 + 16)[0]
    table = pe + 24 + optional_size
    for index in range(sections):
        size, address, raw_size, raw = struct.unpack_from("<IIII", image, table + 40 * index + 8)
        if address <= entry < address + max(size, raw_size):
            at = raw + entry - address
            image[at:at + len(code)] = code
            with open(target, "wb") as out:
                out.write(image)
            return target
    raise AssertionError("no section holds the entry point")


def ovmf_dxe_volume_and_tables():
    """OVMF's DXE volume by its number in fwimage list, and the example video tables by letter."""
    listing = run(PATHS.fwimage, "list", PATHS.ovmf)
    assert listing.returncode == 0, listing.stderr
    tables = {letter: os.path.join(PATHS.boards, "tables", f"video-table-{letter.lower()}.bin") for letter in TABLES}
    return int(dxe_volume(listing.stdout)), tables


class OvmfImage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        folder = cls.scratch.name
        cls.volume, cls.tables = ovmf_dxe_volume_and_tables()
        cls.board = flash(folder, "board", PATHS.native_image, cls.volume, cls.tables)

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


class FlashedDriver(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.TemporaryDirectory()
        folder = cls.scratch.name
        cls.volume, tables = ovmf_dxe_volume_and_tables()
        cls.images = {
            "as built": PATHS.native_image,
            # jmp $: its entry never returns.
            "spins": with_entry(PATHS.native_image, os.path.join(folder, "spins.efi"), b"\xEB\xFE"),
            # xor eax, eax; mov [rax], al; ret: a store through NULL.
            "faults": with_entry(PATHS.native_image, os.path.join(folder, "faults.efi"), b"\x31\xC0\x88\x00\xC3"),
            # xor eax, eax; ret: EFI_SUCCESS, and nothing done.
            "does nothing": with_entry(PATHS.native_image, os.path.join(folder, "nothing.efi"), b"\x31\xC0\xC3"),
        }
        cls.flashes = {name: flash(folder, name.replace(" ", "-"), image, cls.volume, tables)
                       for name, image in cls.images.items()}

    @classmethod
    def tearDownClass(cls):
        cls.scratch.cleanup()

    # Only the spinning driver needs a short limit; it still covers the set-up of a
    # sanitizer build on a busy machine, which the limit also times.
    def boot(self, *arguments, time_limit="120"):
        result = run(PATHS.sim, *arguments, "--json", "--time-limit", time_limit)
        self.assertIn(result.returncode, (0, 1), result.stderr)
        return json.loads(result.stdout), result.returncode

    def assert_flashed(self, document, name):
        image = document["image"]
        self.assertEqual((image["kind"], image["source"], image["sha256"]), ("native", "volume", sha256(self.images[name])))
        self.assertIn(f"driver file {DRIVER_FILE} of volume {self.volume} ", image["why"])

    def test_the_firmware_image_the_volume_holds_runs_and_boots_as_the_host_image_does(self):
        flashed, status = self.boot("--fv", self.flashes["as built"])
        host, host_status = self.boot("--fv", self.flashes["as built"], "--host-image")
        self.assertEqual((status, host_status), (0, 0))
        self.assert_flashed(flashed, "as built")
        self.assertEqual((host["image"]["kind"], host["image"]["source"]), ("host", "asked"))
        self.assertIn("--host-image", host["image"]["why"])
        for item in ("entry", "record", "signal", "tsc", "boot_script", "lockbox"):
            self.assertEqual(flashed["summary"][item]["lines"], host["summary"][item]["lines"], item)
        # Without a link map the chip the driver took is not read from its variables; the table is the same.
        self.assertEqual(flashed["summary"]["video_table"]["calls"], host["summary"]["video_table"]["calls"])
        text = run(PATHS.sim, "--fv", self.flashes["as built"], "--quiet")
        self.assertEqual(text.returncode, 0, text.stderr)
        self.assertIn("firmware image, run natively", text.stdout)
        self.assertIn(f"why this one: the driver file {DRIVER_FILE}", " ".join(text.stdout.split()))

    def test_a_driver_file_that_misbehaves_is_judged_as_that_driver(self):
        spun, status = self.boot("--fv", self.flashes["spins"], time_limit="15")
        self.assertEqual(status, 1)
        self.assert_flashed(spun, "spins")
        self.assertEqual(spun["verdict"]["crashed"]["phase"], "entry:1")
        self.assertIn("hung: no end within 15 s", spun["verdict"]["line"])
        for name in ("faults", "does nothing"):
            with self.subTest(image=name):
                document, status = self.boot("--fv", self.flashes[name])
                self.assertEqual(status, 1)
                self.assert_flashed(document, name)
                self.assertGreater(document["verdict"]["driver_defects"], 0)
                # Neither left the graphics output driver a record.
                self.assertIn("no DISPLAY_POLICY_PROTOCOL installed", document["summary"]["record"]["lines"][0])
                # The same board on the host image is no defect: the flashed file is what was judged.
                host, host_status = self.boot("--fv", self.flashes[name], "--host-image")
                self.assertEqual(host_status, 0, host["verdict"])

    def test_an_image_asked_for_runs_in_place_of_the_volumes(self):
        document, status = self.boot("--fv", self.flashes["spins"], "--image", PATHS.native_image)
        self.assertEqual(status, 0)
        self.assertEqual((document["image"]["source"], document["image"]["sha256"]),
                         ("asked", sha256(PATHS.native_image)))
        self.assertIn("--image", document["image"]["why"])

    def test_without_the_driver_file_the_host_image_runs_and_says_why(self):
        document, status = self.boot("--fv", PATHS.ovmf)
        self.assertEqual(status, 0)
        self.assertEqual((document["image"]["kind"], document["image"]["source"]), ("host", "host"))
        self.assertIn(f"no volume holds the driver's file {DRIVER_FILE}", document["image"]["why"])

    def test_a_driver_file_without_a_loadable_image_is_refused(self):
        folder = self.scratch.name
        headers = os.path.join(folder, "headers.efi")
        with open(headers, "wb") as out:
            out.write(b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + bytes(0x100))
        board = flash(folder, "headers", headers, self.volume,
                      {letter: os.path.join(PATHS.boards, "tables", f"video-table-{letter.lower()}.bin")
                       for letter in TABLES})
        result = run(PATHS.sim, "--fv", board)
        self.assertEqual(result.returncode, 2, result.stderr)
        self.assertIn(f"driver file {DRIVER_FILE} of volume {self.volume} ", result.stderr)
        self.assertIn(": its PE32 section is not an image the DXE core loads: machine 0x0000", result.stderr)
        self.assertEqual(result.stdout, "")


def main():
    global PATHS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--sim", required=True, help="dpd-sim")
    parser.add_argument("--fwimage", required=True, help="fwimage")
    parser.add_argument("--boards", required=True, help="the boards folder")
    parser.add_argument("--ovmf", required=True, help="OVMF's code image (Debian's ovmf package)")
    parser.add_argument("--native-image", required=True, help="the firmware image, DisplayPolicyDxe.efi")
    PATHS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
