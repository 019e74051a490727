#!/usr/bin/env python3
"""The commands of README.md and the guides in docs/, run as written.

Each document's shell blocks run in order, in a scratch folder laid out as
a fresh clone after its build: boards/ and scripts/ from the sources,
build/host/ the build tree under test (the host or the sanitizer build),
build/firmware/ that tree's firmware build, build/sanitize/ the sources'
sanitizer build when there is one. Every command must succeed, but for those
NOT_RUN names with the reason. scripts/boot builds the sources' own host
tree, so it runs only when the tree under test is the sources' host build.
The first screen of scripts/boot must fit 100 columns and lead with the
verdict and the findings. The commands write their files
into ~/dpd-try (a home folder of the test's own here), never into the clone:
the scratch clone must hold nothing new when a document's commands are done.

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

DOCUMENTS = ["README.md", "docs/Integration.md", "docs/VideoTables.md", "docs/boards.md", "docs/Sweep.md",
             "docs/Mutants.md"]
# Run in the scratch clone: the tools the documents teach, and the files the
# documents have you make.
RUN = re.compile(r"(build/host/tools/fvbuild|build/host/tools/fwimage|build/host/sim/dpd-sim|"
                 r"build/host/sweep/dpd-sweep|build/sanitize/sweep/dpd-sweep|build/host/mutants/dpd-mutants|"
                 r"cmake --install build/firmware|"
                 r"cp boards/\S+|openssl rsa|sbsign|sbverify|mkdir -p ~/dpd-try)( |$)")
# It builds and runs the sources' own host tree.
OWN_TREES = re.compile(r"scripts/boot( |$)")
NOT_RUN = [
    (re.compile(r"(taskset -c \S+ )?scripts/test( |$)"),
     "it is the whole run of every build and test, this one among them"),
    (re.compile(r"ctest "), "it runs this build's tests, this one among them"),
    (re.compile(r"scripts/bench( |$)"), "benchmarks time the machine for minutes; they are run on request"),
    (re.compile(r"(FUZZER=\S+ )?scripts/fuzz "), "a fuzzing session of ten minutes or an hour by design; the "
                                                 "sanitizer build's tests run each fuzzer briefly"),
    (re.compile(r"DPD_UPDATE_GOLDEN=1 "), "it rewrites the driver's golden trace, which only a deliberate change may"),
    (re.compile(r"build/host/mutants/dpd-mutants( +#.*)?$"), "every mutant takes half an hour; it is run on request"),
    (re.compile(r"build/host/mutants/dpd-mutants --count "),
     "a sample of hundreds of mutants, each on every board, takes minutes; mutants' own tests boot a few"),
    (re.compile(r"cmake --preset firmware && cmake --build --preset firmware$"),
     "release.reproducible configures the firmware preset in a copy of the sources and builds it; the commands "
     "after it take build/firmware, the firmware build of the build under test"),
    (re.compile(r"build/sanitize/sweep/dpd-sweep --failures-only --scenario \S+$"),
     "the sanitizer build's sweep.all sweeps every scenario, this one among them, printing the failing rows alone"),
    (re.compile(r"build/host/sweep/dpd-sweep( --image \S+)?( +#.*)?$"),
     "the whole sweep, which this build's sweep.all (with --image, sweep.native-image) runs as its own test, "
     "printing the failing rows alone"),
]
FIRST_SCREEN = 24
COLUMNS = 100


def shell_commands(text):
    """The lines of the ```sh blocks, continuation lines joined."""
    for block in re.findall(r"^```sh\n(.*?)^```", text, re.M | re.S):
        for line in block.replace("\\\n", " ").splitlines():
            if line.strip() and not line.lstrip().startswith("#"):
                yield line.strip()


def without_comment(command):
    return command.split(" #", 1)[0].strip()


class Documents(unittest.TestCase):
    def test_every_command_works_as_written(self):
        own_build = os.path.realpath(PATHS.build) == os.path.realpath(os.path.join(PATHS.source, "build", "host"))
        sanitize = os.path.join(PATHS.source, "build", "sanitize")
        for document in DOCUMENTS:
            with open(os.path.join(PATHS.source, document)) as source:
                commands = list(shell_commands(source.read()))
            ran = 0
            with self.subTest(document=document), tempfile.TemporaryDirectory() as scratch, \
                    tempfile.TemporaryDirectory() as home:
                environment = dict(os.environ, HOME=home)
                for name in ("boards", "scripts"):
                    os.symlink(os.path.join(PATHS.source, name), os.path.join(scratch, name))
                os.mkdir(os.path.join(scratch, "build"))
                os.symlink(PATHS.build, os.path.join(scratch, "build", "host"))
                os.symlink(os.path.join(PATHS.build, "firmware"), os.path.join(scratch, "build", "firmware"))
                if os.path.isdir(sanitize):
                    os.symlink(sanitize, os.path.join(scratch, "build", "sanitize"))
                for command in commands:
                    reason = next((why for pattern, why in NOT_RUN if pattern.match(command)), None)
                    if reason is None and command.startswith("build/sanitize/") and not os.path.isdir(sanitize):
                        reason = "the sources have no sanitizer build"
                    if reason is None and OWN_TREES.match(command) and not own_build:
                        reason = "it builds the sources' host tree, and this run tests " + PATHS.build
                    if reason is None and not (RUN.match(command) or OWN_TREES.match(command)):
                        self.fail(f"{document}: {command}: neither run here nor said why not (NOT_RUN)")
                    if reason is not None:
                        print(f"{document}: not run: {command}: {reason}")
                        continue
                    result = subprocess.run(["bash", "-o", "pipefail", "-c", command], cwd=scratch,
                                            capture_output=True, text=True, timeout=1200, env=environment)
                    self.assertEqual(result.returncode, 0,
                                     f"{document}: {command}\n{result.stdout[-2000:]}\n{result.stderr}")
                    if without_comment(command) == "scripts/boot":
                        self.check_first_screen(result.stdout)
                    ran += 1
                self.assertEqual(sorted(os.listdir(scratch)), ["boards", "build", "scripts"],
                                 f"{document}: its commands wrote into the clone")
                self.assertEqual(sorted(os.listdir(os.path.join(scratch, "build"))),
                                 ["firmware", "host"] + (["sanitize"] if os.path.isdir(sanitize) else []),
                                 f"{document}: its commands wrote into the clone's build folder")
            self.assertGreater(ran, 0, f"{document} has no command this test runs")

    def test_every_other_document_shows_only_commands_not_run(self):
        """A document outside DOCUMENTS may show only commands NOT_RUN names,
        so no command moved into it goes unrun."""
        names = ["README.md"] + sorted(os.path.join("docs", name) for name in os.listdir(
            os.path.join(PATHS.source, "docs")) if name.endswith(".md"))
        for document in names:
            if document in DOCUMENTS:
                continue
            with open(os.path.join(PATHS.source, document)) as source:
                for command in shell_commands(source.read()):
                    with self.subTest(document=document, command=command):
                        self.assertTrue(any(pattern.match(command) for pattern, _ in NOT_RUN),
                                        f"{document}: {command}: run only in DOCUMENTS, so list {document} there")

    def check_first_screen(self, report):
        screen = report.splitlines()[:FIRST_SCREEN]
        self.assertEqual([line for line in screen if len(line) > COLUMNS], [], "wider than the report's columns")
        self.assertTrue(screen[0].startswith("dpd-sim "), screen[0])
        self.assertTrue(screen[1].startswith("Verdict      "), screen[1])
        self.assertTrue(screen[2].startswith("Findings     "), screen[2])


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
