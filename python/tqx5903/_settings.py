"""The card's stored settings: the acquisition record and named values."""

from __future__ import annotations

from typing import TYPE_CHECKING, Dict, Mapping, Optional

from ._arguments import int_arg
from ._library import AD_FIELDS, ADPara

if TYPE_CHECKING:
    from ._card import Card


class Settings:
    """The card's stored settings: the acquisition record, kept under its
    physical ID, and named integer and text values, kept under its logical
    ID, in the user's settings store."""

    # Texts are kept to this many bytes: the library copies a stored text
    # into the reader's buffer without being told its size.
    MAX_TEXT_BYTES = 4095
    _TEXT_BUFFER_BYTES = 65536

    def __init__(self, card: "Card") -> None:
        self._card = card

    def load(self) -> Dict[str, int]:
        """The stored acquisition record by field name (defaults for what is not stored)."""
        return para_dict(self._card._call(self._card._lib.load_para))

    def save(self, fields: Optional[Mapping[str, int]] = None, *, force: bool = False,
             **more: int) -> Dict[str, int]:
        """Changes the named fields of the stored record (names in any letter
        case, e.g. save(Frequency=100000)) and stores it whole; returns it.

        A record that cannot be acquired (the check `tqx5903 settings save`
        makes: channels outside 0-15 or out of order, a Frequency outside 1 to
        40,000,000, a code outside the bits the card takes) raises ValueError
        with the reason, unless force=True stores it on purpose."""
        changes = {field_name(name): int_arg(name, value, -2**31, 2**31 - 1)
                   for name, value in dict(fields or {}, **more).items()}
        with self._card._using() as handle:
            para = self._card._lib.load_para(handle)
            for name, value in changes.items():
                setattr(para, name, value)
            problem = record_problem(para)
            if problem is not None and not force:
                raise ValueError(f"{problem}; acquiring would refuse it (save(..., force=True) stores it anyway)")
            self._card._lib.save_para(handle, para)
        return para_dict(para)

    def reset(self) -> Dict[str, int]:
        """Deletes the stored record; returns the defaults that now apply."""
        return para_dict(self._card._call(self._card._lib.reset_para))

    def get_int(self, name: str, default: int = 0) -> int:
        """The named integer, or `default` when none is stored."""
        key, default = _name(name), int_arg("default", default, -2**31, 2**31 - 1)
        return self._card._call(self._card._lib.load_int, key, default)

    def set_int(self, name: str, value: int) -> None:
        """Stores a named integer (it replaces a text of the same name)."""
        key, value = _name(name), int_arg(name, value, -2**31, 2**31 - 1)
        self._card._call(self._card._lib.save_int, key, value)

    def get_text(self, name: str, default: str = "") -> str:
        """The named text (UTF-8), or `default` when none is stored."""
        key, fallback = _name(name), _text(default, "default")
        text = self._card._call(self._card._lib.load_string, key, fallback, self._TEXT_BUFFER_BYTES)
        return text.decode("utf-8", errors="replace")

    def set_text(self, name: str, text: str) -> None:
        """Stores a named text (at most MAX_TEXT_BYTES bytes of UTF-8)."""
        key, data = _name(name), _text(text, name)
        self._card._call(self._card._lib.save_string, key, data)


def para_dict(para: ADPara) -> Dict[str, int]:
    return {name: getattr(para, name) for name in AD_FIELDS}


_FIELD_BY_LOWER = {name.lower(): name for name in AD_FIELDS}


def field_name(name: str) -> str:
    field = _FIELD_BY_LOWER.get(str(name).lower())
    if field is None:
        raise ValueError(f"no ADPara field {name!r}; the fields are {', '.join(AD_FIELDS)}")
    return field


def _name(name: str) -> bytes:
    if not isinstance(name, str) or not name or "\0" in name:
        raise ValueError(f"a setting's name is a non-empty text without NUL, not {name!r}")
    return name.encode("utf-8")


def _text(text: str, what: str) -> bytes:
    if not isinstance(text, str) or "\0" in text:
        raise ValueError(f"{what}: a text without NUL characters, not {text!r}")
    data = text.encode("utf-8")
    if len(data) > Settings.MAX_TEXT_BYTES:
        raise ValueError(f"{what}: at most {Settings.MAX_TEXT_BYTES} bytes of UTF-8, not {len(data)}")
    return data


# The codes the card takes, within the bits it is given of each.
_CODE_LIMITS = (("ADMode", 1), ("InputRange", 3), ("TriggerMode", 3), ("TriggerSource", 1),
                ("TriggerType", 1), ("TriggerDir", 3), ("GroundingMode", 1))


def record_problem(para) -> Optional[str]:
    """Why an acquisition record cannot be acquired, in the tool's words, or None."""
    def outside(name: str, low: int, high: int) -> Optional[str]:
        value = getattr(para, name)
        return None if low <= value <= high else f"{name} {value} is outside {low}-{high}"

    for name in ("FirstChannel", "LastChannel"):
        if (problem := outside(name, 0, 15)) is not None:
            return problem
    if para.FirstChannel > para.LastChannel:
        return f"FirstChannel {para.FirstChannel} is above LastChannel {para.LastChannel}"
    if (problem := outside("Frequency", 1, 40_000_000)) is not None:
        return problem
    for name, high in _CODE_LIMITS:
        if (problem := outside(name, 0, high)) is not None:
            return problem
    return None
