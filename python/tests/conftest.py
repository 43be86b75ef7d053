"""The package's tests run against virtual cards served by `tqx5903 sim`.

    python3 -m pytest python/tests --library build/libTQX5903.so.1 --tool build/tqx5903

Without --library the package finds the library as it does for any
program, then this source tree's build/ is tried; when neither has it, the
tests that need it are skipped with one reason. Without --tool the package
finds the program beside the library. The settings store and the home
directory are private to the run, and removed after it.
"""

import os
import shutil
import tempfile
from pathlib import Path

import pytest

_SOURCE_BUILD = Path(__file__).resolve().parents[2] / "build" / "libTQX5903.so.1"


def pytest_addoption(parser):
    parser.addoption("--library", help="the libTQX5903.so.1 to test")
    parser.addoption("--tool", help="the tqx5903 program that serves the virtual cards")


def pytest_configure(config):
    private = tempfile.mkdtemp(prefix="tqx5903-pytest-")
    for variable in ("XDG_CONFIG_HOME", "HOME"):
        os.environ[variable] = os.path.join(private, variable.lower())
        os.makedirs(os.environ[variable])
    # No card outside simulate(): an empty runtime directory of the run's own.
    os.environ["XDG_RUNTIME_DIR"] = os.path.join(private, "runtime")
    os.makedirs(os.environ["XDG_RUNTIME_DIR"], mode=0o700)
    config.tqx_private = private
    # tmp_path's directories too, so that the run leaves nothing in $TMPDIR.
    if not config.option.basetemp:
        config.option.basetemp = os.path.join(private, "tmp")
    config.tqx_library, config.tqx_missing = _find_library(config.getoption("library"))


def pytest_unconfigure(config):
    private = getattr(config, "tqx_private", None)
    if private:
        shutil.rmtree(private, ignore_errors=True)


def _find_library(given):
    """The loaded library's path, or None and why it is missing."""
    import tqx5903
    if given:
        return tqx5903.load_library(given), None
    try:
        return tqx5903.load_library(), None
    except tqx5903.TQX5903Error as error:
        if _SOURCE_BUILD.is_file():
            return tqx5903.load_library(_SOURCE_BUILD), None
        return None, (f"the TQX5903 library was not found (give --library PATH, or build "
                      f"{_SOURCE_BUILD.parent}): {error}")


def pytest_report_header(config):
    if config.tqx_library is None:
        return [config.tqx_missing]
    return [f"library: {config.tqx_library}"]


def pytest_collection_modifyitems(config, items):
    if config.tqx_library is not None:
        return
    skip = pytest.mark.skip(reason="no TQX5903 library (why: the header above)")
    for item in items:
        if "library" in item.fixturenames:
            item.add_marker(skip)


@pytest.fixture(scope="session")
def library(pytestconfig):
    return pytestconfig.tqx_library


@pytest.fixture(scope="session")
def tool(pytestconfig, library):
    import tqx5903
    return tqx5903.find_tool(pytestconfig.getoption("tool"))


@pytest.fixture
def sim(tool):
    """One paced virtual card (physical ID 0), with this process pointed at it."""
    import tqx5903
    with tqx5903.simulate(cards=[0], tool=tool) as simulation:
        yield simulation


@pytest.fixture
def card(sim):
    import tqx5903
    with tqx5903.open(logical=0) as opened:
        yield opened
