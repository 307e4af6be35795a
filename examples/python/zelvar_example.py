#!/usr/bin/env python3
"""ZelvarReader from Python through ctypes: open a reader, reset the card,
send one APDU, close.

    zelvar_example.py LIBRARY TYPE [PATH]

LIBRARY is the path or name of the library: libZelvarReader.so.1 where it is
installed (the Debian package libzelvarreader1), the path of a build tree's
libZelvarReader.so, or ZelvarReader.dll; TYPE a reader type name (KR4501,
COM1, /dev/ttyUSB0, PALIMOR1); with PATH the reader opens on that device
(CT_OpenByPath). Exit codes as the C example:
0 success, 1 a status word other than 90 00, 3 the reader did not open,
4 an exchange failed.
"""
import ctypes
import sys

SW_SUCCESS = 0x9000
SW_MISSING_ARGUMENT = 0x6201
NO_ANSWER = 0xFFFF
OK = 0


def load(path):
    """The library with the eleven exports declared as in zelvar_reader.h."""
    # The 32-bit DLL's exports are __stdcall (WinDLL); everywhere else the
    # platform's default convention (CDLL).
    if sys.platform == "win32" and ctypes.sizeof(ctypes.c_void_p) == 4:
        lib = ctypes.WinDLL(path)
    else:
        lib = ctypes.CDLL(path)
    u8p = ctypes.POINTER(ctypes.c_uint8)
    i32 = ctypes.c_int32
    declarations = {
        "CT_open": (i32, [ctypes.c_char_p]),
        "CT_OpenByPath": (i32, [ctypes.c_char_p, ctypes.c_char_p]),
        "CT_close": (i32, [i32]),
        "CT_reset": (i32, [i32]),
        "ICC_reset": (i32, [i32, u8p, u8p]),
        "ICC_tsi_api": (i32, [i32, ctypes.c_uint32, u8p, u8p, u8p]),
        "GetReaderStatus": (i32, [ctypes.c_char_p, ctypes.POINTER(i32)]),
        "EnumReaders": (i32, [ctypes.c_char_p, ctypes.POINTER(i32)]),
        "CT_EnumDeviceByType": (i32, [ctypes.c_char_p, ctypes.c_char_p,
                                      ctypes.POINTER(ctypes.c_uint32), ctypes.POINTER(i32)]),
        "DesEncrypt": (None, [u8p, u8p, u8p]),
        "DesDecrypt": (None, [u8p, u8p, u8p]),
    }
    for name, (restype, argtypes) in declarations.items():
        function = getattr(lib, name)
        function.restype = restype
        function.argtypes = argtypes
    return lib


def hex_line(label, data):
    """The label and the bytes in hex, as the C example prints them."""
    return " ".join([label] + ["%02X" % b for b in data])


def main(argv):
    if len(argv) not in (3, 4):
        print("usage: zelvar_example.py LIBRARY TYPE [PATH]", file=sys.stderr)
        return 2
    lib = load(argv[1])
    type_name = argv[2].encode()
    if len(argv) == 4:
        handle = lib.CT_OpenByPath(type_name, argv[3].encode())
    else:
        handle = lib.CT_open(type_name)
    if handle == 0:
        print("%s did not open" % argv[2], file=sys.stderr)
        return 3

    result = 0
    resp = (ctypes.c_uint8 * 255)()
    # On entry the length is the capacity of resp; on 0x9000 the answer's length.
    resp_len = ctypes.c_uint8(len(resp))
    sw = lib.ICC_reset(handle, ctypes.byref(resp_len), resp)
    if sw == SW_SUCCESS:
        print(hex_line("atr", resp[:resp_len.value]))
    elif sw in (NO_ANSWER, SW_MISSING_ARGUMENT):
        print("card reset failed: no usable answer (0x%04X)" % sw, file=sys.stderr)
        result = 4
    else:
        print("card reset answered 0x%04X" % sw, file=sys.stderr)
        result = 1

    if result == 0:
        read_binary = (ctypes.c_uint8 * 5)(0x00, 0xB0, 0x00, 0x00, 0x10)
        resp_len = ctypes.c_uint8(len(resp))
        sw = lib.ICC_tsi_api(handle, len(read_binary), read_binary, ctypes.byref(resp_len), resp)
        if sw in (NO_ANSWER, SW_MISSING_ARGUMENT):
            print("READ BINARY failed: no usable answer (0x%04X)" % sw, file=sys.stderr)
            result = 4
        else:
            print(hex_line("data", resp[:resp_len.value]))
            print("sw %02X %02X" % (sw >> 8, sw & 0xFF))
            if sw != SW_SUCCESS:
                result = 1

    if lib.CT_close(handle) != OK:
        print("the reader did not close", file=sys.stderr)
        result = result or 4
    return result


if __name__ == "__main__":
    sys.exit(main(sys.argv))
