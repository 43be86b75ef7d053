"""An acquisition as the card will run it: the trigger, the checks of the
channels, rate and length asked for, and where each word of the stream
falls in time."""

from __future__ import annotations

import math
from dataclasses import dataclass
from typing import Iterable, Optional, Tuple, Union

import numpy as np

from ._arguments import int_arg
from ._conversion import centre_codes, centred_to_volts, mask_codes, volts_per_code
from ._library import ADPara
from ._wire import (BASE_CLOCK_HZ, CHANNEL_COUNT, GROUP_MODE_BIT, TICKS_PER_MICROSECOND,
                    TRIGGER_LEVEL_LIMIT_MV, WORDS_DISCARDED_AT_START)

# Scans of the time axis computed at a time.
_TIME_PIECE_SCANS = 1 << 16

ChannelsArg = Union[int, range, Tuple[int, int], Iterable[int]]


@dataclass(frozen=True)
class Trigger:
    """Start the acquisition when the first scanned channel crosses a level.

    level_mv: -10000 to 10000 millivolts (on the +-10 V scale of the codes).
    rising: True for a rising crossing, False for a falling one.
    """

    level_mv: int = 0
    rising: bool = True

    def __post_init__(self) -> None:
        if not isinstance(self.level_mv, (int, np.integer)) or isinstance(self.level_mv, bool):
            raise ValueError(f"the trigger level is whole millivolts, not {self.level_mv!r}")
        if not -TRIGGER_LEVEL_LIMIT_MV <= self.level_mv <= TRIGGER_LEVEL_LIMIT_MV:
            raise ValueError(f"the trigger level must be -10000 to 10000 mV, not {self.level_mv}")


class Plan:
    """An acquisition as the card will run it: the record, and where each
    word of the stream falls in time."""

    def __init__(self, para: ADPara, units: str, trigger: Optional[Trigger]) -> None:
        self.para = para
        self.units = units
        self.trigger = trigger
        self.first = para.FirstChannel
        self.channels = para.LastChannel - para.FirstChannel + 1
        self.divider = BASE_CLOCK_HZ // para.Frequency
        self.group_mode = bool(para.ADMode & GROUP_MODE_BIT)
        self.loops = para.LoopsOfGroup & 0xFFFF
        self.group_ticks = (para.GroupInterval * TICKS_PER_MICROSECOND) & 0xFFFFFFFF
        # The stream starts after the discarded words, mostly inside a scan:
        # the words up to the next whole scan are read and dropped.
        self.lead_in = (-WORDS_DISCARDED_AT_START) % self.channels
        self.first_scan = (WORDS_DISCARDED_AT_START + self.lead_in) // self.channels
        if units == "volts":
            self.scale, self.centre = volts_per_code(para.InputRange)

    @property
    def rate(self) -> float:
        """Scans per second (samples per second on each channel)."""
        return BASE_CLOCK_HZ / self.divider / self.channels

    def times(self, first_scan: int, scans: int) -> np.ndarray:
        """Seconds from the start (or the crossing) to each of these scans."""
        # Computed in place, in pieces where a second array is needed, so
        # that a long read's time axis costs its own size and little more.
        start = self.first_scan + first_scan
        ticks = np.arange(start, start + scans, dtype=np.float64)
        grouped = self.group_mode and self.loops > 0
        for at in range(0, scans, _TIME_PIECE_SCANS):
            piece = ticks[at:at + _TIME_PIECE_SCANS]
            groups = np.floor(piece / self.loops) if grouped else None
            np.multiply(piece, self.channels * self.divider, out=piece)
            if groups is not None:
                groups *= self.group_ticks
                piece += groups
            np.divide(piece, BASE_CLOCK_HZ, out=piece)
        return ticks

    def prepare(self, words: np.ndarray) -> np.ndarray:
        """The integer step, in place: whole scans of sample words become
        (scans, channels) codes, or codes - 2048 for volts."""
        words = words.reshape(-1, self.channels)
        if self.units == "volts":
            return centre_codes(words)
        return mask_codes(words)

    def finish(self, prepared: np.ndarray, out: Optional[np.ndarray] = None) -> np.ndarray:
        """The prepared words as a new array of volts or codes (or in `out`)."""
        if self.units == "volts":
            return centred_to_volts(prepared, self.scale, self.centre, out)
        if out is None:
            return prepared.copy()
        out[...] = prepared
        return out

    def dtype(self):
        return np.uint16 if self.units == "codes" else np.float64


def channel_span(channels: ChannelsArg) -> Tuple[int, int]:
    """(first, last) of the channels asked for: TypeError for texts, which
    would otherwise pass as their digits; ValueError for anything else that
    is not consecutive whole channel numbers."""
    if isinstance(channels, _TEXT):
        raise TypeError(f"channels are channel numbers (8, (8, 11), range(8, 12)), not the text {channels!r}")
    if isinstance(channels, (int, np.integer)) and not isinstance(channels, bool):
        listed = [int(channels)]
    elif isinstance(channels, tuple) and len(channels) == 2 and not isinstance(channels, range):
        _refuse_texts(channels)
        first, last = channels
        listed = list(range(int_arg("first channel", first, 0, 15), int_arg("last channel", last, 0, 15) + 1))
        if not listed:
            raise ValueError(f"channels (first, last) needs first <= last, not {channels!r}")
    else:
        try:
            listed = list(channels)  # type: ignore[arg-type]
        except TypeError:
            raise ValueError(f"channels must be a channel, (first, last) or a range, not {channels!r}") from None
        _refuse_texts(listed)
    if not listed:
        raise ValueError("no channel given")
    for channel in listed:
        int_arg("channel", channel, 0, CHANNEL_COUNT - 1)
    if listed != list(range(listed[0], listed[0] + len(listed))):
        raise ValueError(f"the card scans consecutive channels in order, not {listed}")
    return int(listed[0]), int(listed[-1])


_TEXT = (str, bytes, bytearray)


def _refuse_texts(channels) -> None:
    if any(isinstance(channel, _TEXT) for channel in channels):
        raise TypeError(f"channels are channel numbers, not texts: {channels!r}")


def frequency_for(rate, channels: int) -> int:
    """The Frequency field whose clock divider comes nearest `rate` scans/s."""
    if isinstance(rate, bool) or not isinstance(rate, (int, float, np.number)) or not math.isfinite(rate) \
            or rate <= 0:
        raise ValueError(f"rate must be a positive number of scans per second, not {rate!r}")
    total = float(rate) * channels
    if total > BASE_CLOCK_HZ:
        raise ValueError(f"rate {rate} x {channels} channels is above the card's {BASE_CLOCK_HZ} samples/s")
    divider = max(1, round(BASE_CLOCK_HZ / total))
    if divider > 2**31 - 1:
        raise ValueError(f"rate {rate} is below what the card's clock divides to")
    frequency = BASE_CLOCK_HZ // divider
    while BASE_CLOCK_HZ // frequency != divider:  # the library divides back, truncating
        frequency += 1 if BASE_CLOCK_HZ // frequency > divider else -1
    return frequency


def check_length(samples: Optional[int], seconds: Optional[float]) -> None:
    if samples is not None and seconds is not None:
        raise ValueError("give samples or seconds, not both")
    if samples is not None:
        int_arg("samples", samples, 1, 2**40)
    if seconds is not None and (isinstance(seconds, bool) or not isinstance(seconds, (int, float, np.number))
                                or not math.isfinite(seconds) or seconds <= 0):
        raise ValueError(f"seconds must be a positive number, not {seconds!r}")


def scan_count(plan: Plan, samples: Optional[int], seconds: Optional[float], required: bool) -> Optional[int]:
    """Scans to read: `samples`, or `seconds` at the card's real rate; 1 s
    when a length is `required` and none is given, else None (no end)."""
    if samples is not None:
        return int(samples)
    if seconds is not None:
        return max(1, math.ceil(seconds * plan.rate))
    return max(1, math.ceil(plan.rate)) if required else None
