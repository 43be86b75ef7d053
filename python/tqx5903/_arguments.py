"""Checks of the arguments callers give, made before anything reaches the card."""

from __future__ import annotations

import numpy as np


def int_arg(name: str, value, low: int, high: int) -> int:
    """`value` as an int when it is a whole number from `low` to `high`; else ValueError."""
    if isinstance(value, bool) or not isinstance(value, (int, np.integer)):
        raise ValueError(f"{name} must be a whole number, not {value!r}")
    if not low <= value <= high:
        raise ValueError(f"{name} must be {low} to {high}, not {value}")
    return int(value)
