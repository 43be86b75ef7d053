"""Ctrl-C in a terminal under simulate(): SIGINT to the whole foreground
process group, the virtual card's server included unless it has a group of
its own."""

import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

SCRIPT = textwrap.dedent("""
    import sys
    import tqx5903
    tqx5903.load_library(sys.argv[1])
    try:
        with tqx5903.simulate(cards=[0], tool=sys.argv[2]):
            with tqx5903.open(logical=0) as card:
                print("reading", flush=True)
                card.read(channels=range(8, 12), rate=20000, seconds=30)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
        sys.exit(3)
""")


@pytest.mark.skipif(os.name == "nt", reason="process groups and SIGINT are POSIX")
def test_ctrl_c_under_simulate_is_keyboard_interrupt(library, tool, tmp_path):
    package = os.path.dirname(os.path.dirname(os.path.abspath(__import__("tqx5903").__file__)))
    scratch = tmp_path / "tmp"
    scratch.mkdir()
    env = dict(os.environ, TMPDIR=str(scratch), PYTHONPATH=package)
    # The child leads a process group of its own, as a terminal's foreground
    # job does; the signal goes to the group, as the terminal sends it.
    child = subprocess.Popen([sys.executable, "-c", SCRIPT, library, tool], env=env, cwd=tmp_path,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                             start_new_session=True)
    try:
        assert child.stdout.readline().strip() == "reading"
        time.sleep(0.5)
        os.killpg(child.pid, signal.SIGINT)
        out, err = child.communicate(timeout=20)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
    assert (child.returncode, out.strip()) == (3, "interrupted"), err
    assert "TQX5903Error" not in err
    assert list(scratch.iterdir()) == []
