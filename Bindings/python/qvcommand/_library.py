"""Loads the library and declares its four exports and CloseHandle.

On 32-bit Windows the exports and the output callback use the standard
calling convention (WinDLL, WINFUNCTYPE) and handles are closed by kernel32;
elsewhere the library uses the platform's default convention (CDLL,
CFUNCTYPE), and CloseHandle and GetLastError come from the Win32 stand-in
that the library links.
"""

import ctypes
import ctypes.util
import os
import struct
import sys

WINDOWS = sys.platform == "win32"
STDCALL = WINDOWS and struct.calcsize("P") == 4

LIBRARY_NAME = "QV-VMCommand-Native"
STANDIN_NAME = "qv-win32-standin"
SONAME = "libQV-VMCommand-Native.so.1"
STANDIN_SONAME = "libqv-win32-standin.so.1"

if STDCALL:
    _Loader = ctypes.WinDLL
    _FUNCTYPE = ctypes.WINFUNCTYPE
else:
    _Loader = ctypes.CDLL
    _FUNCTYPE = ctypes.CFUNCTYPE

OutputCallback = _FUNCTYPE(None, ctypes.c_char_p)


def _locate(override, name, default):
    """The override's path; else the default name when the dynamic loader
    finds it (at once for a library already loaded as another's
    dependency); else ctypes.util's search, which runs ldconfig or a
    compiler: tens of milliseconds that every process paid (an Ansible
    worker does, for each task on each host)."""
    path = os.environ.get(override)
    if path:
        return path
    try:
        _Loader(default)
        return default
    except OSError:
        return ctypes.util.find_library(name) or default


class Library:
    """The exports, with their argument and result types."""

    def __init__(self, path=None):
        if path is None:
            path = _locate("QVCOMMAND_LIBRARY", LIBRARY_NAME,
                           LIBRARY_NAME + ".dll" if WINDOWS else SONAME)
        self.path = path
        self._dll = _Loader(path, use_last_error=WINDOWS)
        self._declare(self._dll)
        if WINDOWS:
            system = ctypes.WinDLL("kernel32", use_last_error=True)
            self._last_error = ctypes.get_last_error
        else:
            # Loaded already as the library's dependency; its soname finds it.
            system = ctypes.CDLL(_locate("QVCOMMAND_STANDIN", STANDIN_NAME, STANDIN_SONAME))
            system.GetLastError.argtypes = []
            system.GetLastError.restype = ctypes.c_uint32
            self._last_error = system.GetLastError
        system.CloseHandle.argtypes = [ctypes.c_void_p]
        system.CloseHandle.restype = ctypes.c_int
        self.close_handle = system.CloseHandle

    @staticmethod
    def _declare(dll):
        u32 = ctypes.c_uint32
        dll.CommandAttach.argtypes = [u32, u32]
        dll.CommandAttach.restype = ctypes.c_void_p
        dll.CommandKill.argtypes = [ctypes.c_void_p, u32]
        dll.CommandKill.restype = u32
        dll.CommandPing.argtypes = [ctypes.c_void_p, u32]
        dll.CommandPing.restype = u32
        dll.CommandRun.argtypes = [ctypes.c_void_p, u32, ctypes.c_int32,
                                   ctypes.POINTER(ctypes.c_char_p), OutputCallback,
                                   u32, ctypes.POINTER(u32)]
        dll.CommandRun.restype = u32

    def attach(self, target, unit):
        """Returns (handle or None, last error)."""
        handle = self._dll.CommandAttach(target, unit)
        return handle, (0 if handle else self._last_error())

    def kill(self, handle, unit):
        return self._dll.CommandKill(handle, unit)

    def ping(self, handle, unit):
        return self._dll.CommandPing(handle, unit)

    def run(self, handle, unit, argv, callback, exit_code):
        array = (ctypes.c_char_p * max(len(argv), 1))(*argv)
        return self._dll.CommandRun(handle, unit, len(argv), array, callback, 0,
                                    ctypes.byref(exit_code))


_default = None


def default_library():
    global _default
    if _default is None:
        _default = Library()
    return _default
