#!/usr/bin/env python3
"""BadInputs: one table of bad arguments and files for the tools, each with its
exit status and the names its message must mention.
"""
import os
import tempfile
import unittest

from sim_harness import *  # noqa: F401,F403 (the shared helpers and paths)


# name, tool, arguments ("@" is the scratch folder), exit status, what the
# message must mention ("@" again the scratch folder).
BAD_INPUTS = [
    ("boot mode not a number", "sim", ["--boot-mode", "abc"], 2, ["--boot-mode", "abc"]),
    ("boot mode with junk", "sim", ["--boot-mode", "0x20junk"], 2, ["--boot-mode", "0x20junk"]),
    ("boot mode too large", "sim", ["--boot-mode", "99999999999"], 2, ["--boot-mode", "99999999999"]),
    ("unknown board", "sim", ["nosuch"], 2, ["unknown board 'nosuch'", "strap-high"]),
    ("unknown option", "sim", ["--bogus"], 2, ["--bogus"]),
    ("option without its value", "sim", ["--fv"], 2, ["--fv"]),
    ("timeline without its file", "sim", ["--timeline"], 2, ["--timeline"]),
    ("two boards", "sim", ["default", "strap-high"], 2, ["strap-high"]),
    ("board twice", "sim", ["--board", "default", "strap-high"], 2, ["--board", "BOARD"]),
    ("quiet and calls", "sim", ["--quiet", "--calls"], 2, ["--calls", "--quiet"]),
    ("trace and json", "sim", ["--trace", "--json"], 2, ["--trace", "--json"]),
    ("quiet and detail", "sim", ["--quiet", "--detail"], 2, ["--quiet", "--detail"]),
    ("volume missing", "sim", ["--fv", "@absent.fv"], 2, ["--fv", "@absent.fv", "No such file or directory"]),
    ("volume a directory", "sim", ["--fv", "@"], 2, ["--fv", "is a directory"]),
    ("second volume malformed", "sim", ["--fv", "@good.fv", "--fv", "@table.bin"], 2,
     ["@table.bin", "volume 2", "malformed flash image: no firmware volume"]),
    ("board file missing", "sim", ["@absent.toml"], 2, ["@absent.toml", "No such file or directory"]),
    ("board file a directory", "sim", ["--board", "@"], 2, ["@", "is a directory"]),
    ("timeline unwritable", "sim", ["--timeline", "@no/such/folder/t.json"], 2, ["--timeline", "@no/such/folder"]),
    ("not TOML", "sim", ["@syntax.toml"], 2, ["@syntax.toml:2", "not valid TOML"]),
    ("key twice", "sim", ["@twice.toml"], 2, ["@twice.toml:3", "not valid TOML"]),
    ("unknown key", "sim", ["@unknown-key.toml"], 2, ["@unknown-key.toml:3", "'chipset.lpc-id'", "lpc-device-id"]),
    ("unknown section", "sim", ["@unknown-section.toml"], 2, ["@unknown-section.toml:1", "'gpu'"]),
    ("unknown smm key", "sim", ["@smm-key.toml"], 2, ["@smm-key.toml:2", "'smm.load'", "present, communication, locked"]),
    ("lockbox without smm", "sim", ["@lockbox.toml"], 2, ["@lockbox.toml:3", "lockbox", "needs [smm]"]),
    ("lockbox action", "sim", ["@action.toml"], 2, ["@action.toml:2", "lockbox.rules.action", "\"drop\" is not answer"]),
    ("status without refuse", "sim", ["@rule-status.toml"], 2,
     ["@rule-status.toml:2", "lockbox.rules.status", "needs action = \"refuse\""]),
    ("smm image without smm", "sim", ["@smm-image.toml"], 2, ["@smm-image.toml:4", "images.smm", "needs SMM"]),
    ("smm phase without smm", "sim", ["@smm-phase.toml"], 2, ["@smm-phase.toml:1", "smm-ready-to-lock", "inside SMM"]),
    ("registry twice", "sim", ["@registry.toml"], 2,
     ["@registry.toml:1", "install-pointer-registry", "from the start"]),
    ("smm variable without smm", "sim", ["@smm-variable.toml"], 2, ["@smm-variable.toml:4", "protocols.smm-variable"]),
    ("table beyond its pages", "sim", ["@table.toml"], 2, ["@table.toml:2", "boot-script.table-length"]),
    ("record without tokens", "sim", ["@record.toml"], 2, ["@record.toml:3", "boot-script", "PCD tokens"]),
    ("tokens without pcd", "sim", ["@tokens.toml"], 2, ["@tokens.toml:3", "pcd.boot-script-tokens", "no tokens"]),
    ("smm keys without smm", "sim", ["@no-smm.toml"], 2, ["@no-smm.toml:3", "smm.locked", "leaves out"]),
    ("smm record without smm", "sim", ["@smm-record.toml"], 2, ["@smm-record.toml:4", "boot-script.smm-record"]),
    ("wrong type", "sim", ["@wrong-type.toml"], 2, ["@wrong-type.toml:2", "chipset.lpc-device-id", "a string"]),
    ("out of range", "sim", ["@out-of-range.toml"], 2, ["@out-of-range.toml:2", "chipset.lpc-device-id", "65536"]),
    ("negative", "sim", ["@negative.toml"], 2, ["@negative.toml:2", "pm-timer.start-count", "-1"]),
    ("bad boot mode name", "sim", ["@boot-mode.toml"], 2, ["@boot-mode.toml:2", "firmware.boot-mode", "BOOT_FAST"]),
    ("bad duration", "sim", ["@duration.toml"], 2, ["@duration.toml:2", "clock.port-read", "fast"]),
    ("jump without fault", "sim", ["@jump.toml"], 2, ["@jump.toml:2", "pm-timer.jump-by", "jump"]),
    ("pad of a missing community", "sim", ["@pad.toml"], 2, ["@pad.toml:3", "chipset.pads.community", "0x6A"]),
    ("unknown service", "sim", ["@service.toml"], 2, ["@service.toml:2", "faults.service", "AllocPool"]),
    ("unknown status", "sim", ["@status.toml"], 2, ["@status.toml:3", "faults.status", "EFI_NOPE"]),
    ("occurrence zero", "sim", ["@occurrence.toml"], 2, ["@occurrence.toml:4", "faults.occurrence"]),
    ("unknown phase", "sim", ["@phase.toml"], 2, ["@phase.toml:1", "phases", "\"reboot\""]),
    ("entry before load", "sim", ["@order.toml"], 2, ["@order.toml:1", "entry:1 needs load:1"]),
    ("phase of a missing image", "sim", ["@image.toml"], 2, ["@image.toml:1", "load:2", "1 image(s)"]),
    ("volume of two kinds", "sim", ["@two-kinds.toml"], 2, ["@two-kinds.toml:1", "exactly one of"]),
    ("volume file missing", "sim", ["@missing-file.toml"], 2, ["@missing-file.toml:1", "@absent.bin"]),
    ("volume file not a GUID", "sim", ["@guid.toml"], 2, ["@guid.toml:2", "volumes.files.guid", "not-a-guid"]),
    ("volume image malformed", "sim", ["@bad-image.toml"], 2, ["@bad-image.toml:1", "@table.bin", "volume 1"]),
    ("two files of one name", "sim", ["@duplicate.toml"], 2, ["@duplicate.toml:1", "two files are named"]),
    ("PMC keys without a PMC", "sim", ["@no-pmc.toml"], 2, ["@no-pmc.toml:3", "chipset.acpi-control", "pmc = false"]),
    ("community listed twice", "sim", ["@communities.toml"], 2, ["@communities.toml:2", "0xAE is listed twice"]),
    ("count beyond 24 bits", "sim", ["@wide-count.toml"], 2, ["@wide-count.toml:2", "pm-timer.start-count"]),
    ("timer neither 24 nor 32 bits", "sim", ["@bits.toml"], 2, ["@bits.toml:2", "pm-timer.bits", "28"]),
    ("TSC too fast", "sim", ["@tsc-hz.toml"], 2, ["@tsc-hz.toml:2", "clock.tsc-hz", "10 GHz"]),
    ("port read too slow", "sim", ["@slow-read.toml"], 2,
     ["@slow-read.toml:2", "clock.port-read", "\"2 ms\"", "longer than 1 ms, the most it may be"]),
    ("duration finer than the clock", "sim", ["@half-fs.toml"], 2,
     ["@half-fs.toml:2", "clock.pause", "\"0.5 fs\"", "no whole number of femtoseconds"]),
    ("duration of an unknown unit", "sim", ["@minutes.toml"], 2, ["@minutes.toml:2", "\"min\" is not a unit"]),
    ("status of an absent controller", "sim", ["@ec.toml"], 2, ["@ec.toml:3", "embedded-controller.status"]),
    ("layout of an image volume", "sim", ["@layout.toml"], 2, ["@layout.toml:3", "volumes.block-size"]),
    ("sample = false", "sim", ["@sample.toml"], 2, ["@sample.toml:2", "volumes.sample"]),
    ("no image", "sim", ["@no-image.toml"], 2, ["@no-image.toml:1", "at least one image"]),
    ("image number zero", "sim", ["@image-zero.toml"], 2, ["@image-zero.toml:1", "\"entry:0\""]),
    ("image number on a phase of none", "sim", ["@phase-image.toml"], 2, ["@phase-image.toml:1", "takes no ':N'"]),
    ("fvbuild list of a directory", "fvbuild", ["--list", "@"], 2, ["--list", "is a directory"]),
    ("fvbuild raw from a directory", "fvbuild", ["--output", "@out.fv", "--raw", VIDEO_TABLE_FILE_A + "=@"], 2,
     ["--raw", "is a directory"]),
    ("image missing", "sim", ["--image", "@absent.efi"], 2, ["--image", "@absent.efi", "cannot open: No such file"]),
    ("image neither PE nor ELF", "sim", ["--image", "@table.bin"], 2, ["--image", "@table.bin", "neither"]),
    ("image truncated", "sim", ["--image", "@truncated.efi"], 2, ["@truncated.efi", "truncated"]),
    ("image of another machine", "sim", ["--image", "@arm.efi"], 2, ["@arm.efi", "machine 0xAA64, not x86-64"]),
    ("image an application", "sim", ["--image", "@app.efi"], 2, ["@app.efi", "subsystem 10"]),
    ("sweep image truncated", "sweep", ["--image", "@truncated.efi"], 2, ["--image", "@truncated.efi", "truncated"]),
    ("sweep image an application", "sweep", ["--image", "@app.efi"], 2, ["@app.efi", "subsystem 10"]),
    ("empty boot mode", "sim", ["--boot-mode", ""], 2, ["--boot-mode", "empty"]),
    ("empty timeline", "sim", ["--timeline", ""], 2, ["--timeline", "empty"]),
    ("empty board option", "sim", ["--board", ""], 2, ["--board", "empty"]),
    ("empty board", "sim", [""], 2, ["BOARD", "empty"]),
    ("empty volume", "sim", ["--fv", ""], 2, ["--fv", "empty"]),
    ("empty image", "sim", ["--image", ""], 2, ["--image", "empty"]),
    ("two faults on one call", "sim", ["@two-faults.toml"], 2,
     ["@two-faults.toml:4", "line 1", "AllocatePool call 1", "EFI_NOT_FOUND", "EFI_OUT_OF_RESOURCES"]),
    ("sweep list of an unknown scenario", "sweep", ["--list", "--scenario", "bogus"], 2, ["--scenario bogus"]),
    ("sweep board with faults of its own", "sweep", ["--board", "record-pool-refused"], 2,
     ["--board record-pool-refused", "[[faults]]"]),
    ("more images than a board may have", "sim", ["@images.toml"], 2,
     ["@images.toml:65", "images: 65 images, more than a board may have (64)"]),
    ("more faults than a board may have", "sim", ["@faults.toml"], 2,
     ["@faults.toml:16385", "faults: 4097 faults, more than a board may have (4096)"]),
    ("more phases than a board may have", "sim", ["@phases.toml"], 2,
     ["@phases.toml:1", "phases: 10001 phases, more than a board may have (10000)"]),
    ("more volumes than a board may have", "sim", ["@volumes.toml"], 2,
     ["@volumes.toml:513", "volumes: 257 volumes, more than a board may have (256)"]),
    ("more volumes with a flash image's", "sim", ["@flash-volumes.toml"], 2,
     ["@flash-volumes.toml:401", "volume 201", "@sixty.fd", "would be 260", "more than a board may publish (256)"]),
    ("sweep board beyond a bound", "sweep", ["--board", "@images.toml"], 2, ["@images.toml:65", "(64)"]),
    ("time limit not a number", "sim", ["--time-limit", "abc"], 2, ["--time-limit", "\"abc\" is not a whole number"]),
    ("time limit of nothing", "sim", ["--time-limit", "0"], 2, ["--time-limit", "0 is not from 1 to 86400"]),
    ("sweep jobs not a number", "sweep", ["--jobs", "abc"], 2, ["--jobs", "\"abc\" is not a whole number (1 to 256)"]),
    ("mutants jobs not a number", "mutants", ["--jobs", "abc"], 2,
     ["--jobs", "\"abc\" is not a whole number (1 to 256)"]),
    ("mutants count not a number", "mutants", ["--count", "abc"], 2,
     ["--count", "\"abc\" is not a whole number (1 to 4294967295)"]),
    ("mutants count of nothing", "mutants", ["--count", "0"], 2, ["--count", "0 is not from 1 to 4294967295"]),
    ("fvbuild unknown option", "fvbuild", ["--bogus"], 2, ["--bogus"]),
    ("fvbuild option without its value", "fvbuild", ["--output"], 2, ["--output"]),
    ("fvbuild list of a missing file", "fvbuild", ["--list", "@absent.fv"], 2, ["@absent.fv", "No such file"]),
    ("fvbuild list of a malformed volume", "fvbuild", ["--list", "@table.bin"], 2,
     ["@table.bin", "malformed firmware volume"]),
    ("fvbuild driver not a PE image", "fvbuild", ["--output", "@out.fv", "--driver", VIDEO_TABLE_FILE_A + "=@table.bin"],
     2, ["--driver", "PE image"]),
    ("fvbuild bad GUID", "fvbuild", ["--output", "@out.fv", "--raw", "1234=@table.bin"], 2, ["--raw", "1234"]),
    ("fvbuild output a directory", "fvbuild", ["--output", "@", "--raw", VIDEO_TABLE_FILE_A + "=@table.bin"], 2,
     ["--output", "is a directory"]),
]

# The board files the table names, by file name.
BAD_BOARDS = {
    "images.toml": "[[images]]\n" * 65,
    "faults.toml": "".join(f"[[faults]]\nservice = \"AllocatePool\"\noccurrence = {n}\nstatus = \"EFI_NOT_FOUND\"\n"
                           for n in range(1, 4098)),
    "phases.toml": "phases = [\"load\", \"entry\", \"locate-policy\"" + ", \"get-lid-state\"" * 9998 + "]\n",
    "volumes.toml": "[[volumes]]\nsample = true\n" * 257,
    "flash-volumes.toml": "[[volumes]]\nsample = true\n" * 200 + "[[volumes]]\nimage = \"sixty.fd\"\n",
    "syntax.toml": "[chipset]\nlpc-device-id = \n",
    "twice.toml": "[chipset]\nlpc-device-id = 1\nlpc-device-id = 2\n",
    "unknown-key.toml": "[chipset]\nvideo-strap = 1\nlpc-id = 0x9D48\n",
    "unknown-section.toml": "[gpu]\nframebuffer = 1\n",
    "smm-key.toml": "[smm]\nload = true\n",
    "lockbox.toml": "[smm]\npresent = false\n[lockbox]\nrules = []\n",
    "action.toml": "[lockbox]\nrules = [{ action = \"drop\" }]\n",
    "rule-status.toml": "[lockbox]\nrules = [{ action = \"ignore\", status = \"EFI_ACCESS_DENIED\" }]\n",
    "smm-image.toml": "[smm]\npresent = false\n[[images]]\nsmm = true\n",
    "smm-phase.toml": "phases = [\"smm-ready-to-lock\"]\n[smm]\npresent = false\n",
    "registry.toml": "phases = [\"install-pointer-registry\"]\n[protocols]\npointer-registry = true\n",
    "smm-variable.toml": "[smm]\npresent = false\n[protocols]\nsmm-variable = true\n",
    "table.toml": "[boot-script]\ntable-length = 0x2000\n",
    "record.toml": "[pcd]\nboot-script-tokens = false\n[boot-script]\nrecord = true\n",
    "tokens.toml": "[pcd]\npresent = false\nboot-script-tokens = true\n",
    "no-smm.toml": "[smm]\npresent = false\nlocked = true\n",
    "smm-record.toml": "[smm]\npresent = false\n[boot-script]\nsmm-record = true\n",
    "wrong-type.toml": "[chipset]\nlpc-device-id = \"9D48\"\n",
    "out-of-range.toml": "[chipset]\nlpc-device-id = 0x10000\n",
    "negative.toml": "[pm-timer]\nstart-count = -1\n",
    "boot-mode.toml": "[firmware]\nboot-mode = \"BOOT_FAST\"\n",
    "duration.toml": "[clock]\nport-read = \"fast\"\n",
    "jump.toml": "[pm-timer]\njump-by = 5\n",
    "pad.toml": "[chipset]\ngpio-communities = [0xAE]\npads = [{ community = 0x6A, offset = 0x400, input = 1 }]\n",
    "service.toml": "[[faults]]\nservice = \"AllocPool\"\nstatus = \"EFI_OUT_OF_RESOURCES\"\n",
    "status.toml": "[[faults]]\nservice = \"AllocatePool\"\nstatus = \"EFI_NOPE\"\n",
    "occurrence.toml": "[[faults]]\nservice = \"AllocatePool\"\nstatus = \"EFI_OUT_OF_RESOURCES\"\noccurrence = 0\n",
    "phase.toml": "phases = [\"load\", \"reboot\"]\n",
    "order.toml": "phases = [\"entry\", \"load\"]\n",
    "image.toml": "phases = [\"load:2\"]\n",
    "two-kinds.toml": "[[volumes]]\nsample = true\nimage = \"x.fv\"\n",
    "missing-file.toml": "[[volumes]]\nfiles = [{ guid = \"VIDEO_TABLE_FILE_A_GUID\", path = \"absent.bin\" }]\n",
    "guid.toml": "[[volumes]]\nfiles = [{ guid = \"not-a-guid\", path = \"table.bin\" }]\n",
    "bad-image.toml": "[[volumes]]\nimage = \"table.bin\"\n",
    "no-pmc.toml": "[chipset]\npmc = false\nacpi-control = 0x80\n",
    "communities.toml": "[chipset]\ngpio-communities = [0xAE, 0xAE]\n",
    "wide-count.toml": "[pm-timer]\nstart-count = 0x1000000\n",
    "bits.toml": "[pm-timer]\nbits = 28\n",
    "tsc-hz.toml": "[clock]\ntsc-hz = 20_000_000_000\n",
    "slow-read.toml": "[clock]\nport-read = \"2 ms\"\n",
    "half-fs.toml": "[clock]\npause = \"0.5 fs\"\n",
    "minutes.toml": "[clock]\nservice-call = \"5 min\"\n",
    "ec.toml": "[embedded-controller]\npresent = false\nstatus = 0x00\n",
    "layout.toml": "[[volumes]]\nimage = \"table.bin\"\nblock-size = 512\n",
    "sample.toml": "[[volumes]]\nsample = false\n",
    "no-image.toml": "images = []\n",
    "image-zero.toml": "phases = [\"load\", \"entry:0\"]\n",
    "phase-image.toml": "phases = [\"locate-policy:1\"]\n",
    "two-faults.toml": "[[faults]]\nservice = \"AllocatePool\"\nstatus = \"EFI_OUT_OF_RESOURCES\"\n"
                       "[[faults]]\nservice = \"AllocatePool\"\noccurrence = 1\nstatus = \"EFI_NOT_FOUND\"\n",
    "duplicate.toml": "[[volumes]]\nfiles = [{ guid = \"VIDEO_TABLE_FILE_A_GUID\", path = \"table.bin\" },"
                      " { guid = \"VIDEO_TABLE_FILE_A_GUID\", path = \"table.bin\" }]\n",
}


class BadInputs(unittest.TestCase):
    def test_each_bad_input_is_named_and_exits_2(self):
        with tempfile.TemporaryDirectory() as scratch:
            folder = scratch + "/"
            for name, text in BAD_BOARDS.items():
                with open(folder + name, "w") as board:
                    board.write(text)
            with open(folder + "table.bin", "wb") as table:
                table.write(bytes(range(64)))
            # The firmware image, cut short and with its machine or subsystem changed.
            with open(PATHS.native_image, "rb") as native:
                image = bytearray(native.read())
            pe = int.from_bytes(image[0x3C:0x40], "little")
            with open(folder + "truncated.efi", "wb") as damaged:
                damaged.write(image[:pe + 40])
            with open(folder + "arm.efi", "wb") as damaged:
                damaged.write(image[:pe + 4] + (0xAA64).to_bytes(2, "little") + image[pe + 6:])
            with open(folder + "app.efi", "wb") as damaged:
                at = pe + 24 + 68
                damaged.write(image[:at] + (10).to_bytes(2, "little") + image[at + 2:])
            built = run("fvbuild", "--output", folder + "good.fv", "--raw", VIDEO_TABLE_FILE_A + "=" + folder + "table.bin")
            self.assertEqual(built.returncode, 0, built.stderr)
            with open(folder + "good.fv", "rb") as good, open(folder + "sixty.fd", "wb") as flash:
                flash.write(good.read() * 60)
            for name, tool, arguments, status, mentions in BAD_INPUTS:
                with self.subTest(case=name):
                    result = run(tool, *[a.replace("@", folder) for a in arguments])
                    self.assertEqual(result.returncode, status, result.stderr)
                    self.assertEqual(result.stdout, "", "a refused input prints no report")
                    for words in mentions:
                        self.assertIn(words.replace("@", folder), result.stderr)
                    self.assertNotIn("terminate called", result.stderr)
                    self.assertFalse(os.path.exists(folder + "out.fv"), "a failed build left its output")


if __name__ == "__main__":
    main()
