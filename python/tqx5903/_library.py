"""The binding of libTQX5903: finding and loading the shared library, the
signature of every exported function, and the one place where a failed call
becomes a :class:`TQX5903Error`.

Nothing outside this module uses ctypes: the public modules call the
methods of :class:`Library` in Python terms (integers, bytes, numpy
buffers), which raise on failure and return the plain result on success.
The checked functions themselves are its attributes under their exported
names.
"""

from __future__ import annotations

import ctypes
import os
import sys
import threading
from pathlib import Path
from typing import Callable, Optional, Sequence, Tuple

# The name the dynamic loader knows the library by (its SONAME).
SONAME = "libTQX5903.so.1"

INVALID_HANDLE: int = ctypes.c_void_p(-1).value  # type: ignore[assignment]

# Enough for any message the library logs (58 bytes at most), the bracketed
# function name and the terminating zero.
_MESSAGE_BUFFER_BYTES = 512

# Windows system error codes, which the library uses as last-error values on
# every platform. Codes 1 and 2 are also what the library itself logs: then
# the logged message says more than the name.
WINDOWS_ERROR_NAMES = {
    0: "ERROR_SUCCESS",
    1: "ERROR_INVALID_FUNCTION",
    2: "ERROR_FILE_NOT_FOUND",
    3: "ERROR_PATH_NOT_FOUND",
    4: "ERROR_TOO_MANY_OPEN_FILES",
    5: "ERROR_ACCESS_DENIED",
    6: "ERROR_INVALID_HANDLE",
    8: "ERROR_NOT_ENOUGH_MEMORY",
    29: "ERROR_WRITE_FAULT",
    30: "ERROR_READ_FAULT",
    31: "ERROR_GEN_FAILURE",
    32: "ERROR_SHARING_VIOLATION",
    39: "ERROR_HANDLE_DISK_FULL",
    50: "ERROR_NOT_SUPPORTED",
    80: "ERROR_FILE_EXISTS",
    87: "ERROR_INVALID_PARAMETER",
    109: "ERROR_BROKEN_PIPE",
    112: "ERROR_DISK_FULL",
    121: "ERROR_SEM_TIMEOUT",
    122: "ERROR_INSUFFICIENT_BUFFER",
    170: "ERROR_BUSY",
    183: "ERROR_ALREADY_EXISTS",
    259: "ERROR_NO_MORE_ITEMS",
    995: "ERROR_OPERATION_ABORTED",
    998: "ERROR_NOACCESS",
    1117: "ERROR_IO_DEVICE",
    1167: "ERROR_DEVICE_NOT_CONNECTED",
    1168: "ERROR_NOT_FOUND",
    1400: "ERROR_INVALID_WINDOW_HANDLE",
    1460: "ERROR_TIMEOUT",
}

# What TQX5903_CreateDevice logs when there is no card at the position.
NO_CARD_MESSAGE = "Sorry, there are no device drivers found in your system"

# What a function that does not log a failure leaves for TQX5903_GetLastErrorEx.
_NOT_LOGGED = "No error message"

# What the library means by the codes it logs itself.
_LOGGED_CODE_MEANINGS = {
    1: "a request to the card failed",
    2: "a read failed",
}


def error_name(code: Optional[int]) -> str:
    """The Windows name of a last-error value, e.g. 1167 -> ERROR_DEVICE_NOT_CONNECTED."""
    if code is None:
        return ""
    return WINDOWS_ERROR_NAMES.get(code, f"error {code}")


class TQX5903Error(Exception):
    """A failed call of the TQX5903 library, or a library that cannot be loaded.

    Attributes:
        function: the exported function that failed ("TQX5903_ReadDeviceAD"),
            or None when the library itself could not be loaded.
        message: the message the function logged (read back with
            TQX5903_GetLastErrorEx and decoded from GBK), or "No error
            message" for a failure the function does not log.
        code: the last-error value, a Windows system error code (87 invalid
            parameter, 121 timeout, 995 aborted, 1167 not connected, ...), or
            None.
        code_name: the Windows name of `code` ("ERROR_DEVICE_NOT_CONNECTED").
        logged_code: the code the function logged (1 or 2) when that differs
            from `code`, which then names the card's own error found after it.
        words_read: for a failed sample read, the words it still delivered.
        headline: what happened in the caller's terms, said first ("no card
            7: cards 0 (physical ID 5) and 1 (physical ID 3) are present"),
            or None.
    """

    def __init__(self, message: str, function: Optional[str] = None, code: Optional[int] = None,
                 logged_code: Optional[int] = None, headline: Optional[str] = None) -> None:
        self.headline = headline
        self.function = function
        self.message = message
        self.code = code
        self.code_name = error_name(code)
        self.logged_code = logged_code
        self.words_read: Optional[int] = None
        super().__init__(self._describe())

    def _describe(self) -> str:
        if self.headline is not None:
            return f"{self.headline} ({self._library_text()})"
        return self._library_text()

    def _library_text(self) -> str:
        if self.function is None:
            return self.message
        logged = self.message != _NOT_LOGGED
        if self.logged_code is not None and self.logged_code != self.code:
            detail = f"last error {self.code}: {self.code_name}; logged code {self.logged_code}"
        elif logged and self.code in _LOGGED_CODE_MEANINGS:
            detail = f"logged code {self.code}: {_LOGGED_CODE_MEANINGS[self.code]}"
        elif self.code is None:
            return f"{self.function} failed: {self.message}"
        else:
            detail = f"last error {self.code}: {self.code_name}"
        return f"{self.function} failed: {self.message} ({detail})"

    __module__ = "tqx5903"

    def __reduce__(self):  # keeps the fields across pickling (multiprocessing)
        return (type(self), (self.message, self.function, self.code, self.logged_code, self.headline))


def closed_error(function: str, what: str) -> TQX5903Error:
    """The error of a call that another thread cut short by closing the card
    (no library error: the call ended because its handle was released)."""
    return TQX5903Error(f"the card was closed during {what}", function=function)


class ADPara(ctypes.Structure):
    """The analog-input parameter record: fifteen consecutive int32 fields."""

    _fields_ = [(name, ctypes.c_int32) for name in (
        "CheckStsMode", "ADMode", "FirstChannel", "LastChannel", "Frequency",
        "InputRange", "GroupInterval", "LoopsOfGroup", "Gains", "TriggerMode",
        "TriggerSource", "TriggerType", "TriggerDir", "TrigWindow", "GroundingMode")]


assert ctypes.sizeof(ADPara) == 60

AD_FIELDS: tuple = tuple(name for name, _ in ADPara._fields_)

# The record that applies when nothing is stored (what TQX5903_ResetParaAD gives).
AD_DEFAULTS = dict.fromkeys(AD_FIELDS, 0)
AD_DEFAULTS.update(LastChannel=1, Frequency=25000, InputRange=3, GroupInterval=1000, LoopsOfGroup=1,
                   TrigWindow=10)

DIGITAL_LINES = 16

# The card's status block: 512 bytes read from pipe 3.
STATUS_PIPE = 3
STATUS_BLOCK_BYTES = 512

# Device functions that log their failure: the logged code (1 or 2) replaces
# the card's own error as the thread's last-error value.
_LOGGED_DEVICE_FAILURES = (
    "TQX5903_InitDeviceAD", "TQX5903_ReadDeviceAD", "TQX5903_ReleaseDeviceAD",
    "TQX5903_SetDeviceTrigLevel", "TQX5903_SetDeviceCNT", "TQX5903_WriteDeviceDA",
    "TQX5903_SetDeviceDO", "TQX5903_GetDeviceCount", "TQX5903_GetDeviceCurrentID")

# How a result says the call failed.
_BOOL = "bool"      # int32 1 success, 0 failure
_HANDLE = "handle"  # a handle; -1 (and 0) failure
_COUNT = "count"    # a count; 0 failure
_NEVER = None       # the result is the value; no failure to detect

_h = ctypes.c_void_p
_i32 = ctypes.c_int32
_u32 = ctypes.c_uint32
_u16 = ctypes.c_uint16
_str = ctypes.c_char_p
_p_i32 = ctypes.POINTER(ctypes.c_int32)
_p_u32 = ctypes.POINTER(ctypes.c_uint32)
_p_u8 = ctypes.POINTER(ctypes.c_uint8)
_p_u16 = ctypes.POINTER(ctypes.c_uint16)
_p_para = ctypes.POINTER(ADPara)
_THREAD_ROUTINE = ctypes.CFUNCTYPE(ctypes.c_uint32, ctypes.c_void_p)

# name: (result type, argument types, failure rule, name the failure is logged under)
_SIGNATURES = {
    "TQX5903_GetLastErrorEx": (_u32, [_str, ctypes.c_char_p], _NEVER, None),
    "BulkRead": (_i32, [_h, _i32, ctypes.c_void_p, _u32, _p_u32], _BOOL, None),
    "BulkWrite": (_i32, [_h, _i32, ctypes.c_void_p, _u32, _p_u32], _BOOL, None),
    "SetInterface": (_i32, [_h, _u16], _BOOL, None),
    "USB_Reset": (_i32, [_h], _BOOL, None),
    "TQX5903_ResetDevice": (_i32, [_h], _BOOL, None),
    "TQX5903_CreateLowFile": (_i32, [_h], _BOOL, None),
    "TQX5903_CloseLowFile": (_i32, [_h], _BOOL, None),
    "TQX5903_CreateDevice": (_h, [_i32], _HANDLE, None),
    "TQX5903_CreateDeviceEx": (_h, [_i32], _HANDLE, None),
    "TQX5903_ReleaseDevice": (_i32, [_h], _BOOL, None),
    "TQX5903_GetDevVersion": (_i32, [_h, _p_u32, _p_u32], _BOOL, None),
    "TQX5903_GetDeviceCount": (_i32, [_h], _COUNT, None),
    "TQX5903_GetDeviceCurrentID": (_i32, [_h, _p_i32, _p_i32], _BOOL, None),
    "TQX5903_ListDeviceDlg": (_i32, [], _NEVER, None),
    "TQX5903_InitDeviceAD": (_i32, [_h, _p_para], _BOOL, None),
    "TQX5903_ReadDeviceAD": (_i32, [_h, _p_u16, _u32, _p_u32], _BOOL, None),
    "TQX5903_ReleaseDeviceAD": (_i32, [_h], _BOOL, None),
    "TQX5903_SetDeviceTrigLevel": (_i32, [_h, _i32], _BOOL, "TQX5903_WriteDeviceDA"),
    "TQX5903_SetDeviceCNT": (_i32, [_h, _i32, _i32, _i32], _BOOL, None),
    "TQX5903_GetDeviceCNT": (_i32, [_h, _p_u32, _i32], _BOOL, None),
    "TQX5903_WriteDeviceDA": (_i32, [_h, _i32, _i32, _i32], _BOOL, None),
    "TQX5903_SetDeviceDO": (_i32, [_h, _p_u8], _BOOL, None),
    "TQX5903_GetDeviceDI": (_i32, [_h, _p_u8], _BOOL, None),
    "TQX5903_SaveParaAD": (_i32, [_h, _p_para], _BOOL, None),
    "TQX5903_LoadParaAD": (_i32, [_h, _p_para], _BOOL, None),
    "TQX5903_ResetParaAD": (_i32, [_h, _p_para], _BOOL, None),
    "TQX5903_LoadParaInt": (_i32, [_h, _str, _i32], _NEVER, None),
    "TQX5903_SaveParaInt": (_i32, [_h, _str, _i32], _BOOL, None),
    "TQX5903_SaveParaString": (_i32, [_h, _str, _str], _BOOL, None),
    "TQX5903_LoadParaString": (_i32, [_h, _str, ctypes.c_char_p, _str], _BOOL, None),
    "TQX5903_CreateFileObject": (_h, [_h, _str, _i32], _HANDLE, None),
    "TQX5903_WriteFile": (_i32, [_h, ctypes.c_void_p, _u32], _BOOL, None),
    "TQX5903_ReadFile": (_i32, [_h, ctypes.c_void_p, _i32, _u32], _BOOL, None),
    "TQX5903_GetFileLength": (_u32, [_h], _NEVER, None),
    "TQX5903_SetFileOffset": (_i32, [_h, _i32], _BOOL, None),
    "TQX5903_ReleaseFile": (_i32, [_h], _BOOL, None),
    "TQX5903_GetDiskFreeBytes": (ctypes.c_int64, [_str], _NEVER, None),
    "TQX5903_CreateVBThread": (_i32, [ctypes.POINTER(_h), _THREAD_ROUTINE], _BOOL, None),
    "TQX5903_ResumeVBThread": (_i32, [_h], _BOOL, None),
    "TQX5903_TerminateVBThread": (_i32, [_h], _BOOL, None),
    "TQX5903_ReleaseVBThread": (_i32, [_h], _BOOL, None),
    "TQX5903_CreateSystemEvent": (_h, [], _NEVER, None),
    "TQX5903_SetSystemEvent": (_i32, [_h], _BOOL, None),
    "TQX5903_WaitSystemEvent": (_i32, [_h, _i32], _NEVER, None),
    "TQX5903_ReleaseSystemEvent": (_i32, [_h], _BOOL, None),
    "TQX5903_kbhit": (_i32, [], _NEVER, None),
    "TQX5903_getch": (_i32, [], _NEVER, None),
    "TQX5903_DelayTimeUs": (_i32, [_h, _i32], _BOOL, None),
}


def _failed(rule: Optional[str], result) -> bool:
    if rule == _BOOL or rule == _COUNT:
        return result == 0
    if rule == _HANDLE:
        return result is None or result == INVALID_HANDLE
    return False


class Library:
    """The loaded library: one attribute per exported function.

    Each attribute raises :class:`TQX5903Error` when the call fails and
    otherwise returns the function's result. The failure is read back on the
    thread that made the call, as the library keeps last-error values per
    thread.
    """

    def __init__(self, path: str) -> None:
        self._cdll = ctypes.CDLL(path)
        self.path = _loaded_file(self._cdll, path)
        for name, (restype, argtypes, rule, logged_as) in _SIGNATURES.items():
            function = getattr(self._cdll, name)
            function.restype = restype
            function.argtypes = argtypes
            if rule is not None:
                function.errcheck = self._checker(name, rule, logged_as or name)
            setattr(self, name, function)
        # BulkRead without the failure check, for the cause of a failed read.
        restype, argtypes, _, _ = _SIGNATURES["BulkRead"]
        self._status_read = ctypes.CFUNCTYPE(restype, *argtypes)(("BulkRead", self._cdll))

    def _checker(self, name: str, rule: str, logged_as: str) -> Callable:
        finds_cause = name in _LOGGED_DEVICE_FAILURES

        def check(result, _function, arguments):
            if _failed(rule, result):
                error = self.failure(name, logged_as)
                if finds_cause:
                    error = self._with_cause(error, arguments[0])
                raise error
            return result
        return check

    def _with_cause(self, error: TQX5903Error, handle) -> TQX5903Error:
        """A logged failure leaves code 1 or 2 as the thread's last-error
        value, in place of the card's own error. One status read, which logs
        nothing, tells an unplugged card (1167) from one that is still there."""
        if error.code not in _LOGGED_CODE_MEANINGS:
            return error
        block = (ctypes.c_uint8 * STATUS_BLOCK_BYTES)()
        moved = ctypes.c_uint32(0)
        if self._status_read(handle, STATUS_PIPE, block, STATUS_BLOCK_BYTES, ctypes.byref(moved)):
            return error
        cause = int(self._cdll.TQX5903_GetLastErrorEx(b"BulkRead", ctypes.create_string_buffer(
            _MESSAGE_BUFFER_BYTES)))
        return TQX5903Error(error.message, function=error.function, code=cause, logged_code=error.code)

    def failure(self, function: str, logged_as: Optional[str] = None) -> TQX5903Error:
        """The error of the call of `function` that just failed on this thread."""
        buffer = ctypes.create_string_buffer(_MESSAGE_BUFFER_BYTES)
        name = (logged_as or function).encode("ascii")
        code = int(self._cdll.TQX5903_GetLastErrorEx(name, buffer))
        text = buffer.value.decode("gbk", errors="replace")
        suffix = f"[{logged_as or function}]"
        if text.endswith(suffix):
            text = text[: -len(suffix)]
        return TQX5903Error(text, function=function, code=code)


    # -- the calls in Python terms, which the public module uses ----------
    # Out-parameters, buffers and the record are made here, so that no other
    # module needs ctypes. Each raises TQX5903Error as its function does.

    def create_device(self, logical: int):
        return self.TQX5903_CreateDevice(logical)

    def create_device_ex(self, physical: int):
        return self.TQX5903_CreateDeviceEx(physical)

    def release_device(self, handle) -> None:
        self.TQX5903_ReleaseDevice(handle)

    def device_count(self, handle) -> int:
        return int(self.TQX5903_GetDeviceCount(handle))

    def current_id(self, handle) -> Tuple[int, int]:
        """The card's logical and physical ID."""
        logical, physical = ctypes.c_int32(0), ctypes.c_int32(0)
        self.TQX5903_GetDeviceCurrentID(handle, ctypes.byref(logical), ctypes.byref(physical))
        return logical.value, physical.value

    def dev_version(self, handle) -> Tuple[int, int]:
        """The firmware version and the library's fixed version."""
        firmware, fixed = ctypes.c_uint32(0), ctypes.c_uint32(0)
        self.TQX5903_GetDevVersion(handle, ctypes.byref(firmware), ctypes.byref(fixed))
        return firmware.value, fixed.value

    def init_ad(self, handle, para: "ADPara") -> None:
        self.TQX5903_InitDeviceAD(handle, ctypes.byref(para))

    @staticmethod
    def words_pointer(buffer) -> object:
        """What read_ad reads into: a numpy uint16 array that stays alive."""
        return buffer.ctypes.data_as(_p_u16)

    def read_ad(self, handle, pointer, words: int) -> int:
        """Reads `words` sample words; returns how many came. A failure's
        TQX5903Error carries the words it still delivered (words_read)."""
        got = ctypes.c_uint32(0)
        try:
            self.TQX5903_ReadDeviceAD(handle, pointer, words, ctypes.byref(got))
        except TQX5903Error as error:
            error.words_read = got.value
            raise
        return got.value

    def release_ad(self, handle) -> None:
        self.TQX5903_ReleaseDeviceAD(handle)

    def set_trigger_level(self, handle, level_mv: int) -> None:
        self.TQX5903_SetDeviceTrigLevel(handle, level_mv)

    def status_block(self, handle) -> bytes:
        """The card's 512-byte status block (pipe 3)."""
        block = (ctypes.c_uint8 * STATUS_BLOCK_BYTES)()
        moved = ctypes.c_uint32(0)
        self.BulkRead(handle, STATUS_PIPE, block, STATUS_BLOCK_BYTES, ctypes.byref(moved))
        return bytes(block)

    def set_counter(self, handle, mode: int, value: int, index: int) -> None:
        """Loads a counter with an unsigned 32-bit value."""
        signed = value - (1 << 32) if value >= 1 << 31 else value
        self.TQX5903_SetDeviceCNT(handle, mode, signed, index)

    def counter(self, handle, index: int) -> int:
        value = ctypes.c_uint32(0)
        self.TQX5903_GetDeviceCNT(handle, ctypes.byref(value), index)
        return value.value

    def write_da(self, handle, setup: int, value: int, channel: int) -> None:
        self.TQX5903_WriteDeviceDA(handle, setup, value, channel)

    def set_do(self, handle, bits: int) -> None:
        """The 16 digital outputs from the bits of one integer."""
        flags = (ctypes.c_uint8 * DIGITAL_LINES)(*((bits >> k) & 1 for k in range(DIGITAL_LINES)))
        self.TQX5903_SetDeviceDO(handle, flags)

    def get_di(self, handle) -> int:
        """The 16 digital inputs as the bits of one integer."""
        flags = (ctypes.c_uint8 * DIGITAL_LINES)()
        self.TQX5903_GetDeviceDI(handle, flags)
        return sum((flags[k] & 1) << k for k in range(DIGITAL_LINES))

    def load_para(self, handle) -> "ADPara":
        para = ADPara()
        self.TQX5903_LoadParaAD(handle, ctypes.byref(para))
        return para

    def save_para(self, handle, para: "ADPara") -> None:
        self.TQX5903_SaveParaAD(handle, ctypes.byref(para))

    def reset_para(self, handle) -> "ADPara":
        para = ADPara()
        self.TQX5903_ResetParaAD(handle, ctypes.byref(para))
        return para

    def load_int(self, handle, name: bytes, default: int) -> int:
        return int(self.TQX5903_LoadParaInt(handle, name, default))

    def save_int(self, handle, name: bytes, value: int) -> None:
        self.TQX5903_SaveParaInt(handle, name, value)

    def save_string(self, handle, name: bytes, text: bytes) -> None:
        self.TQX5903_SaveParaString(handle, name, text)

    def load_string(self, handle, name: bytes, default: bytes, size: int) -> bytes:
        """The stored text, into a buffer of `size` bytes: the library copies
        the whole text without being told the size."""
        buffer = ctypes.create_string_buffer(size)
        self.TQX5903_LoadParaString(handle, name, buffer, default)
        return buffer.value

def _loaded_file(cdll: ctypes.CDLL, fallback: str) -> str:
    """Where the loader really found the library (for finding the tool beside it)."""
    class DlInfo(ctypes.Structure):
        _fields_ = [("dli_fname", ctypes.c_char_p), ("dli_fbase", ctypes.c_void_p),
                    ("dli_sname", ctypes.c_char_p), ("dli_saddr", ctypes.c_void_p)]
    try:
        libc = ctypes.CDLL(None)
        dladdr = libc.dladdr
        dladdr.argtypes = [ctypes.c_void_p, ctypes.POINTER(DlInfo)]
        dladdr.restype = ctypes.c_int
        info = DlInfo()
        address = ctypes.cast(cdll.TQX5903_GetLastErrorEx, ctypes.c_void_p).value
        if dladdr(address, ctypes.byref(info)) and info.dli_fname:
            return os.path.realpath(os.fsdecode(info.dli_fname))
    except (AttributeError, OSError):
        pass
    return fallback


def search_places() -> list:
    """Where the library is looked for when no path is given, in order."""
    places = [str(Path(__file__).resolve().parent / SONAME), SONAME]
    # cmake --install puts it in <prefix>/lib; the loader knows /usr/local/lib
    # only once ldconfig ran, so the usual prefixes are also tried by path.
    for prefix in dict.fromkeys([sys.prefix, "/usr/local"]):
        for lib in ("lib", f"lib/{_multiarch()}"):
            places.append(str(Path(prefix) / lib / SONAME))
    return list(dict.fromkeys(places))


def _multiarch() -> str:
    return getattr(sys.implementation, "_multiarch", "") or "x86_64-linux-gnu"


_lock = threading.Lock()
_loaded: Optional[Library] = None


def load(path: Optional[os.PathLike] = None) -> Library:
    """The process's library: loaded from `path`, or found as described in
    :func:`tqx5903.load_library`, once; later calls return the same one."""
    global _loaded
    with _lock:
        if _loaded is not None:
            if path is not None and os.path.realpath(os.fspath(path)) != _loaded.path:
                raise ValueError(f"the TQX5903 library is already loaded from {_loaded.path}; "
                                 f"a process uses one copy of it")
            return _loaded
        if path is not None:
            _loaded = _open([os.fspath(path)], explicit=True)
        else:
            _loaded = _open(search_places(), explicit=False)
        return _loaded


def _open(places: Sequence[str], explicit: bool) -> Library:
    problems = []
    for place in places:
        if os.sep in place and not os.path.exists(place):
            problems.append(f"  {place}: no such file")
            continue
        try:
            return Library(place)
        except OSError as error:
            problems.append(f"  {place}: {error}")
        except AttributeError as error:  # a file of that name that is not this library
            problems.append(f"  {place}: not the TQX5903 library ({error})")
    how = ("Give the path of libTQX5903.so.1 to tqx5903.load_library(path), build the library "
           "(cmake --build build gives build/libTQX5903.so.1), or install it with "
           "`cmake --install build` and run `ldconfig` so that the loader knows it.")
    if explicit:
        how = "Check the path given to tqx5903.load_library()."
    raise TQX5903Error("the TQX5903 library was not found. Searched:\n" + "\n".join(problems) + "\n" + how)


def loaded() -> Optional[Library]:
    """The library if it has been loaded, else None."""
    return _loaded
