"""What every part of the harness shares: its error, and the host tools it
runs."""

import shutil
import subprocess


class RunError(Exception):
    """A run that cannot start: a missing or unusable input or tool."""


def need_tool(name):
    path = shutil.which(name)
    if path is None:
        raise RunError(f"{name} not found: run scripts/setup "
                       "(Debian's qemu-system-x86, ovmf and mtools)")
    return path


def run_tool(command, what):
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, text=True)
    if result.returncode != 0:
        raise RunError(f"{what} failed with status {result.returncode}: {' '.join(command)}\n"
                       f"{result.stdout}{result.stderr}")
