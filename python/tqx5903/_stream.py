"""The stream engine: a reader thread that reads the card into reusable
buffers and does the integer part of the conversion in place, and the
blocks of volts or codes the caller iterates."""

from __future__ import annotations

import atexit
import queue
import signal
import threading
import time
import warnings
import weakref
from typing import TYPE_CHECKING, Iterator, Optional, Tuple

import numpy as np

from ._library import TQX5903Error
from ._plan import Plan
from ._wire import OVERRUN_BIT, OVERRUN_BYTE

if TYPE_CHECKING:
    from ._card import Card

# Reads of about 1/20 s, and of at most a quarter of the card's 65,536-word
# buffer (what the card hands over in one piece): Ctrl-C and the stop lose
# little time (the stop's slow clock drains what a read still waits for),
# and at the card's top rate a read keeps pace with its clock.
_READS_PER_SECOND = 20
_READ_CAP_WORDS = 16384
MAX_BLOCK_WORDS = 1 << 20
# Filled buffers that may wait for the loop before the reader waits too.
_READ_BUFFERS = 4
# How often the controlling thread looks at the card's overrun flag.
_OVERRUN_CHECK_SECONDS = 0.2
# How long the controlling thread waits in one go, so that Ctrl-C is seen.
_WAIT_SLICE_SECONDS = 0.1


class OverrunWarning(UserWarning):
    """The card dropped samples: the reader fell behind its buffer."""


class Block:
    """A block of a stream: `data` (scans, channels) and its time axis."""

    __slots__ = ("data", "first_scan", "_plan", "_time")

    def __init__(self, data: np.ndarray, first_scan: int, plan: Plan) -> None:
        self.data = data
        self.first_scan = first_scan  # index of its first scan in the stream
        self._plan = plan
        self._time: Optional[np.ndarray] = None

    @property
    def time(self) -> np.ndarray:
        """Seconds from the start (or the trigger crossing) of each scan."""
        if self._time is None:
            self._time = self._plan.times(self.first_scan, len(self.data))
        return self._time

    def __len__(self) -> int:
        return len(self.data)

    def __repr__(self) -> str:
        return f"Block(scans {self.first_scan}..{self.first_scan + len(self.data) - 1}, shape {self.data.shape})"


_END = object()

# Streams still running when the interpreter ends are stopped first, so that
# no reader is left waiting in the library as it unloads.
_running: "weakref.WeakSet[Stream]" = weakref.WeakSet()


@atexit.register
def _stop_running_streams() -> None:
    for stream in list(_running):
        stream._stop_quietly()


class Stream:
    """A running acquisition, read block by block.

    A reader thread calls TQX5903_ReadDeviceAD in a loop into four reusable
    buffers and does the integer part of the conversion in place right after
    each read, while the words are in its processor's cache; iterating turns
    each buffer into blocks of volts or codes (new arrays, see :class:`Block`) and
    gives the buffer back. Small blocks are read several at a time (up to
    1/20 s or 16,384 words a read), so that handing a read from the reader
    thread to the loop, which costs some tens of microseconds, is not paid
    for every small block. When the loop falls four buffers behind, the
    reader waits and the card's own buffer takes up the slack.

    The stream stops at :meth:`stop`, at the end of a ``with`` block, when a
    ``for`` loop over it is left early (break, an exception, Ctrl-C), after
    `samples` scans, or when a read fails; the stop is TQX5903_ReleaseDeviceAD
    from the thread that iterates, as the library intends. Blocks read
    before the stop are not lost: iterating after the stop gives them, then
    ends. A read that completes while the stop runs is dropped, since the
    stop reprograms the sample clock to end it. A failed read ends the
    stream with its TQX5903Error, after the blocks read before it (and the
    words it still delivered).

    `overrun` is True once the card reported dropped samples (checked about
    every 0.2 s and at the stop; an :class:`OverrunWarning` is issued once):
    scans are cut from the stream by position, so after the gap the times
    run early and the words no longer fall on their channels.
    """

    def __init__(self, card: "Card", plan: Plan, scans: Optional[int], block_scans: Optional[int],
                 out: Optional[np.ndarray] = None) -> None:
        self._lib = card._lib
        self._handle = card._require_open()
        # The card forgets its stream once it has stopped, so that a stream
        # (and a read's output) lives only as long as its caller keeps it.
        self._card = weakref.ref(card)
        self._plan = plan
        self._remaining_words = None if scans is None else scans * plan.channels + plan.lead_in
        channels = plan.channels
        # A read of about 1/20 s, within the cap, and never more than asked for.
        read_scans = max(1, min(int(plan.rate / _READS_PER_SECOND), _READ_CAP_WORDS // channels))
        if block_scans is None:
            block_scans = read_scans
        block_scans = max(1, min(block_scans, MAX_BLOCK_WORDS // channels))
        if scans is not None:
            block_scans = max(1, min(block_scans, scans))
        # Blocks smaller than a read are read several at a time.
        per_read = max(1, read_scans // block_scans)
        if scans is not None:
            per_read = max(1, min(per_read, -(-scans // block_scans)))
        self._block_scans = block_scans
        self._read_words = block_scans * per_read * channels  # words of one read
        self._buffers = [np.empty(self._read_words + plan.lead_in, dtype=np.uint16)
                         for _ in range(_READ_BUFFERS)]
        self._pointers = [self._lib.words_pointer(b) for b in self._buffers]
        self._out = out  # read(): the blocks are converted into this array
        # The buffers the reader may fill (None: stop), and the filled ones.
        self._free: "queue.SimpleQueue" = queue.SimpleQueue()
        self._filled: "queue.SimpleQueue" = queue.SimpleQueue()
        self._releasing = False
        self._stopped = False
        # stop() may come from the card's close() on another thread while
        # the iterating thread stops too; status reads end before the stop
        # returns, since the card's handle may be released right after it.
        self._stop_lock = threading.Lock()
        self._status_lock = threading.Lock()
        self._released = False
        self._started = False
        self._ended = False
        self._error: Optional[TQX5903Error] = None
        # Reader side: the words of a scan cut by a read's end, and the
        # words still to skip before the first whole scan.
        self._carry = np.empty(0, dtype=np.uint16)
        self._skip = plan.lead_in
        self._prepared = 0   # scans prepared by the reader
        self._scans = 0      # scans handed to the caller
        self._overrun: Optional[bool] = False
        self._warned = False
        self._next_check = 0.0
        self._reader: Optional[threading.Thread] = None
        # Set by the reader when it has read every word asked for.
        self._read_all = False
        self._overrun_at_end: Optional[bool] = False
        # The read being handed out block by block: (index, prepared, first
        # scan) and how many of its scans are handed out.
        self._current: Optional[Tuple[int, np.ndarray, int]] = None
        self._current_at = 0
        card._stream = self

    # -- properties ---------------------------------------------------------
    @property
    def rate(self) -> float:
        """Scans per second the card really runs at (per channel)."""
        return self._plan.rate

    @property
    def channels(self) -> range:
        return range(self._plan.first, self._plan.first + self._plan.channels)

    @property
    def scans(self) -> int:
        """Scans delivered so far."""
        return self._scans

    @property
    def overrun(self) -> Optional[bool]:
        """True when the card dropped samples; None when its status could not be read."""
        return self._overrun

    @property
    def running(self) -> bool:
        return self._started and not self._stopped

    # -- start and stop -----------------------------------------------------
    def _start(self) -> None:
        lib, para = self._lib, self._plan.para
        if self._plan.trigger is not None:
            lib.set_trigger_level(self._handle, self._plan.trigger.level_mv)
        try:
            lib.init_ad(self._handle, para)
        except TQX5903Error as error:
            # A failed start is not undone by the library: the card may be
            # sampling already (its first read is what failed).
            try:
                lib.release_ad(self._handle)
            except TQX5903Error:
                pass
            if para.TriggerMode != 0 and error.function == "TQX5903_InitDeviceAD":
                error.args = (error.args[0] + " (no trigger crossing within the card's read timeout?)",)
            self._stopped = True
            raise
        self._started = True
        _running.add(self)
        for index in range(_READ_BUFFERS):
            self._free.put(index)
        self._next_check = time.monotonic() + _OVERRUN_CHECK_SECONDS
        self._reader = threading.Thread(target=self._read_loop, name="tqx5903-reader", daemon=True)
        self._reader.start()

    def _read_loop(self) -> None:
        # Ctrl-C belongs to the controlling thread; a read never sees it.
        signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT, signal.SIGTERM})
        read = self._lib.read_ad
        first = True
        try:
            while self._remaining_words is None or self._remaining_words > 0:
                index = self._free.get()
                if index is None or self._releasing:
                    break
                words = self._read_words + (self._plan.lead_in if first else 0)
                if self._remaining_words is not None:
                    words = min(words, self._remaining_words)
                first = False
                error = None
                try:
                    got = read(self._handle, self._pointers[index], words)
                except TQX5903Error as failure:
                    error, got = failure, failure.words_read or 0
                if self._releasing:
                    break
                if self._remaining_words is not None:
                    self._remaining_words -= words
                # A failed read still delivered its first words, on the clock.
                self._filled.put((index, *self._prepare_block(self._buffers[index][:min(got, words)])))
                if error is not None:
                    self._error = error
                    break
            else:
                self._overrun_at_end = self._card_overran()
                self._read_all = True
        finally:
            self._filled.put(_END)

    def _prepare_block(self, words: np.ndarray) -> Tuple[np.ndarray, int]:
        """The whole scans of a read, prepared, and the index of the first."""
        if self._skip:
            skipped = min(self._skip, len(words))
            words, self._skip = words[skipped:], self._skip - skipped
        if len(self._carry):
            words = np.concatenate((self._carry, words))
        whole = len(words) - len(words) % self._plan.channels
        if whole != len(words) or len(self._carry):
            self._carry = words[whole:].copy()
        first_scan = self._prepared
        self._prepared += whole // self._plan.channels
        return self._plan.prepare(words[:whole]), first_scan

    def stop(self) -> None:
        """Stops the acquisition (TQX5903_ReleaseDeviceAD) and the reader.
        Blocks read before it can still be iterated. Raises TQX5903Error when
        the release fails on a card that had not failed already."""
        with self._stop_lock:
            if self._stopped or not self._started:
                self._stopped = True
                return
            self._stopped = True
            _running.discard(self)
            if self._error is None:
                self._check_overrun(force=True)
            self._releasing = True
            self._free.put(None)
            release_error = None
            try:
                self._lib.release_ad(self._handle)
            except TQX5903Error as error:
                release_error = error
            assert self._reader is not None
            self._reader.join()
            with self._status_lock:
                self._released = True
            card = self._card()
            if card is not None and card._stream is self:
                card._stream = None
        if release_error is not None and self._error is None:
            raise release_error

    def _card_overran(self) -> Optional[bool]:
        """The card's overrun flag from its status block; None when unreadable."""
        try:
            block = self._lib.status_block(self._handle)
        except TQX5903Error:
            return None
        return bool(block[OVERRUN_BYTE] & OVERRUN_BIT)

    def _check_overrun(self, force: bool = False) -> None:
        """Looks at the overrun flag (at most every 0.2 s unless forced).
        Once the reader has read every word asked for, the card samples on
        until the stop, so only what the reader saw right after its last
        read counts."""
        if self._read_all:
            overran = self._overrun_at_end
        else:
            now = time.monotonic()
            if not force and now < self._next_check:
                return
            self._next_check = now + _OVERRUN_CHECK_SECONDS
            with self._status_lock:
                if self._released:
                    return
                overran = self._card_overran()
        if overran is None:
            if not self._overrun:
                self._overrun = None
        elif overran:
            self._overrun = True
            if not self._warned:
                self._warned = True
                warnings.warn("the TQX5903 card dropped samples (overrun): the reader fell behind; "
                              "times after the gap run early", OverrunWarning, stacklevel=4)

    # -- iteration ----------------------------------------------------------
    def __iter__(self) -> Iterator[Block]:
        """The blocks, in order. Leaving the loop early (break, an exception,
        Ctrl-C) stops the acquisition; iterating again gives the blocks that
        were read before the stop."""
        try:
            while True:
                item = self._next_block()
                if item is None:
                    return
                data, first_scan = item
                if len(data):
                    yield Block(data, first_scan, self._plan)
        except GeneratorExit:
            self._stop_quietly()
            raise

    def _stop_quietly(self) -> None:
        try:
            self.stop()
        except TQX5903Error:
            pass

    def _next_block(self) -> Optional[Tuple[np.ndarray, int]]:
        """The next finished block and the index of its first scan; None at
        the end (after raising the error of a failed read once)."""
        if not self._started or self._ended:
            return None
        if self._current is None:
            try:
                item = self._wait()
            except BaseException:
                self.stop()
                raise
            if item is _END:
                self._ended = True
                self.stop()
                self._let_go()
                if self._error is not None:
                    error, self._error = self._error, None
                    raise error
                return None
            self._current, self._current_at = item, 0
        index, prepared, read_first_scan = self._current
        at = self._current_at
        piece = prepared[at:at + self._block_scans]
        first_scan = read_first_scan + at
        out = None if self._out is None else self._out[first_scan:first_scan + len(piece)]
        data = self._plan.finish(piece, out)
        self._current_at = at + len(piece)
        if self._current_at >= len(prepared):
            self._current = None
            self._free.put(index)
        self._scans += len(data)
        return data, first_scan

    def _let_go(self) -> None:
        """Drops the read buffers and the output array once every block has
        been handed out (the reader has ended by then)."""
        self._buffers = []
        self._pointers = []
        self._out = None
        self._carry = np.empty(0, dtype=np.uint16)

    def _wait(self):
        if not self._stopped:
            self._check_overrun()
        while True:
            try:
                return self._filled.get(timeout=_WAIT_SLICE_SECONDS)
            except queue.Empty:
                if not self._stopped:
                    self._check_overrun()

    def __enter__(self) -> "Stream":
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        if exc_type is None:
            self.stop()
            return
        self._stop_quietly()  # the exception already on its way says more

    def __del__(self) -> None:
        if getattr(self, "_started", False) and not getattr(self, "_stopped", True):
            try:
                self.stop()
            except Exception:
                pass
