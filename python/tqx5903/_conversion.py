"""Sample words to volts or codes, in whole blocks with numpy: no Python code
runs per sample.

The one conversion to volts, (code - 2048) x scale + centre, is done in two
steps: the mask and the subtraction on the 16-bit words in place (in a
stream, on the reader thread, while the words are in its cache), then one
pass that writes the float64 result (on the thread that takes the block).
"""

from __future__ import annotations

from typing import Dict, Optional, Tuple

import numpy as np

from ._wire import CODE_MASK, MID_SCALE_CODE

# The volts of a code, by InputRange code (its low 2 bits reach the card): the
# span in volts is (lowest, highest) for codes 0 and 4096. Only the +-10 V
# range is documented (by the virtual card, and it is the default record's
# InputRange 3); the other codes select ranges whose scale is the card's
# firmware's, so volts are refused for them rather than guessed.
INPUT_RANGES_VOLTS: Dict[int, Tuple[float, float]] = {3: (-10.0, 10.0)}


def volts(codes: np.ndarray, input_range: int = 3) -> np.ndarray:
    """Codes (or sample words: only the low 12 bits count) in volts on the
    input range `input_range` (an ADPara InputRange code, low 2 bits used).

    Range 3 is +-10 V: code 0 is -10 V, 2048 is 0 V, 4095 is +9.995 V. The
    other range codes select ranges that only the card's firmware defines;
    they raise ValueError (read codes instead with units="codes").
    """
    scale, centre = volts_per_code(input_range)
    return centred_to_volts(centre_codes(np.array(codes, dtype=np.uint16)), scale, centre, None)


def centre_codes(words: np.ndarray) -> np.ndarray:
    """Overwrites sample words with code - 2048 and returns them as int16."""
    np.bitwise_and(words, CODE_MASK, out=words)
    signed = words.view(np.int16)
    np.subtract(signed, MID_SCALE_CODE, out=signed)
    return signed


def mask_codes(words: np.ndarray) -> np.ndarray:
    """Overwrites sample words with their codes (0-4095)."""
    return np.bitwise_and(words, CODE_MASK, out=words)


def centred_to_volts(signed: np.ndarray, scale: float, centre: float, out: Optional[np.ndarray]) -> np.ndarray:
    """Centred codes (from centre_codes) in volts, as a new array or in `out`."""
    out = np.multiply(signed, scale, out=out)
    if centre:
        out += centre
    return out


def volts_per_code(input_range: int) -> Tuple[float, float]:
    """The volts of one code step and the volts of the mid-scale code."""
    low, high = input_range_volts(input_range)
    return (high - low) / 4096, (low + high) / 2


def input_range_volts(input_range: int) -> Tuple[float, float]:
    """(lowest, highest) volts of an InputRange code; ValueError when its scale is unknown."""
    span = INPUT_RANGES_VOLTS.get(int(input_range) & 3)
    if span is None:
        raise ValueError(f"InputRange {input_range}: only range 3 (+-10 V) has a known scale; "
                         f"read with units=\"codes\" or set InputRange 3")
    return span
