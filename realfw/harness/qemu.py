"""The QEMU launch: which firmware image a run boots, the machine every run
has (q35 under TCG, headless, one processor, 256 MiB, the test disk on the
IDE bus, QEMU's isa-debug-exit device for the application's verdict), and
the two ways a run goes: to its end with the serial port in a file (OVMF),
or with the serial console typed at (U-Boot)."""

import os
import select
import shutil
import subprocess
import time

from harness.tools import RunError

# Debian's ovmf package: the 4 MiB build without Secure Boot, then the 2 MiB
# one.
OVMF_CANDIDATES = [
    ("/usr/share/OVMF/OVMF_CODE_4M.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
    ("/usr/share/OVMF/OVMF_CODE.fd", "/usr/share/OVMF/OVMF_VARS.fd"),
]
# The SMM build: SMM communication and a LockBox handler in SMRAM. Its
# variable store without enrolled keys leaves Secure Boot off, so unsigned
# images load; it keeps the built-in shell.
OVMF_SMM_CANDIDATES = [
    ("/usr/share/OVMF/OVMF_CODE_4M.secboot.fd", "/usr/share/OVMF/OVMF_VARS_4M.fd"),
]
# The Secure Boot build: the SMM build's code (the same bytes as
# OVMF_CODE_4M.secboot.fd) with a variable store that enrolls Debian's test
# key and turns Secure Boot on.
OVMF_SECURE_BOOT_CANDIDATES = [
    ("/usr/share/OVMF/OVMF_CODE_4M.snakeoil.fd", "/usr/share/OVMF/OVMF_VARS_4M.snakeoil.fd"),
]


def find_ovmf(code, variables, smm, secure_boot=False):
    if code or variables:
        if not (code and variables):
            raise RunError("give both --ovmf-code and --ovmf-vars")
        candidates = [(code, variables)]
    elif secure_boot:
        candidates = OVMF_SECURE_BOOT_CANDIDATES
    else:
        candidates = OVMF_SMM_CANDIDATES if smm else OVMF_CANDIDATES
    for code_path, vars_path in candidates:
        if os.path.isfile(code_path) and os.path.isfile(vars_path):
            return code_path, vars_path
    raise RunError("no OVMF firmware found (tried " + ", ".join(c for c, _ in candidates)
                   + "): run scripts/setup (Debian's ovmf)")


def fresh_work_dir(path):
    """The run's folder, emptied; QEMU's options cannot name a path with a
    comma."""
    work_dir = os.path.abspath(path)
    if "," in work_dir:
        raise RunError(f"the work directory {work_dir} has a comma, which QEMU's options cannot carry")
    shutil.rmtree(work_dir, ignore_errors=True)
    os.makedirs(work_dir)
    return work_dir


def machine_command(qemu, machine, serial, firmware, disk):
    """QEMU's command line: the machine options, where the serial port goes,
    the firmware's options, and the test disk."""
    return [
        qemu,
        *machine, "-accel", "tcg", "-m", "256", "-smp", "1",
        "-nodefaults", "-no-reboot", "-display", "none", "-monitor", "none",
        "-serial", serial,
        "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
        *firmware,
        "-drive", f"if=none,id=testdisk,format=raw,file={disk}",
        "-device", "ide-hd,drive=testdisk,bus=ide.0",
    ]


def keep_command(work_dir, command, extra_lines=()):
    """qemu-command.txt: the command line, then what was typed at the console."""
    with open(os.path.join(work_dir, "qemu-command.txt"), "w") as out:
        out.write(" ".join(command) + "\n" + "".join(line + "\n" for line in extra_lines))


def boot_ovmf(qemu, ovmf_code, ovmf_vars, disk, work_dir, time_limit, smm):
    """Runs the machine once on OVMF's code and a copy of its variable store;
    returns (exit status, timed out, seconds, QEMU's own output, serial log
    path)."""
    # Each run writes its own copy of the variable store.
    variables = os.path.join(work_dir, "OVMF_VARS.fd")
    shutil.copyfile(ovmf_vars, variables)
    serial_log = os.path.join(work_dir, "serial.log")
    machine = ["-machine", "q35,smm=on", "-global", "driver=cfi.pflash01,property=secure,value=on"] if smm \
        else ["-machine", "q35"]
    command = machine_command(qemu, machine, f"file:{serial_log}", [
        "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={ovmf_code}",
        "-drive", f"if=pflash,format=raw,unit=1,file={variables}",
    ], disk)
    keep_command(work_dir, command)

    started = time.monotonic()
    timed_out = False
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT)
    try:
        output, _ = process.communicate(timeout=time_limit)
    except subprocess.TimeoutExpired:
        timed_out = True
        process.kill()
        output, _ = process.communicate()
    elapsed = time.monotonic() - started
    return process.returncode, timed_out, elapsed, output.decode("latin-1", "replace"), serial_log


class Console:
    """A machine whose serial console is QEMU's standard input and output;
    all it prints is kept in the serial log."""

    def __init__(self, command, log_path, deadline):
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        self.log = open(log_path, "wb")
        self.deadline = deadline
        self.seen = b""

    def wait_for(self, token):
        """True once token appears in what came since the last command."""
        while time.monotonic() < self.deadline:
            if token in self.seen:
                return True
            ready, _, _ = select.select([self.process.stdout], [], [], 0.2)
            if ready:
                data = os.read(self.process.stdout.fileno(), 65536)
                if not data:
                    return token in self.seen
                self.seen += data
                self.log.write(data)
        return False

    def send(self, line):
        self.seen = b""
        self.process.stdin.write(line.encode() + b"\n")
        self.process.stdin.flush()

    def finish(self):
        """QEMU's exit status, and whether it had to be killed at the deadline."""
        self.wait_for(b"\0never\0")  # read on until the machine ends or the deadline
        timed_out = False
        try:
            self.process.wait(timeout=max(0.0, self.deadline - time.monotonic()))
        except subprocess.TimeoutExpired:
            timed_out = True
            self.process.kill()
            self.process.wait()
        rest = self.process.stdout.read()
        self.log.write(rest or b"")
        self.log.close()
        return self.process.returncode, timed_out


def u_boot_command(qemu, u_boot, disk):
    """U-Boot on the q35 machine, its console on standard input and output."""
    return machine_command(qemu, ["-machine", "q35"], "stdio", ["-bios", u_boot], disk)
