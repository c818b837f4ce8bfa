"""Command line: version, help and build output, and every option error."""

import subprocess

import pytest

from halvo_test import run

VERSION = "halvo version: halvo/1.23.1\n"

USAGE = (
    "Usage: halvo [-?hvVtTq] [-s signal] [-p prefix]\n"
    "             [-e filename] [-c filename] [-g directives]\n"
    "\n"
    "Options:\n"
    "  -?,-h         : this help\n"
    "  -v            : show version and exit\n"
    "  -V            : show version and configure options then exit\n"
    "  -t            : test configuration and exit\n"
    "  -T            : test configuration, dump it and exit\n"
    "  -q            : suppress non-error messages during configuration testing\n"
    "  -s signal     : send signal to a master process: stop, quit, reopen, reload\n"
    "  -p prefix     : set prefix path (default: /var/lib/dwo/web-server/)\n"
    "  -e filename   : set error log file (default: /var/lib/dwo/web-server/log/error.log)\n"
    "  -c filename   : set configuration file (default: /var/lib/dwo/web-server/halvo.conf)\n"
    "  -g directives : set global directives out of configuration file\n"
    "\n"
)


def test_version():
    r = run("-v")
    assert (r.returncode, r.stdout, r.stderr) == (0, "", VERSION)


@pytest.mark.parametrize("flag", ["-h", "-?", "-hv", "-vh"])
def test_help(flag):
    r = run(flag)
    assert (r.returncode, r.stdout, r.stderr) == (0, "", VERSION + USAGE)


def test_build_details():
    r = run("-V")
    assert r.returncode == 0 and r.stdout == ""
    lines = r.stderr.split("\n")
    assert lines[0] + "\n" == VERSION
    assert lines[1].startswith("built by gcc ") and lines[1].endswith(" ")
    assert lines[2].startswith("built with OpenSSL ")
    # the library running now is the one built against, or it is named
    ver = subprocess.run(["openssl", "version"], capture_output=True, text=True).stdout
    assert ver.split()[1] in lines[2]
    assert lines[3] == "TLS SNI support enabled"
    assert lines[4].startswith("configure arguments: --prefix=/var/lib/dwo/web-server/ ")
    for path in ("--conf-path=/var/lib/dwo/web-server/halvo.conf",
                 "--pid-path=/var/lib/dwo/web-server/log/halvo.pid",
                 "--error-log-path=/var/lib/dwo/web-server/log/error.log",
                 "--http-log-path=/var/lib/dwo/web-server/log/access.log"):
        assert path in lines[4]
    assert lines[5:] == [""]


def test_help_and_build_details_chained():
    r = run("-hV")
    assert r.returncode == 0
    assert r.stderr.startswith(VERSION + USAGE + "built by ")


@pytest.mark.parametrize("args, message", [
    (["x"], 'invalid option: "x"'),
    (["-v", "stray"], 'invalid option: "stray"'),
    (["-k"], 'invalid option: "k"'),
    (["-vk"], 'invalid option: "k"'),
    (["-p"], 'option "-p" requires directory name'),
    (["-c"], 'option "-c" requires file name'),
    (["-e"], 'option "-e" requires file name'),
    (["-g"], 'option "-g" requires parameter'),
    (["-s"], 'option "-s" requires parameter'),
    (["-s", "restart"], 'invalid option: "-s restart"'),
    (["-sstop2"], 'invalid option: "-s stop2"'),
    (["-v", "-s"], 'option "-s" requires parameter'),
])
def test_option_errors(args, message):
    r = run(*args)
    assert (r.returncode, r.stdout, r.stderr) == (1, "", "halvo: " + message + "\n")


def test_errors_stop_before_version():
    # options are read first; an error prints nothing else
    r = run("-v", "-x")
    assert (r.returncode, r.stderr) == (1, 'halvo: invalid option: "x"\n')


def test_lone_dash_is_skipped_and_values_take_rest_of_argument():
    assert run("-", "-v").stderr == VERSION
    # a value takes the rest of its argument: in -pvx the prefix is "vx"
    r = run("-pvx", "-v")
    assert (r.returncode, r.stderr) == (0, VERSION)
    r = run("-p", "/srv/x", "-e", "stderr", "-c", "a.conf", "-g", "x;", "-v")
    assert (r.returncode, r.stderr) == (0, VERSION)
