"""Modules the tests build apart from the program and load with load_module,
with the command the build wrote (objs/hlv_module_cxx)."""

import os
import shlex
import subprocess

from .paths import OBJS


def module_cxx():
    """The compiler command with the program's flags and include folders."""
    path = os.path.join(OBJS, "hlv_module_cxx")
    with open(path) as f:
        return shlex.split(f.read())


def build_module(source, out_dir):
    """Builds one source into out_dir/<its name>.so and returns that path."""
    name = os.path.splitext(os.path.basename(source))[0]
    so = os.path.join(str(out_dir), name + ".so")
    cmd = module_cxx() + [source, "-o", so]
    r = subprocess.run(cmd, capture_output=True, text=True)
    assert r.returncode == 0, " ".join(cmd) + "\n" + r.stderr
    return so


def echo_conf(modules, port, body="", workers=2,
              events="worker_connections 64;", listen=""):
    """A configuration serving the echo module on 127.0.0.1:port; body
    goes at the main level, listen after the address (" reuseport")."""
    return (
        "load_module %s;\n"
        "worker_processes %d;\n"
        "pid log/halvo.pid;\n"
        "error_log log/error.log notice;\n"
        "echo_listen 127.0.0.1:%d%s;\n"
        "%s\n"
        "events { %s }\n" % (modules["hlv_test_echo_module"], workers, port,
                             listen, body, events))
