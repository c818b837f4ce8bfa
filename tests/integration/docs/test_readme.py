"""The README's command lines: the benchmark and install lines run with or
without sudo, name scripts that exist, and the built-in prefix it gives is
the program's."""

import os
import pathlib
import re
import subprocess

from halvo_test import TOP, run

README = (pathlib.Path(TOP) / "README.md").read_text()


def commands():
    """The lines of the README's indented command blocks."""
    return [line.strip() for line in README.splitlines()
            if line.startswith("    ") and line.strip()]


def test_no_command_needs_sudo_to_be_there():
    lines = commands()
    assert [c for c in lines if re.match(r"sudo\s", c)] == []
    assignment = [c for c in lines if c.startswith("sudo=")]
    assert len(assignment) == 1
    # root gets an empty word: no sudo is run, none need be installed
    r = subprocess.run(["/bin/sh", "-c", assignment[0] + '; echo "[$sudo]"'],
                       capture_output=True, text=True, timeout=10)
    assert r.returncode == 0, r.stderr
    assert r.stdout == ("[]\n" if os.getuid() == 0 else "[sudo]\n")
    # every line that wants root asks through it
    for c in lines:
        if "cmake --install" in c or c.split()[0].endswith("bench/static.py"):
            assert c.startswith("$sudo "), c


def test_benchmarks_named_exist():
    """A script run as a command is executable; one given to python3
    is there."""
    direct, through = [], []
    for c in commands():
        words = [w for w in c.split() if w != "$sudo"]
        if re.match(r"bench/\w+\.py$", words[0]):
            direct.append(words[0])
        elif words[0].endswith("python3") and words[1].startswith("bench/"):
            through.append(words[1])
    assert direct and through
    assert [n for n in direct
            if not os.access(pathlib.Path(TOP) / n, os.X_OK)] == []
    assert [n for n in through if not (pathlib.Path(TOP) / n).is_file()] == []


def test_built_in_prefix_is_the_programs():
    prefix = re.search(r"--prefix=(\S+)", run("-V").stderr).group(1)
    assert "at the built-in\nprefix, `%s`" % prefix in README
    assert re.search(r"-DHLV_PREFIX=/\S+/`", README)
