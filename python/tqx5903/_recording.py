"""HDF5 recordings (docs/recordings.md): the same files ``tqx5903 acquire
--out run.h5`` writes, written from a :class:`Reading` or straight from a
stream, and read back as a :class:`Reading`. Uses h5py (Debian's
python3-h5py), imported when first needed."""

from __future__ import annotations

import datetime
import os
import time
from typing import TYPE_CHECKING, Any, Dict, NamedTuple, Optional

import numpy as np

from ._library import TQX5903Error
from ._wire import BASE_CLOCK_HZ, MID_SCALE_CODE, WORDS_DISCARDED_AT_START

if TYPE_CHECKING:
    from ._card import Card, Reading
    from ._plan import Plan

FORMAT_NAME = "TQX5903 recording"
FORMAT_VERSION = 1
_CODES = "codes"
# About a second of scans per chunk, at most 1 MiB; deflate level 1 with shuffle.
_MAX_CHUNK_BYTES = 1 << 20
_DEFLATE_LEVEL = 1
_FLUSH_SECONDS = 1.0
_VOLTS_PER_CODE = 10.0 / 2048
_UNFINISHED = "unfinished: the writer ended before closing the file"
_PACKAGE_VERSION = "1.0.0"


def _h5py():
    try:
        import h5py
    except ImportError as error:  # pragma: no cover - depends on the machine
        raise TQX5903Error("HDF5 recordings need h5py (Debian: apt install python3-h5py)") from error
    return h5py


class Recorded(NamedTuple):
    """What :meth:`Card.record` returns."""

    path: str
    scans: int
    rate: float              # scans per second (per channel)
    overrun: Optional[bool]  # None: the card's status could not be read


def utc_now() -> str:
    """The system clock (the one the library's error log reads) as ISO 8601 UTC."""
    now = datetime.datetime.now(datetime.timezone.utc)
    return now.strftime("%Y-%m-%dT%H:%M:%S.%fZ")


def _record_text(para) -> str:
    return "".join(f"{name}={getattr(para, name)}\n" for name, _ in para._fields_)


def describe(card: "Card", plan: "Plan", stored=None) -> Dict[str, Any]:
    """The root attributes known when an acquisition starts."""
    para = plan.para
    trigger = plan.trigger
    # Asked once per card: the versions do not change while it is open.
    versions = getattr(card, "_recording_versions", None)
    if versions is None:
        try:
            firmware, library = card.versions()
            versions = (firmware, f"0x{library:08X}")
        except TQX5903Error:
            versions = (-1, "unknown")
        card._recording_versions = versions
    firmware, library_version = versions
    first_word = WORDS_DISCARDED_AT_START + plan.lead_in
    attrs: Dict[str, Any] = {
        "channels": np.arange(plan.first, plan.first + plan.channels, dtype=np.int32),
        "sample_rate_hz": BASE_CLOCK_HZ / plan.divider,
        "scan_rate_hz": plan.rate,
        "sample_clock_divider": plan.divider,
        "first_scan_word": first_word,
        "first_scan_time_s": float(plan.times(0, 1)[0]),
        "group_mode": int(plan.group_mode),
        "scans_per_group": plan.loops,
        "group_pause_s": plan.group_ticks / BASE_CLOCK_HZ,
        "input_range": "-10 V to +10 V",
        "input_range_code": para.InputRange,
        "start_time_utc": utc_now(),
        "trigger": "none" if trigger is None else ("rising" if trigger.rising else "falling"),
        "trigger_mode": para.TriggerMode,
        "trigger_direction": para.TriggerDir,
        "trigger_level_mv": 0 if trigger is None else int(trigger.level_mv),
        "trigger_channel": plan.first,
        "card_logical_id": -1 if card.logical_id is None else card.logical_id,
        "card_physical_id": -1 if card.physical_id is None else card.physical_id,
        "card_firmware": firmware,
        "library_version": library_version,
        "tool_version": _PACKAGE_VERSION,
        "writer": "tqx5903 Python package " + _PACKAGE_VERSION,
        "stored_parameters": _record_text(stored if stored is not None else para),
        "acquisition_parameters": _record_text(para),
    }
    if trigger is not None:
        attrs["trigger_scan_index"] = -(first_word // plan.channels)
    return attrs


def _overrun_code(overrun: Optional[bool]) -> int:
    return -1 if overrun is None else int(bool(overrun))


def _create(h5py, path: str, channels: int, scan_rate: float, attrs: Dict[str, Any], scans_requested: int):
    """A new file with an empty, growing codes dataset and every attribute."""
    f = h5py.File(path, "w", libver="latest")
    rows = int(min(max(1, scan_rate), max(1, _MAX_CHUNK_BYTES // (2 * channels))))
    codes = f.create_dataset(_CODES, shape=(0, channels), maxshape=(None, channels), dtype="<u2",
                             chunks=(rows, channels), compression="gzip", compression_opts=_DEFLATE_LEVEL,
                             shuffle=True)
    codes.attrs["scale_factor"] = _VOLTS_PER_CODE
    codes.attrs["add_offset"] = -MID_SCALE_CODE * _VOLTS_PER_CODE
    codes.attrs["units"] = "V"
    f.attrs["format"] = FORMAT_NAME
    f.attrs["format_version"] = FORMAT_VERSION
    f.attrs["base_clock_hz"] = float(BASE_CLOCK_HZ)
    for name, value in attrs.items():
        f.attrs[name] = value
    f.attrs["scans_requested"] = scans_requested
    _write_end(f, True, _UNFINISHED, None, -1)
    return f, codes


def _write_end(f, ended_early: bool, reason: str, overrun: Optional[bool], first_gap: int) -> None:
    f.attrs["ended_early"] = int(ended_early)
    f.attrs["end_reason"] = reason
    f.attrs["overrun"] = _overrun_code(overrun)
    f.attrs["first_gap_scan"] = first_gap


def _codes_of(reading: "Reading") -> np.ndarray:
    data = np.asarray(reading.data)
    if data.ndim != 2:
        raise ValueError(f"a Reading's data is (scans, channels), not of shape {data.shape}")
    if data.dtype == np.uint16:
        codes = data
    else:
        codes = np.round(data / _VOLTS_PER_CODE + MID_SCALE_CODE)
        if codes.size and (codes.min() < 0 or codes.max() > 4095 or
                           not np.allclose((codes - MID_SCALE_CODE) * _VOLTS_PER_CODE, data, atol=1e-9)):
            raise ValueError("the Reading's volts are not codes of the +-10 V range, which is all a "
                             "recording holds")
        codes = codes.astype(np.uint16)
    if codes.size and codes.max() > 4095:
        raise ValueError("a recording holds 12-bit codes (0-4095)")
    return codes


def save(reading: "Reading", path: os.PathLike) -> None:
    """Writes `reading` as a recording at `path` (replacing a file there)."""
    h5py = _h5py()
    codes = _codes_of(reading)
    attrs = dict(reading.recording_attrs or {})
    channels = attrs.get("channels")
    if channels is None:
        raise ValueError("this Reading does not say which channels it holds (a Reading of Card.read does)")
    if len(channels) != codes.shape[1]:
        raise ValueError(f"the Reading has {codes.shape[1]} columns for {len(channels)} channels")
    if len(reading.time):
        attrs["first_scan_time_s"] = float(reading.time[0])
    path = os.fspath(path)
    # A Reading loaded from a recording keeps how that run ended.
    ended = {name: attrs.pop(name) for name in ("ended_early", "end_reason", "overrun", "first_gap_scan")
             if name in attrs}
    requested = attrs.pop("scans_requested", len(codes))
    f, dataset = _create(h5py, path, codes.shape[1], float(reading.rate), attrs, requested)
    with f:
        dataset.resize((len(codes), codes.shape[1]))
        dataset[...] = codes
        _write_end(f, False, "complete", reading.overrun, -1)
        for name, value in ended.items():
            f.attrs[name] = value


def load(path: os.PathLike, units: str = "volts") -> "Reading":
    """Reads a recording (of ``tqx5903 acquire --out``, :meth:`Card.record`
    or :meth:`Reading.save`) as a :class:`Reading`: data in volts (float64)
    or, with units="codes", in codes (uint16); the time of each scan; the
    scan rate; the overrun flag (None when unknown). Its `recording_attrs`
    hold the file's attributes. A file whose writer was killed opens too."""
    from ._card import Reading
    if units not in ("volts", "codes"):
        raise ValueError(f'units must be "volts" or "codes", not {units!r}')
    h5py = _h5py()
    path = os.fspath(path)
    try:
        f = h5py.File(path, "r")
    except OSError as error:
        # A writer that was killed leaves its file marked as open for
        # writing; it is read the way a reader of a growing file reads.
        if "already open for write" not in str(error):
            raise
        f = h5py.File(path, "r", swmr=True)
    with f:
        if f.attrs.get("format") != FORMAT_NAME:
            raise ValueError(f"{path} is not a TQX5903 recording")
        version = int(f.attrs.get("format_version", 0))
        if not 1 <= version <= FORMAT_VERSION:
            raise ValueError(f"{path} has format version {version}; this package reads 1 to {FORMAT_VERSION}")
        dataset = f[_CODES]
        codes = dataset[...]
        attrs = {name: _plain(value) for name, value in f.attrs.items()}
        scale = float(dataset.attrs["scale_factor"])
        offset = float(dataset.attrs["add_offset"])
    rate = float(attrs["scan_rate_hz"])
    time = _scan_times(attrs, len(codes))
    data = codes if units == "codes" else codes * scale + offset
    overrun = {1: True, 0: False}.get(int(attrs.get("overrun", -1)))
    return Reading(data, time, rate, overrun, recording_attrs=attrs)


def _plain(value):
    if isinstance(value, bytes):
        return value.decode()
    if isinstance(value, np.generic):
        return value.item()
    return value


def _scan_times(attrs: Dict[str, Any], scans: int) -> np.ndarray:
    """Each scan's time, from the attributes (group mode adds its pauses)."""
    index = np.arange(scans, dtype=np.float64)
    channels = len(attrs["channels"])
    if attrs.get("group_mode") and attrs.get("scans_per_group", 0) > 0:
        first_scan = attrs["first_scan_word"] // channels
        groups = np.floor((index + first_scan) / attrs["scans_per_group"])
        word = (index + first_scan) * channels
        return (word * attrs["sample_clock_divider"]) / BASE_CLOCK_HZ + groups * attrs["group_pause_s"]
    if attrs.get("sample_clock_divider", 0) > 0 and "first_scan_word" in attrs:
        word = attrs["first_scan_word"] + index * channels
        return word * attrs["sample_clock_divider"] / BASE_CLOCK_HZ
    return attrs["first_scan_time_s"] + index / attrs["scan_rate_hz"]


def record(card: "Card", path: os.PathLike, plan: "Plan", total: int, stored=None) -> Recorded:
    """Streams `total` scans of `plan` from `card` into a new recording at
    `path`, appending about once a second in single-writer/multiple-reader
    mode (h5py can read the file while it grows; a writer killed at any
    moment leaves a file that :func:`load` reads, holding all but about the
    last second). The file is made before the card starts."""
    from ._stream import Stream
    h5py = _h5py()
    path = os.fspath(path)
    f, dataset = _create(h5py, path, plan.channels, plan.rate, describe(card, plan, stored), total)
    try:
        f.swmr_mode = True
        with card._using():
            stream = Stream(card, plan, total, None)
            stream._start()
    except BaseException:
        f.close()
        os.unlink(path)
        raise
    written = 0
    pending = []
    last_flush = time.monotonic()

    def flush() -> None:
        nonlocal written, last_flush
        if pending:
            block = np.concatenate(pending)
            pending.clear()
            dataset.resize((written + len(block), plan.channels))
            dataset[written:] = block
            dataset.flush()
            written += len(block)
        last_flush = time.monotonic()

    reason = "complete"
    try:
        with stream:
            try:
                for block in stream:
                    pending.append(block.data)
                    if time.monotonic() - last_flush >= _FLUSH_SECONDS:
                        flush()
            finally:
                # What came in before Ctrl-C or a failed read is kept.
                flush()
    except KeyboardInterrupt:
        reason = "stopped by Ctrl-C"
        raise
    except BaseException as error:
        reason = f"ended by {type(error).__name__}: {error}"
        raise
    finally:
        overrun = stream.overrun
        if reason == "complete" and written < total:
            reason = "fewer scans than requested"
        try:
            f.close()
            # The end attributes are new objects, which SWMR mode does not
            # allow: the file is opened once more as an ordinary writer.
            with h5py.File(path, "r+") as done:
                _write_end(done, reason != "complete", reason, overrun, -1)
        except OSError:
            # The file cannot take its end (its disk is full?): it stays as
            # its last flush left it, and the error that ended the run, if
            # any, is the one raised.
            if reason == "complete":
                raise
    return Recorded(path, written, plan.rate, overrun)
