"""The module's own functions: loading the library, finding the cards and
opening one, written against the binding in :mod:`tqx5903._library` (which
raises :class:`TQX5903Error` for every failed call). The card, its streams
and its settings live in their own modules; their names are offered here
too, where they have always been.
"""

from __future__ import annotations

from typing import List, NamedTuple, Optional

from . import _library
from ._arguments import int_arg
from ._card import Card, Reading, Versions
from ._recording import Recorded, load
from ._conversion import INPUT_RANGES_VOLTS, volts
from ._library import ADPara, TQX5903Error
from ._plan import Trigger
from ._settings import Settings
from ._stream import Block, OverrunWarning, Stream
from ._wire import (ANALOG_OUTPUTS, BASE_CLOCK_HZ, CHANNEL_COUNT, COUNTERS, DA_CODE_LIMIT, TRIGGER_LEVEL_LIMIT_MV,
                    WORDS_DISCARDED_AT_START)

__all__ = [
    "ADPara", "BASE_CLOCK_HZ", "Block", "CHANNEL_COUNT", "Card", "CardInfo", "INPUT_RANGES_VOLTS",
    "OverrunWarning", "Reading", "Settings", "Stream", "TQX5903Error", "Trigger", "Versions",
    "WORDS_DISCARDED_AT_START", "cards", "load", "load_library", "open", "volts", "Recorded",
    "ANALOG_OUTPUTS", "COUNTERS", "DA_CODE_LIMIT", "TRIGGER_LEVEL_LIMIT_MV",
]

# The logical IDs a search of the library tries.
_SEARCHED_POSITIONS = 32


class CardInfo(NamedTuple):
    """One card found by :func:`cards`."""

    logical_id: int
    physical_id: Optional[int]  # None: the card's status could not be read
    firmware: Optional[int]


def load_library(path=None) -> str:
    """Loads the TQX5903 library and returns the file it was loaded from.

    With `path`, exactly that file. Without, the first that loads of: the copy
    installed beside this package (``tqx5903/libTQX5903.so.1``), the name
    ``libTQX5903.so.1`` through the dynamic loader (what ``cmake --install``
    and ``ldconfig`` provide), then ``<prefix>/lib`` of this Python and of
    /usr/local by path. A process uses one copy: loading another raises
    ValueError. Raises TQX5903Error, listing what was searched, when none loads.
    Every other function loads the library this way on first use.
    """
    return _library.load(path).path


def _lib() -> _library.Library:
    return _library.load()


def cards() -> List[CardInfo]:
    """The cards found: logical ID, physical ID and firmware version of each
    (None where a card's status cannot be read).

    The first card that opens tells how many cards its driver knows, and no
    open is tried beyond them, since an open that finds nothing leaves an
    entry in the library's error log. Only when no card opens at all does
    the one search that says so leave its entry. A card that refuses its
    configuration cannot be opened and is not listed.
    """
    lib = _lib()
    found: List[CardInfo] = []
    count: Optional[int] = None
    logical = 0
    while logical < _SEARCHED_POSITIONS and (count is None or logical < count):
        try:
            handle = lib.create_device(logical)
        except TQX5903Error as error:
            if error.message == _library.NO_CARD_MESSAGE:
                break
            logical += 1  # there, but it refused its configuration
            continue
        try:
            if count is None:
                count = lib.device_count(handle)
            found.append(_card_info(lib, handle, logical))
        finally:
            lib.release_device(handle)
        logical += 1
    return found


def _card_info(lib: _library.Library, handle, logical: int) -> CardInfo:
    try:
        _, physical = lib.current_id(handle)
        firmware, _ = lib.dev_version(handle)
    except TQX5903Error:
        return CardInfo(logical, None, None)
    return CardInfo(logical, physical, firmware)


def open(logical: Optional[int] = None, *, physical: Optional[int] = None) -> "Card":  # noqa: A001
    """Opens a card by logical ID (its place among the cards found, default 0)
    or by physical ID (0-15, the number the card reports). The card is
    released by :meth:`Card.close` or at the end of a ``with`` block."""
    if logical is not None and physical is not None:
        raise ValueError("give logical= or physical=, not both")
    lib = _lib()
    if physical is not None:
        int_arg("physical", physical, 0, 15)
        try:
            return Card(lib, lib.create_device_ex(physical))
        except TQX5903Error as error:
            raise _with_cards_present(error, f"no card with physical ID {physical}") from None
    logical = int_arg("logical", 0 if logical is None else logical, 0, 2**31 - 1)
    try:
        return Card(lib, lib.create_device(logical))
    except TQX5903Error as error:
        if error.message != _library.NO_CARD_MESSAGE:
            raise
        raise _with_cards_present(error, f"no card {logical}") from None


def _with_cards_present(error: TQX5903Error, what: str) -> TQX5903Error:
    """The open's failure, led by what happened and the cards there are."""
    present = cards()
    described = [f"{c.logical_id}" + (f" (physical ID {c.physical_id})" if c.physical_id is not None else "")
                 for c in present]
    if not described:
        there = "no card is present (tqx5903.simulate() serves virtual ones)"
    elif len(described) == 1:
        there = f"card {described[0]} is present"
    else:
        there = "cards " + ", ".join(described[:-1]) + " and " + described[-1] + " are present"
    return TQX5903Error(error.message, error.function, error.code, error.logged_code, headline=f"{what}: {there}")
