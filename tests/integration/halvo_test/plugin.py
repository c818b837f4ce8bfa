"""The fixtures of every end-to-end test: a prefix, the server under test,
and the test modules."""

import glob
import os
import pathlib
import shutil
import tempfile

import pytest

from .modules import build_module
from .server import Server

MODULES = os.path.join(os.path.dirname(os.path.dirname(
    os.path.abspath(__file__))), "modules")
# the module templates are built and loaded as the test modules are, so
# that what a newcomer copies builds and works
TEMPLATES = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(
    os.path.dirname(os.path.abspath(__file__))))), "src", "http", "modules",
    "template")


@pytest.fixture
def prefix():
    """A temporary prefix the worker user can read (CI runs as root).

    Not below pytest's own temporary directory: that one is root's alone,
    so a worker could not even pass through it."""
    path = pathlib.Path(tempfile.mkdtemp(prefix="hlv_test_"))
    os.chmod(path, 0o755)
    (path / "log").mkdir()
    yield path
    shutil.rmtree(path, ignore_errors=True)


@pytest.fixture
def server(prefix, request):
    """Factory: server(conf, allowed=[regex...]) -> Server (not started).

    At the end each is stopped; an alert, crit or emerg line in its error
    log that allowed does not match fails the test."""
    made = []

    def make(conf, allowed=()):
        s = Server(prefix, conf, allowed)
        made.append(s)
        return s

    yield make

    rep = getattr(request.node, "rep_call", None)
    for s in made:
        s.stop()
        bad = s.bad_lines()
        if (rep is not None and rep.failed) or bad:
            print("---- error log ----\n" + s.log_text())
        assert not bad, "unexpected alert/crit/emerg lines:\n" + "\n".join(bad)


@pytest.fixture(params=["tmpfs", "fsize"])
def full_disk(request, prefix):
    """A folder prefix/full on which writes fail (halvo_test.disks)."""
    from .disks import FullDisk
    disk = FullDisk(request.param, prefix / "full")
    request.addfinalizer(disk.release)
    disk.prepare()
    return disk


@pytest.fixture(scope="session")
def test_modules(tmp_path_factory):
    """Every tests/integration/modules/*.cpp and module template built as
    a loadable module: name -> path."""
    out = tmp_path_factory.mktemp("modules")
    built = {}
    for src in sorted(glob.glob(os.path.join(MODULES, "*.cpp"))
                      + glob.glob(os.path.join(TEMPLATES, "*.cpp"))):
        so = build_module(src, out)
        built[os.path.splitext(os.path.basename(so))[0]] = so
    return built


@pytest.hookimpl(tryfirst=True, hookwrapper=True)
def pytest_runtest_makereport(item, call):
    outcome = yield
    rep = outcome.get_result()
    setattr(item, "rep_" + rep.when, rep)
