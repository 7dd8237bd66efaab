"""The rig's one error type, and the two ways a step fails with it: a
command that exits non-zero, an expectation that does not hold."""

import subprocess


class RigError(Exception):
    """A step of the rig or a scenario's expectation failed."""


def run(command, **kwargs):
    """command's standard output; RigError with its stderr when it exits non-zero."""
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        raise RigError(f"{' '.join(command)} failed ({result.returncode}): {result.stderr.strip()}")
    return result.stdout


def expect(condition, what):
    if not condition:
        raise RigError(what)
