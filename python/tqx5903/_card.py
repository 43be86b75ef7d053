"""An open card: acquisitions, analog and digital outputs, counters, and
its settings."""

from __future__ import annotations

import contextlib
import threading
from typing import Any, Dict, Iterator, Mapping, NamedTuple, Optional, Tuple, Union

import numpy as np

from . import _library, _recording
from ._arguments import int_arg
from ._conversion import INPUT_RANGES_VOLTS
from ._library import ADPara, TQX5903Error
from ._plan import ChannelsArg, Plan, Trigger, channel_span, check_length, frequency_for, scan_count
from ._settings import Settings, field_name
from ._stream import MAX_BLOCK_WORDS, Stream
from ._wire import (ANALOG_OUTPUTS, BASE_CLOCK_HZ, CHANNEL_COUNT, COUNTERS, DA_CODE_LIMIT, TRIGGER_FALLING,
                    TRIGGER_ON_LEVEL, TRIGGER_RISING)


class _ReadingFields(NamedTuple):
    data: np.ndarray   # (scans, channels): volts (float64) or codes (uint16)
    time: np.ndarray   # (scans,) seconds from the start or the trigger crossing
    rate: float        # scans per second the card really ran at (per channel)
    overrun: Optional[bool]  # the card dropped samples; None: its status could not be read


class Reading(_ReadingFields):
    """What :meth:`Card.read` and :func:`tqx5903.load` return: data, time,
    rate and overrun (it unpacks as a tuple of these four).

    `recording_attrs` describes the acquisition as a recording's attributes
    do (channels, rates, trigger, card, start time; docs/recordings.md), or
    is None for a Reading made by hand. :meth:`save` writes the Reading as
    a recording.
    """

    recording_attrs: Optional[Dict[str, Any]] = None

    def __new__(cls, data, time, rate, overrun, recording_attrs: Optional[Dict[str, Any]] = None):
        self = super().__new__(cls, data, time, rate, overrun)
        self.recording_attrs = recording_attrs
        return self

    def save(self, path) -> None:
        """Writes this Reading as an HDF5 recording at `path` (replacing a
        file there); :func:`tqx5903.load` reads it back. Needs h5py."""
        _recording.save(self, path)


class Versions(NamedTuple):
    """What :meth:`Card.versions` returns."""

    firmware: int  # the card's firmware version (24 bits)
    library: int   # the library's fixed version number, 0x06010100


class Card:
    """An open card (from :func:`open`); a context manager that releases it.

    A card is used from one thread at a time (a stream's reader thread is
    the package's own), except that :meth:`close` may come from any thread:
    it waits for a call in progress, stops a running acquisition, and a
    read it cuts short raises TQX5903Error saying that the card was closed.
    `logical_id` and `physical_id` are what the card
    reports (None when its status cannot be read); `settings` is its
    :class:`Settings`.
    """

    def __init__(self, lib: _library.Library, handle) -> None:
        self._lib = lib
        self._handle = handle
        # Held by every call that uses the handle, and by close(): the
        # handle is never released under a call that uses it.
        self._lock = threading.RLock()
        self._stream: Optional[Stream] = None
        self.settings = Settings(self)
        self.logical_id: Optional[int] = None
        self.physical_id: Optional[int] = None
        try:
            self.logical_id, self.physical_id = lib.current_id(handle)
        except TQX5903Error:
            pass  # a card whose status cannot be read still opens; its IDs are unknown

    def _require_open(self):
        if self._handle is None:
            raise ValueError("the card is closed")
        return self._handle

    @contextlib.contextmanager
    def _using(self) -> Iterator[object]:
        """The handle, kept open until the block ends."""
        with self._lock:
            yield self._require_open()

    def close(self) -> None:
        """Stops a running stream and releases the card (TQX5903_ReleaseDevice).

        From another thread, it waits for a call in progress on the card
        (the start of an acquisition included) but not for a running
        acquisition, which it stops."""
        with self._lock:
            if self._handle is None:
                return
            handle, self._handle = self._handle, None
            try:
                stream = self._stream  # a stream that stops forgets itself here
                if stream is not None:
                    try:
                        stream.stop()
                    except TQX5903Error:
                        pass
            finally:
                self._lib.release_device(handle)

    def _call(self, function, *arguments):
        """`function(handle, *arguments)` with the handle kept open."""
        with self._using() as handle:
            return function(handle, *arguments)

    def __enter__(self) -> "Card":
        return self

    def __exit__(self, exc_type, exc, tb) -> None:
        self.close()

    def __del__(self) -> None:
        try:
            self.close()
        except Exception:
            pass

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else "open"
        return f"<tqx5903.Card logical {self.logical_id} physical {self.physical_id} {state}>"

    # -- identity -----------------------------------------------------------
    def versions(self) -> Versions:
        """The card's firmware version and the library's fixed version."""
        return Versions(*self._call(self._lib.dev_version))

    def device_count(self) -> int:
        """The number of cards the card's driver reports."""
        return self._call(self._lib.device_count)

    # -- analog input -------------------------------------------------------
    def _plan(self, channels: Optional[ChannelsArg], rate: Optional[float], trigger: Optional[Trigger],
              units: str, para: Optional[Mapping[str, int]], samples: Optional[int], seconds: Optional[float],
              required: bool) -> Tuple[Plan, Optional[int]]:
        """The acquisition and its length in scans. Every argument is checked
        before anything reaches the card; only what depends on the stored
        record is checked after it is read."""
        self._require_open()
        stream = self._stream
        if stream is not None and stream.running:
            raise ValueError("a stream already runs on this card; stop it first")
        if units not in ("volts", "codes"):
            raise ValueError(f'units must be "volts" or "codes", not {units!r}')
        if trigger is not None and not isinstance(trigger, Trigger):
            raise ValueError(f"trigger must be None or a tqx5903.Trigger, not {trigger!r}")
        span = None if channels is None else channel_span(channels)
        if rate is not None:
            frequency_for(rate, 1 if span is None else span[1] - span[0] + 1)
        check_length(samples, seconds)
        record = ADPara()
        if para is not None:
            base = dict(_library.AD_DEFAULTS, **{field_name(k): v for k, v in para.items()})
            for name, value in base.items():
                setattr(record, name, int_arg(name, value, -2**31, 2**31 - 1))
        else:
            record = self._call(self._lib.load_para)
        if span is not None:
            record.FirstChannel, record.LastChannel = span
        if not 0 <= record.FirstChannel <= record.LastChannel < CHANNEL_COUNT:
            raise ValueError(f"the stored channels {record.FirstChannel}-{record.LastChannel} are not "
                             f"a range of 0-15: give channels=")
        count = record.LastChannel - record.FirstChannel + 1
        if rate is not None:
            record.Frequency = frequency_for(rate, count)
        elif not 0 < record.Frequency <= BASE_CLOCK_HZ:
            raise ValueError(f"the stored Frequency {record.Frequency} is not usable: give rate=")
        record.TriggerMode = 0 if trigger is None else TRIGGER_ON_LEVEL
        if trigger is not None:
            record.TriggerDir = TRIGGER_RISING if trigger.rising else TRIGGER_FALLING
        plan = Plan(record, units, trigger)
        return plan, scan_count(plan, samples, seconds, required)

    def stream(self, channels: Optional[ChannelsArg] = None, rate: Optional[float] = None, *,
               samples: Optional[int] = None, seconds: Optional[float] = None,
               block_samples: Optional[int] = None,
               trigger: Optional[Trigger] = None, units: str = "volts",
               para: Optional[Mapping[str, int]] = None) -> Stream:
        """Starts a continuous acquisition and returns its :class:`Stream`.

        channels: the channels scanned in turn, consecutive within 0-15
            (range(8, 12), (8, 11), 8 or [8, 9, 10, 11]).
        rate: scans per second, that is samples per second on each channel;
            the card runs at the nearest rate its 40 MHz clock divides to
            (Stream.rate). The card's Frequency is rate x channels.
        samples / seconds: stop after this many samples per channel, that is
            scans (or seconds); default: until stopped.
        block_samples: samples per channel in a block (default about 1/20 s,
            and at most 16,384 words, which at the card's top rate is 1/2441 s).
        trigger: None starts at once; Trigger(level_mv, rising) starts when the
            first channel crosses the level (time 0 is the crossing).
        units: "volts" (float64, see volts()) or "codes" (uint16, 0-4095).
        para: the record to start from (ADPara fields by name, the record's
            defaults for the others); default: the card's stored settings. channels, rate
            and trigger replace what they name.
        """
        if block_samples is not None:
            block_samples = int_arg("block_samples", block_samples, 1, MAX_BLOCK_WORDS)
        plan, total = self._plan(channels, rate, trigger, units, para, samples, seconds, required=False)
        with self._using():
            stream = Stream(self, plan, total, block_samples)
            stream._start()
        return stream

    def read(self, channels: Optional[ChannelsArg] = None, rate: Optional[float] = None, *,
             samples: Optional[int] = None, seconds: Optional[float] = None,
             trigger: Optional[Trigger] = None, units: str = "volts",
             para: Optional[Mapping[str, int]] = None) -> Reading:
        """Acquires `samples` scans (or `seconds` of them; default 1 s) and
        returns a :class:`Reading`: data (scans, channels), time (seconds from
        the start or the trigger crossing, counting the 512 words the library
        discards at the start), the real rate and the overrun flag. The
        arguments are those of :meth:`stream`.

        Ctrl-C stops the card and raises KeyboardInterrupt. A failed read
        raises TQX5903Error; the card is stopped either way. So does a read
        cut short by :meth:`close` from another thread.
        """
        plan, total = self._plan(channels, rate, trigger, units, para, samples, seconds, required=True)
        described = _recording.describe(self, plan)
        data = np.empty((total, plan.channels), dtype=plan.dtype())
        with self._using():
            stream = Stream(self, plan, total, None, out=data)
            stream._start()
        filled = 0
        with stream:
            while stream._next_block() is not None:
                pass
            filled = stream.scans
        if filled < total and self._handle is None:
            raise _library.closed_error("TQX5903_ReadDeviceAD", f"the read, after {filled} of {total} scans")
        return Reading(data[:filled], plan.times(0, filled), plan.rate, stream.overrun,
                       recording_attrs=described)

    def record(self, path, channels: Optional[ChannelsArg] = None, rate: Optional[float] = None, *,
               samples: Optional[int] = None, seconds: Optional[float] = None,
               trigger: Optional[Trigger] = None,
               para: Optional[Mapping[str, int]] = None) -> "_recording.Recorded":
        """Acquires into an HDF5 recording at `path` (docs/recordings.md) as
        the data comes in, without holding it in memory: `samples` scans (or
        `seconds` of them; default 1 s), the arguments being those of
        :meth:`stream`. The file grows about once a second and can be read
        meanwhile; Ctrl-C or a failed read stops the card and leaves a file
        that says it ended early. Returns path, scans written, rate and
        overrun. Needs h5py."""
        plan, total = self._plan(channels, rate, trigger, "codes", para, samples, seconds, required=True)
        return _recording.record(self, path, plan, total)

    def set_trigger_level(self, level_mv: int) -> None:
        """Sets the analog trigger level, -10000 to 10000 mV."""
        level_mv = Trigger(level_mv).level_mv
        self._call(self._lib.set_trigger_level, level_mv)

    # -- analog output, digital I/O, counters -------------------------------
    def write_analog(self, channel: int, value: Union[int, float], *, units: str = "codes",
                     setup: int = 0) -> int:
        """Sets analog output `channel` (0-7) to a 12-bit code (0-4095) or,
        with units="volts", to the code nearest `value` volts on the +-10 V
        scale (-10 to +9.995 V). Returns the code written."""
        channel = int_arg("channel", channel, 0, ANALOG_OUTPUTS - 1)
        setup = int_arg("setup", setup, 0, 7)
        if units == "codes":
            code = int_arg("value", value, 0, DA_CODE_LIMIT)
        elif units == "volts":
            low, high = INPUT_RANGES_VOLTS[3]
            step = (high - low) / 4096
            if not isinstance(value, (int, float, np.number)) or not low <= value <= high - step + 1e-9:
                raise ValueError(f"value must be {low} to {high - step:.4f} V, not {value!r}")
            code = int(min(DA_CODE_LIMIT, max(0, round((value - low) / step))))
        else:
            raise ValueError(f'units must be "codes" or "volts", not {units!r}')
        self._call(self._lib.write_da, setup, code, channel)
        return code

    def write_digital(self, bits: int) -> None:
        """Sets the 16 digital outputs: bit k of `bits` for output k."""
        bits = int_arg("bits", bits, 0, 0xFFFF)
        self._call(self._lib.set_do, bits)

    def read_digital(self) -> int:
        """The 16 digital inputs as an integer: bit k is input k."""
        return self._call(self._lib.get_di)

    def set_counter(self, index: int, value: int, *, mode: int = 0) -> None:
        """Loads counter `index` (0-2) with `value` (0 to 2**32 - 1) in mode `mode` (0-7)."""
        index = int_arg("index", index, 0, COUNTERS - 1)
        value = int_arg("value", value, 0, 2**32 - 1)
        mode = int_arg("mode", mode, 0, 7)
        self._call(self._lib.set_counter, mode, value, index)

    def counter(self, index: int) -> int:
        """The value of counter `index` (0-2), unsigned 32-bit."""
        index = int_arg("index", index, 0, COUNTERS - 1)
        return self._call(self._lib.counter, index)
