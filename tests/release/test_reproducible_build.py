#!/usr/bin/env python3
"""The release rebuilds byte for byte.

The sources are copied to a folder of another name and length, and their
firmware build is configured (the firmware preset), built and installed
there, without a compiler launcher; the release tree that comes out, and every .efi the build makes,
must be byte-identical to those of the build under test. Neither build's
source or build folder may appear in any of those files. The PE time stamp
is SOURCE_DATE_EPOCH as the build was configured with it (0 without it):
relinked with another value the driver's image differs in those four bytes
alone, and a value that is no number of seconds stops the configuration.

  test_reproducible_build.py --source SOURCE_DIR --build BUILD_DIR

BUILD_DIR is the host build; its firmware sub-build is BUILD_DIR/firmware.
"""
import argparse
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

PATHS = None
# Another value than any default, inside the 32 bits of the COFF header.
OTHER_EPOCH = 1700000000
# Every image the firmware build makes lies at the top of its folder.
def images_of(build):
    return sorted(name for name in os.listdir(build) if name.endswith(".efi"))


def build_environment(**extra):
    """The environment of a clean build: no compiler launcher (a cache could
    hand one build's objects to the other), no SOURCE_DATE_EPOCH unless given."""
    environment = {k: v for k, v in os.environ.items()
                   if k not in ("CMAKE_CXX_COMPILER_LAUNCHER", "CMAKE_C_COMPILER_LAUNCHER", "SOURCE_DATE_EPOCH")}
    environment.update({k: str(v) for k, v in extra.items()})
    return environment


def run(command, **options):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True, **options)
    if result.returncode != 0:
        raise AssertionError(f"{' '.join(command)} ended with status {result.returncode}:\n"
                             f"{result.stdout[-3000:]}\n{result.stderr[-3000:]}")
    return result


def source_files(source):
    """The sources as a clone has them (and files not yet committed), relative paths."""
    if os.path.isdir(os.path.join(source, ".git")) or os.path.isfile(os.path.join(source, ".git")):
        listed = run(["git", "-C", source, "ls-files", "-z", "--cached", "--others", "--exclude-standard"]).stdout
        return [p for p in listed.split("\0") if p and os.path.isfile(os.path.join(source, p))]
    files = []
    for folder, folders, names in os.walk(source):
        folders[:] = [f for f in folders if not (folder == source and f == "build")]
        files += [os.path.relpath(os.path.join(folder, n), source) for n in names]
    return files


def cached_epoch(build):
    with open(os.path.join(build, "CMakeCache.txt")) as cache:
        match = re.search(r"^DPD_SOURCE_DATE_EPOCH(?::\w+)?=(\d+)$", cache.read(), re.M)
    return int(match.group(1)) if match else None


def pe_time_stamp(data):
    offset = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[offset:offset + 4] == b"PE\0\0"
    return offset + 8, struct.unpack_from("<I", data, offset + 8)[0]


def tree(folder):
    """{relative path: bytes} of every file under folder."""
    files = {}
    for parent, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(parent, name)
            with open(path, "rb") as stream:
                files[os.path.relpath(path, folder)] = stream.read()
    return files


def first_difference(a, b):
    for index, (x, y) in enumerate(zip(a, b)):
        if x != y:
            return f"first differs at offset 0x{index:X}"
    return f"sizes {len(a)} and {len(b)}"


def path_forms(path):
    """A folder's path as a file could hold it: 8-bit and UCS-2."""
    return [path.encode(), path.encode("utf-16-le")]


class ReproducibleRelease(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="dpd-rebuild-")
        cls.first_build = os.path.join(PATHS.build, "firmware")
        cls.epoch = cached_epoch(cls.first_build)
        cls.source = os.path.join(cls.scratch, "a-folder-of-another-name", "DisplayPolicyDxe-sources")
        for relative in source_files(PATHS.source):
            target = os.path.join(cls.source, relative)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(PATHS.source, relative), target)
        cls.second_build = os.path.join(cls.scratch, "rebuilt", "firmware")
        # The firmware preset, as an integrator configures it, into a folder of its own.
        cls.configure = ["cmake", "-S", cls.source, "-B", cls.second_build, "--preset", "firmware"]
        # The epoch through the environment, as a packager sets it.
        run(cls.configure, env=build_environment(SOURCE_DATE_EPOCH=cls.epoch))
        run(["cmake", "--build", cls.second_build, "-j", str(PATHS.jobs)], env=build_environment())
        cls.releases = []
        for number, build in enumerate((cls.first_build, cls.second_build), 1):
            prefix = os.path.join(cls.scratch, f"release-{number}")
            run(["cmake", "--install", build, "--prefix", prefix])
            cls.releases.append(tree(prefix))
        cls.images = []
        for build in (cls.first_build, cls.second_build):
            images = {}
            for name in images_of(build):
                with open(os.path.join(build, name), "rb") as stream:
                    images[name] = stream.read()
            cls.images.append(images)
        # Last, as it changes the second build: the driver relinked with
        # another epoch.
        run(cls.configure, env=build_environment(SOURCE_DATE_EPOCH=OTHER_EPOCH))
        run(["cmake", "--build", cls.second_build, "--target", "DisplayPolicyDxe"], env=build_environment())
        with open(os.path.join(cls.second_build, "DisplayPolicyDxe.efi"), "rb") as stream:
            cls.other_epoch_image = stream.read()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def test_the_build_under_test_has_its_epoch(self):
        self.assertIsNotNone(self.epoch, f"{self.first_build}/CMakeCache.txt has no DPD_SOURCE_DATE_EPOCH")

    def test_release_trees_are_byte_identical(self):
        first, second = self.releases
        self.assertEqual(sorted(first), sorted(second))
        self.assertIn("DisplayPolicyDxe.efi", first)
        self.assertIn("DisplayPolicyDxe.ffs", first)
        self.assertIn("DisplayPolicyDxe.inf", first)
        differing = {name: first_difference(first[name], second[name])
                     for name in first if name in second and first[name] != second[name]}
        self.assertEqual(differing, {})

    def test_every_image_is_byte_identical(self):
        self.assertEqual(sorted(self.images[0]), sorted(self.images[1]))
        self.assertIn("DisplayPolicyDxe.efi", self.images[0])
        for name in self.images[0]:
            with self.subTest(image=name):
                first, second = self.images[0][name], self.images[1][name]
                self.assertTrue(first == second, f"{name}: {first_difference(first, second)}")

    def test_no_folder_of_either_build_is_embedded(self):
        folders = [os.path.realpath(p) for p in (PATHS.source, PATHS.build, self.source, self.second_build)]
        files = dict(self.releases[0])
        for number, images in enumerate(self.images, 1):
            files.update({f"{name} of build {number}": data for name, data in images.items()})
        for name, data in files.items():
            for folder in folders:
                for form in path_forms(folder):
                    self.assertNotIn(form, data, f"{name} holds the path {folder}")

    def test_time_stamp_is_the_epoch_and_nothing_else_follows_it(self):
        before = self.images[1]["DisplayPolicyDxe.efi"]
        after = self.other_epoch_image
        offset, stamp = pe_time_stamp(before)
        self.assertEqual(stamp, self.epoch)
        self.assertEqual(pe_time_stamp(after), (offset, OTHER_EPOCH))
        self.assertEqual(len(after), len(before))
        self.assertEqual([i for i in range(len(before)) if before[i] != after[i]],
                         [i for i in range(offset, offset + 4) if before[i] != after[i]])

    def test_an_epoch_that_is_not_seconds_stops_the_configuration(self):
        for value in ("yesterday", "-5", "4294967296"):
            with self.subTest(value=value):
                folder = os.path.join(self.scratch, "bad-epoch")
                result = subprocess.run(self.configure[:4] + [folder] + self.configure[5:], stdin=subprocess.DEVNULL,
                                        capture_output=True, text=True, env=build_environment(SOURCE_DATE_EPOCH=value))
                shutil.rmtree(folder, ignore_errors=True)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(f"SOURCE_DATE_EPOCH '{value}'", result.stdout + result.stderr)


def main():
    global PATHS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    parser.add_argument("--jobs", type=int, default=2)
    PATHS, rest = parser.parse_known_args()
    PATHS.source = os.path.abspath(PATHS.source)
    PATHS.build = os.path.abspath(PATHS.build)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
