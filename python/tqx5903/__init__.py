"""TQX5903 USB data-acquisition cards from Python.

    import tqx5903
    with tqx5903.open(logical=0) as card:
        data, t, rate, overrun = card.read(channels=range(8, 12), rate=20000, seconds=1)

A pure-Python package over the shared library libTQX5903 (found as
:func:`load_library` describes). Every failed library call raises
:class:`TQX5903Error`; bad arguments raise ValueError before anything
reaches the card. :func:`simulate` serves virtual cards for tests.
"""

from ._library import ADPara, TQX5903Error, error_name
from .core import (
    BASE_CLOCK_HZ,
    CHANNEL_COUNT,
    INPUT_RANGES_VOLTS,
    WORDS_DISCARDED_AT_START,
    Block,
    Card,
    CardInfo,
    OverrunWarning,
    Reading,
    Recorded,
    Settings,
    Stream,
    Trigger,
    Versions,
    cards,
    load,
    load_library,
    open,
    volts,
)
from .sim import Simulation, find_tool, simulate

__version__ = "1.0.0"

__all__ = [
    "ADPara", "BASE_CLOCK_HZ", "Block", "CHANNEL_COUNT", "Card", "CardInfo", "INPUT_RANGES_VOLTS",
    "OverrunWarning", "Reading", "Recorded", "Settings", "Simulation", "Stream", "TQX5903Error", "Trigger",
    "Versions", "WORDS_DISCARDED_AT_START", "cards", "error_name", "find_tool", "load", "load_library",
    "simulate", "volts",
]
# open() is the package's (tqx5903.open(...)), but it is not in __all__: a
# star import would hide the built-in open().
