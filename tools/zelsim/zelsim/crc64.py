"""CRC-64/XZ (reflected ECMA-182 polynomial), the checksum the service reports.

liblzma (a system library of every Debian python3) computes it in C through
ctypes; the table-driven fallback keeps the tool working without it.
"""

import ctypes

_POLY = 0xC96C5795D7870F42
_MASK = 0xFFFFFFFFFFFFFFFF


def _make_table():
    table = []
    for i in range(256):
        crc = i
        for _ in range(8):
            crc = (crc >> 1) ^ _POLY if crc & 1 else crc >> 1
        table.append(crc)
    return table


_TABLE = _make_table()


def _crc64_python(data, crc=0):
    crc ^= _MASK
    for byte in data:
        crc = _TABLE[(crc ^ byte) & 0xFF] ^ (crc >> 8)
    return crc ^ _MASK


def _load_liblzma():
    try:
        lib = ctypes.CDLL("liblzma.so.5")
    except OSError:
        return None
    func = lib.lzma_crc64
    func.restype = ctypes.c_uint64
    func.argtypes = [ctypes.c_char_p, ctypes.c_size_t, ctypes.c_uint64]
    return func


_lzma_crc64 = _load_liblzma()


def crc64(data, crc=0):
    """CRC of data, continuing from the CRC of what came before it."""
    if _lzma_crc64 is None:
        return _crc64_python(data, crc)
    if not isinstance(data, bytes):
        data = bytes(data)
    return _lzma_crc64(data, len(data), crc)
