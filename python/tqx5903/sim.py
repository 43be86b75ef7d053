"""Virtual cards for a program's own tests: :func:`simulate` runs
``tqx5903 sim`` in a private runtime directory and points this process at
it, so that the cards it serves are exactly the ones this process finds.
"""

from __future__ import annotations

import contextlib
import os
import shutil
import signal
import subprocess
import tempfile
import threading
from pathlib import Path
from typing import Iterator, List, Optional, Sequence, Union

from . import _library
from ._library import TQX5903Error

# The library looks for card sockets under $XDG_RUNTIME_DIR at every
# enumeration, so changing the variable in this process is enough.
_RUNTIME_VARIABLE = "XDG_RUNTIME_DIR"
_READY_LINE = "ready"
_START_TIMEOUT_SECONDS = 10.0
_STOP_TIMEOUT_SECONDS = 5.0
_TOOL_NAME = "tqx5903"

# One card of simulate(): a physical ID or a card text of ``tqx5903 sim``.
CardOptions = Union[int, str]


class Simulation:
    """The running server of :func:`simulate`."""

    def __init__(self, process: subprocess.Popen, runtime_dir: str, tool: str) -> None:
        self.process = process
        self.runtime_dir = runtime_dir
        self.tool = tool

    def __repr__(self) -> str:
        state = "running" if self.process.poll() is None else f"ended ({self.process.returncode})"
        return f"<tqx5903.Simulation pid={self.process.pid} {state} in {self.runtime_dir}>"

    def kill(self) -> None:
        """Ends the server at once (SIGKILL): its cards vanish, as if unplugged."""
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()


def find_tool(tool: Optional[os.PathLike] = None) -> str:
    """The ``tqx5903`` program: `tool` if given, else the one beside the
    loaded library (a build directory holds both), in ``../bin`` of it (an
    installed prefix), then on PATH."""
    if tool is not None:
        path = os.path.abspath(os.fspath(tool))
        if not os.access(path, os.X_OK):
            raise TQX5903Error(f"the tqx5903 program {path} is not an executable file")
        return path
    library_dir = Path(_library.load().path).parent
    searched = []
    for candidate in (library_dir / _TOOL_NAME, library_dir.parent / "bin" / _TOOL_NAME):
        searched.append(str(candidate))
        if candidate.is_file() and os.access(candidate, os.X_OK):
            return str(candidate)
    on_path = shutil.which(_TOOL_NAME)
    if on_path:
        return on_path
    searched.append("PATH")
    raise TQX5903Error("the tqx5903 program (which serves virtual cards) was not found; searched "
                       + ", ".join(searched) + ". Give its path: simulate(..., tool=PATH).")


def _card_arguments(cards: Sequence[CardOptions]) -> List[str]:
    arguments: List[str] = []
    for card in cards:
        if isinstance(card, bool) or not isinstance(card, (int, str)):
            raise ValueError(f"a card is a physical ID or a tqx5903 sim card text, not {card!r}")
        if isinstance(card, int) and not 0 <= card <= 255:
            raise ValueError(f"a physical ID is 0 to 255, not {card}")
        arguments += ["--card", _absolute_replay(str(card))]
    if not arguments:
        raise ValueError("simulate() needs at least one card")
    return arguments


def _absolute_replay(card: str) -> str:
    """The server runs in a directory of its own: a recording to replay is
    named by its absolute path."""
    items = card.split(",")
    for index, item in enumerate(items):
        if item.startswith("replay="):
            items[index] = "replay=" + os.path.abspath(item[len("replay="):])
    return ",".join(items)


@contextlib.contextmanager
def simulate(cards: Sequence[CardOptions] = (0,), unpaced: bool = False,
             tool: Optional[os.PathLike] = None) -> Iterator[Simulation]:
    """Serves virtual cards to this process for the duration of a ``with`` block.

    cards: one entry per card, in logical order: a physical ID (``5``) or a
        card text of ``tqx5903 sim`` (``"5,unplug-after=500"``, ``"3,fail-status"``,
        ``"3,replay=run.h5"``: the card's inputs play a recording).
    unpaced: samples as fast as they are read instead of at the programmed rate.
    tool: the ``tqx5903`` program; default: beside the library, or on PATH.

    The server runs in a private runtime directory, and this process's
    XDG_RUNTIME_DIR points there until the block ends; then the server is
    stopped, the directory removed and the variable restored. Cards stay on
    the clock of the server, so blocks may not be nested or run at once in
    one process.
    """
    arguments = _card_arguments(cards)
    program = find_tool(tool)
    if unpaced:
        arguments.append("--unpaced")
    if not _lock.acquire(blocking=False):
        raise RuntimeError("simulate() is already active in this process; one at a time")
    try:
        runtime_dir = tempfile.mkdtemp(prefix="tqx5903-sim-")
        os.chmod(runtime_dir, 0o700)
        environment = dict(os.environ, **{_RUNTIME_VARIABLE: runtime_dir})
        # The server has a session (a process group) of its own: Ctrl-C in a
        # terminal reaches this process, which raises KeyboardInterrupt and
        # releases its cards while the server still serves them, and the
        # server is stopped after that.
        process = subprocess.Popen([program, "sim", *arguments], env=environment, cwd=runtime_dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, text=True, **_own_group())
        previous = os.environ.get(_RUNTIME_VARIABLE)
        try:
            _wait_until_ready(process)
            os.environ[_RUNTIME_VARIABLE] = runtime_dir
            yield Simulation(process, runtime_dir, program)
        finally:
            if previous is None:
                os.environ.pop(_RUNTIME_VARIABLE, None)
            else:
                os.environ[_RUNTIME_VARIABLE] = previous
            _stop(process)
            shutil.rmtree(runtime_dir, ignore_errors=True)
    finally:
        _lock.release()


_lock = threading.Lock()


def _own_group() -> dict:
    if os.name == "nt":
        return {"creationflags": subprocess.CREATE_NEW_PROCESS_GROUP}
    return {"start_new_session": True}


def _wait_until_ready(process: subprocess.Popen) -> None:
    assert process.stdout is not None
    lines: List[str] = []

    def watch() -> None:
        assert process.stdout is not None
        for line in process.stdout:
            lines.append(line.strip())
            if line.strip() == _READY_LINE:
                return

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    watcher.join(_START_TIMEOUT_SECONDS)
    if _READY_LINE in lines:
        return
    # Its reason is read before its pipes are closed.
    if process.poll() is None:
        process.kill()
        process.wait()
    problem = process.stderr.read().strip() if process.stderr else ""
    _stop(process)
    raise TQX5903Error(f"tqx5903 sim did not start: {problem or 'no ready line within 10 s'}")


def _stop(process: subprocess.Popen) -> None:
    if process.poll() is None:
        process.send_signal(signal.SIGTERM)
        try:
            process.wait(_STOP_TIMEOUT_SECONDS)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for stream in (process.stdout, process.stderr):
        if stream is not None:
            stream.close()
