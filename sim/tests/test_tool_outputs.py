#!/usr/bin/env python3
"""What the tools (fwimage, fvbuild, dpd-sim, dpd-sweep, and dpd-mutants for
its inputs) do with their outputs and inputs when the system says no.

- StandardOutput: every tool, writing its report, listing or help to a full
  disk (/dev/full), exits 2 and says so.
- OutputFiles: fwimage's, fvbuild's and dpd-sim --timeline's files are
  written whole or not at all: a folder that refuses them, a directory in
  the file's place, or a write that fails partway (a file-size limit) exits
  2 naming the path and the reason, and leaves the old file as it was and
  no temporary file.
- InputFiles: a missing, unreadable or directory input is named with the
  reason; a device, a FIFO and a file larger than its kind may be, given as
  each kind of input of each tool, are refused unread.

Run by CTest with the paths of the tools (see CMakeLists.txt). As root, the
cases of permissions run as the user nobody.
"""
import argparse
import json
import os
import resource
import struct
import subprocess
import sys
import tempfile
import unittest

PATHS = None

TABLE_A = "B7C66F25-C564-49CC-2189-487423D54566"
NOBODY = 65534


def run(tool, *arguments, stdout=subprocess.PIPE, file_size=None, unprivileged=False):
    def conditions():
        if unprivileged and os.geteuid() == 0:
            os.setgid(NOBODY)
            os.setuid(NOBODY)
        if file_size is not None:
            resource.setrlimit(resource.RLIMIT_FSIZE, (file_size, file_size))

    return subprocess.run([getattr(PATHS, tool)] + [str(a) for a in arguments], stdout=stdout,
                          stderr=subprocess.PIPE, encoding="utf-8", errors="replace", preexec_fn=conditions,
                          timeout=900)


class Scratch(unittest.TestCase):
    """A folder readable by everyone (the unprivileged runs read from it)."""

    def setUp(self):
        self.folder = tempfile.mkdtemp()
        os.chmod(self.folder, 0o755)
        self.table = self.write("table.bin", bytes(range(256)) * 40)
        volume = self.path("tables.fv")
        built = run("fvbuild", "--output", volume, "--block-size", "0x10000", "--raw", f"{TABLE_A}={self.table}")
        self.assertEqual(built.returncode, 0, built.stderr)
        self.volume = volume
        self.pe = self.write("driver.efi", b"MZ" + bytes(0x3A) + struct.pack("<I", 0x40) + b"PE\0\0" + bytes(8000))

    def tearDown(self):
        for root, folders, files in os.walk(self.folder, topdown=False):
            for name in folders:
                os.chmod(os.path.join(root, name), 0o755)
        subprocess.run(["rm", "-rf", self.folder], check=True)

    def path(self, name):
        return os.path.join(self.folder, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as out:
            out.write(data)
        os.chmod(self.path(name), 0o644)
        return self.path(name)


class StandardOutput(Scratch):
    def test_a_full_disk_is_a_failure(self):
        scenario = run("sweep", "--list").stdout.split()[0]
        commands = [
            ("fwimage", "list", self.volume), ("fwimage", "--help"), ("fwimage", "insert", "--help"),
            ("fvbuild", "--list", self.volume), ("fvbuild", "--help"),
            ("sim", "default"), ("sim", "default", "--json"), ("sim", "--list-boards"), ("sim", "--help"),
            ("sweep", "--list"), ("sweep", "--help"), ("sweep", "--scenario", scenario),
        ]
        with open("/dev/full", "w") as full:
            for tool, *arguments in commands:
                with self.subTest(command=[tool] + arguments):
                    result = run(tool, *arguments, stdout=full)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn("cannot write standard output: No space left on device", result.stderr)
                    self.assertNotIn("terminate called", result.stderr)


class OutputFiles(Scratch):
    def commands(self, output):
        """Each tool's command that writes output (a file of more than 4 KiB)."""
        return {
            "fwimage insert": ("fwimage", "insert", self.volume, "--volume", "1", "--raw",
                               f"226845F2-48D4-4E1F-558D-004A53412FC9={self.table}", "--output", output),
            "fwimage ffs": ("fwimage", "ffs", "--output", output, "--name", TABLE_A, "--type", "DRIVER", "--pe32",
                            self.pe),
            "fwimage depex": ("fwimage", "depex", "TRUE", "--output", output),
            "fvbuild": ("fvbuild", "--output", output, "--block-size", "0x4000", "--raw", f"{TABLE_A}={self.table}"),
            "dpd-sim --timeline": ("sim", "default", "--quiet", "--timeline", output),
        }

    def assert_refused(self, result, *mentions):
        self.assertEqual(result.returncode, 2, result.stderr)
        for words in mentions:
            self.assertIn(words, result.stderr)
        self.assertNotIn("terminate called", result.stderr)

    def assert_no_temporary_file(self, folder):
        self.assertEqual([name for name in os.listdir(folder) if name.startswith(".")], [])

    def test_a_folder_that_refuses_the_file(self):
        locked = self.path("locked")
        os.mkdir(locked)
        os.chmod(locked, 0o555)
        output = os.path.join(locked, "out")
        for name, (tool, *arguments) in self.commands(output).items():
            with self.subTest(command=name):
                self.assert_refused(run(tool, *arguments, unprivileged=True), output, "Permission denied")
                self.assertEqual(os.listdir(locked), [])

    def test_a_directory_in_the_files_place(self):
        folder = self.path("folder")
        os.mkdir(folder)
        for name, (tool, *arguments) in self.commands(folder).items():
            with self.subTest(command=name):
                self.assert_refused(run(tool, *arguments), folder + ": is a directory")
                self.assertEqual(os.listdir(folder), [])

    def test_a_write_that_fails_partway_leaves_the_old_file(self):
        for name, (tool, *arguments) in self.commands(self.path("out")).items():
            if name == "fwimage depex":
                continue  # a few bytes: no limit stops it partway
            with self.subTest(command=name):
                old = self.write("out", b"the old file")
                self.assert_refused(run(tool, *arguments, file_size=4096), old, "File too large")
                with open(old, "rb") as kept:
                    self.assertEqual(kept.read(), b"the old file")
                self.assert_no_temporary_file(self.folder)
                # Without the limit the same command replaces it, with the mode it had.
                os.chmod(old, 0o600)
                done = run(tool, *arguments)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertGreater(os.path.getsize(old), 4096)
                self.assertEqual(os.stat(old).st_mode & 0o777, 0o600)
                self.assert_no_temporary_file(self.folder)

    def test_a_new_file_gets_the_usual_mode(self):
        output = self.path("new.fv")
        done = run("fvbuild", "--output", output, "--raw", f"{TABLE_A}={self.table}")
        self.assertEqual(done.returncode, 0, done.stderr)
        mask = os.umask(0)
        os.umask(mask)
        self.assertEqual(os.stat(output).st_mode & 0o777, 0o666 & ~mask)


class InputFiles(Scratch):
    def test_a_missing_unreadable_or_directory_input_is_named(self):
        secret = self.write("secret.bin", b"x" * 64)
        os.chmod(secret, 0)
        missing = self.path("absent.bin")
        cases = [
            (missing, "cannot open: No such file or directory", False),
            (secret, "cannot open: Permission denied", True),
            (self.folder, "is a directory, not a file", False),
        ]
        for path, reason, unprivileged in cases:
            for tool, *arguments in (("fwimage", "list", path), ("fwimage", "insert", self.volume, "--volume", "1",
                                                                  "--raw", f"{TABLE_A[:-1]}0={path}", "--output",
                                                                  self.path("out")),
                                     ("fvbuild", "--output", self.path("out"), "--raw", f"{TABLE_A}={path}"),
                                     ("sim", "--fv", path)):
                with self.subTest(tool=tool, input=path):
                    result = run(tool, *arguments, unprivileged=unprivileged)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(f"{path}: {reason}", result.stderr)
                    self.assertFalse(os.path.exists(self.path("out")))


class UnreadInputs(Scratch):
    """What is not a regular file is never opened, and a file beyond its
    kind's size is refused before a byte of it is read: each is named with
    the reason and the tool exits 2. A tool that opened the FIFO would wait
    for a writer; the time limit below ends it and fails the case."""

    def setUp(self):
        super().setUp()
        self.fifo = self.path("fifo")
        os.mkfifo(self.fifo)
        self.sparse = self.path("sparse.bin")
        with open(self.sparse, "wb") as out:
            out.truncate(3 << 30)

    def commands(self, bad):
        """Each input of each tool, given the path bad."""
        board_image = self.write("image.toml", f'[[volumes]]\nimage = "{bad}"\n'.encode())
        board_files = self.write("files.toml",
                                 f'[[volumes]]\nfiles = [{{ guid = "{TABLE_A}", path = "{bad}" }}]\n'.encode())
        out = self.path("out")
        return {
            "dpd-sim BOARD": ("sim", bad),
            "dpd-sim image =": ("sim", board_image),
            "dpd-sim files = path": ("sim", board_files),
            "dpd-sim --fv": ("sim", "--fv", bad),
            "dpd-sim --image": ("sim", "--image", bad),
            "dpd-sweep --board": ("sweep", "--board", bad),
            "dpd-sweep --image": ("sweep", "--image", bad, "--scenario", "outside-smm"),
            "fwimage list": ("fwimage", "list", bad),
            "fwimage insert IMAGE": ("fwimage", "insert", bad, "--volume", "1", "--output", out),
            "fwimage insert --ffs": ("fwimage", "insert", self.volume, "--volume", "1", "--ffs", bad, "--output", out),
            "fwimage insert --raw": ("fwimage", "insert", self.volume, "--volume", "1", "--raw",
                                     f"{TABLE_A[:-1]}0={bad}", "--output", out),
            "fwimage ffs --pe32": ("fwimage", "ffs", "--output", out, "--name", TABLE_A, "--type", "DRIVER",
                                   "--pe32", bad),
            "fwimage ffs --section-raw": ("fwimage", "ffs", "--output", out, "--name", TABLE_A, "--type",
                                          "FREEFORM", "--section-raw", bad),
            "fwimage ffs --raw": ("fwimage", "ffs", "--output", out, "--name", TABLE_A, "--type", "RAW",
                                  "--raw", bad),
            "fvbuild --list": ("fvbuild", "--list", bad),
            "fvbuild --raw": ("fvbuild", "--output", out, "--raw", f"{TABLE_A}={bad}"),
            "fvbuild --driver": ("fvbuild", "--output", out, "--driver", f"{TABLE_A}={bad}"),
            "dpd-mutants --image": ("mutants", "--image", bad),
            "dpd-mutants --board": ("mutants", "--board", bad),
            "dpd-mutants --harmless": ("mutants", "--harmless", bad),
        }

    def run_bounded(self, tool, *arguments, environment=None):
        process = subprocess.Popen([getattr(PATHS, tool)] + [str(a) for a in arguments], stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, encoding="utf-8",
                                   errors="replace", start_new_session=True,
                                   env=dict(os.environ, **(environment or {})))
        try:
            stdout, stderr = process.communicate(timeout=60)
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, 9)
            process.communicate()
            self.fail("still running after 60 s: it waits on its input")
        return subprocess.CompletedProcess(process.args, process.returncode, stdout, stderr)

    def test_devices_fifos_and_oversized_files_are_refused_unread(self):
        reasons = {
            "/dev/zero": "/dev/zero: is a character device, not a regular file",
            self.fifo: f"{self.fifo}: is a FIFO, not a regular file",
            self.sparse: f"{self.sparse}: 3,221,225,472 bytes, more than",
        }
        for bad, reason in reasons.items():
            for name, (tool, *arguments) in self.commands(bad).items():
                with self.subTest(command=name, input=bad):
                    result = self.run_bounded(tool, *arguments)
                    self.assertEqual(result.returncode, 2, result.stderr)
                    self.assertIn(reason, result.stderr)
                    self.assertNotIn("terminate called", result.stderr)
                    self.assertFalse(os.path.exists(self.path("out")))
            with self.subTest(command="DPD_DRIVER_IMAGE", input=bad):
                result = self.run_bounded("sim", "default", environment={"DPD_DRIVER_IMAGE": bad})
                self.assertEqual(result.returncode, 2, result.stderr)
                self.assertIn(reason, result.stderr)

    def test_an_input_of_its_kinds_size_is_read_and_one_byte_more_refused(self):
        board = b'description = "padded"\n# '
        limit = 1 << 20
        for size, status in ((limit, 0), (limit + 1, 2)):
            text = board + b"x" * (size - len(board) - 1) + b"\n"
            # A pipe has no size to look at first: its bytes are counted as they come.
            results = {"file": run_quietly(PATHS.sim, self.write("padded.toml", text)),
                       "pipe": run_quietly(PATHS.sim, "-", piped=text)}
            for given, result in results.items():
                with self.subTest(size=size, given=given):
                    self.assertEqual(result.returncode, status, result.stderr)
                    if status == 2:
                        self.assertIn("bytes, more than a board file may have (1 MiB)" if given == "file" else
                                      "standard input: more bytes than a board file may have (1 MiB)", result.stderr)

    def test_standard_input_is_read_when_named(self):
        with open(os.path.join(PATHS.boards, "strap-high.toml"), "rb") as board:
            text = board.read()
        piped = subprocess.run([PATHS.sim, "-", "--json"], input=text, capture_output=True, timeout=600)
        self.assertEqual(piped.returncode, 0, piped.stderr)
        self.assertEqual(json.loads(piped.stdout)["summary"]["video_table"]["calls"][0]["file"], "B")
        with open(self.volume, "rb") as volume:
            listed = subprocess.run([PATHS.fwimage, "list", "-"], stdin=volume, capture_output=True,
                                    encoding="utf-8", timeout=600)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertIn(TABLE_A, listed.stdout)
        # A volume on standard input: read by dpd-sim before its boot's child, named as what it is.
        with open(self.volume, "rb") as volume:
            booted = subprocess.run([PATHS.sim, "--fv", "-", "--json"], stdin=volume, capture_output=True,
                                    timeout=600)
        self.assertEqual(booted.returncode, 0, booted.stderr)
        document = json.loads(booted.stdout)
        self.assertEqual([volume["label"] for volume in document["board"]["volumes"]], ["standard input"])
        self.assertEqual(document["summary"]["video_table"]["calls"][0]["file"], "A")
        # Without end, it is read no further than its kind may hold.
        with open("/dev/zero", "rb") as zeros:
            endless = subprocess.run([PATHS.sim, "-"], stdin=zeros, capture_output=True, encoding="utf-8",
                                     errors="replace", timeout=600)
        self.assertEqual(endless.returncode, 2, endless.stderr)
        self.assertIn("standard input: more bytes than a board file may have (1 MiB); read no further",
                      endless.stderr)


def run_quietly(*command, piped=b""):
    result = subprocess.run(list(command) + ["--quiet"], input=piped, capture_output=True, timeout=600)
    return subprocess.CompletedProcess(result.args, result.returncode, result.stdout.decode(errors="replace"),
                                       result.stderr.decode(errors="replace"))


def main():
    global PATHS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    for tool in ("fwimage", "fvbuild", "sim", "sweep", "mutants"):
        parser.add_argument(f"--{tool}", required=True)
    parser.add_argument("--boards", required=True, help="the boards folder")
    PATHS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
