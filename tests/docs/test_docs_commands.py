#!/usr/bin/env python3
"""The commands of README.md and the guides in docs/, run as written.

Each document's shell blocks run in order, in a scratch folder laid out as
a fresh clone after its build: boards/ from the sources, build/host/ the
build tree under test (the host or the sanitizer build), build/firmware/
that tree's firmware build. The commands of the tools the documents teach
(RUN below) must succeed; the others (scripts/, the sweep, the firmware
build itself) are listed as not run.

  test_docs_commands.py --source SOURCE_DIR --build BUILD_DIR
"""
import argparse
import os
import re
import subprocess
import sys
import tempfile
import unittest

PATHS = None

DOCUMENTS = ["README.md", "docs/Integration.md", "docs/VideoTables.md"]
# The commands run, by how they start.
RUN = re.compile(r"(build/host/tools/fvbuild|build/host/tools/fwimage|build/host/sim/dpd-sim|"
                 r"cmake --install build/firmware) ")


def shell_commands(text):
    """The lines of the ```sh blocks, continuation lines joined."""
    for block in re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S):
        for line in block.replace("\\\n", " ").splitlines():
            if line.strip() and not line.lstrip().startswith("#"):
                yield line.strip()


class Documents(unittest.TestCase):
    def test_every_tool_command_works_as_written(self):
        for document in DOCUMENTS:
            with open(os.path.join(PATHS.source, document)) as source:
                commands = list(shell_commands(source.read()))
            ran = 0
            with self.subTest(document=document), tempfile.TemporaryDirectory() as scratch:
                os.symlink(os.path.join(PATHS.source, "boards"), os.path.join(scratch, "boards"))
                os.mkdir(os.path.join(scratch, "build"))
                os.symlink(PATHS.build, os.path.join(scratch, "build", "host"))
                os.symlink(os.path.join(PATHS.build, "firmware"), os.path.join(scratch, "build", "firmware"))
                for command in commands:
                    if not RUN.match(command):
                        print(f"{document}: not run: {command}")
                        continue
                    result = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=scratch,
                                            capture_output=True, text=True, timeout=600)
                    self.assertEqual(result.returncode, 0,
                                     f"{document}: {command}\n{result.stdout[-2000:]}\n{result.stderr}")
                    ran += 1
            self.assertGreater(ran, 0, f"{document} has no command this test runs")


def main():
    global PATHS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", required=True)
    parser.add_argument("--build", required=True)
    PATHS, rest = parser.parse_known_args()
    PATHS.source = os.path.abspath(PATHS.source)
    PATHS.build = os.path.abspath(PATHS.build)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
