#!/usr/bin/env python3
"""Checks the C# and VB.NET declarations of the user guide against the public
header and the Windows export list: the same eleven names, the same number of
arguments, and for each argument a .NET type that carries what the C type
carries (its size, and for a pointer what it points at). The argument bytes
of each function add up to the __stdcall size in the export list.

    check_dotnet_declarations.py HEADER GUIDE EXPORT_LIST_CMAKE
"""
import re
import sys

POINTER_SIZE = 4  # the 32-bit DLL, where StdCall applies


def c_kind(c_type):
    """What an argument or result of the header carries."""
    t = " ".join(c_type.replace("*", " * ").split())
    if t.endswith("*"):
        pointee = t[:-1].strip().replace("const ", "")
        return ("pointer", {"char": "char", "uint8_t": "u8", "int32_t": "i32",
                            "uint32_t": "u32"}[pointee], "const " in t)
    return {"int32_t": ("i32",), "ReaderHandle": ("i32",), "uint32_t": ("u32",),
            "void": ("void",)}[t]


def header_functions(text):
    functions = {}
    for result, name, args in re.findall(r"ZR_API\s+(\w+)\s+ZR_CALL\s+(\w+)\(([^)]*)\);", text):
        kinds = []
        for arg in args.split(","):
            arg = " ".join(arg.split())
            c_type = re.sub(r"\w+$", "", arg).strip()  # drop the argument's name
            kinds.append(c_kind(c_type))
        functions[name] = (c_kind(result), kinds)
    return functions


# What each .NET form carries, and which C kinds it fits.
def fits(dotnet, kind):
    if kind[0] != "pointer":
        return dotnet == kind[0]
    _, pointee, const = kind
    if dotnet == "string":          # marshalled as a NUL-terminated ANSI string, read only
        return pointee == "char" and const
    if dotnet == "byte[]":          # a buffer of bytes
        return pointee in ("u8", "char")
    if dotnet.startswith("ref ") or dotnet.startswith("out "):
        inner = dotnet[4:]
        return not const and {"byte": "u8", "int": "i32", "uint": "u32"}.get(inner) == pointee
    return False


def size_of(dotnet):
    return 4 if dotnet in ("i32", "u32") else POINTER_SIZE


CS_TYPES = {"int": "i32", "uint": "u32", "void": "void", "string": "string", "byte[]": "byte[]"}
VB_TYPES = {"Integer": "i32", "UInteger": "u32", "String": "string", "Byte()": "byte[]"}
VB_REF = {"Byte": "ref byte", "Integer": "ref int", "UInteger": "ref uint"}


def csharp_functions(code):
    functions = {}
    pattern = r"\[DllImport\(([^\]]*)\)\]\s*public static extern (\w+) (\w+)\(([^)]*)\);"
    for attributes, result, name, args in re.findall(pattern, code):
        params = []
        for arg in filter(None, (a.strip() for a in args.split(","))):
            words = arg.split()
            if words[0] in ("ref", "out"):
                params.append(words[0] + " " + words[1])
            else:
                params.append(CS_TYPES.get(words[0], "unreadable " + words[0]))
        functions[name] = (attributes, CS_TYPES.get(result, "unreadable " + result), params)
    return functions


def vb_functions(code):
    functions = {}
    # One declaration a line; the arguments run to the line's last parenthesis.
    pattern = r"<DllImport\(([^>]*)\)>\s*Public (Function|Sub) (\w+)\((.*)\)(?: As (\w+))?[ \t]*$"
    for attributes, kind, name, args, result in re.findall(pattern, code, re.M):
        params = []
        for arg in filter(None, (a.strip() for a in args.split(","))):
            m = re.fullmatch(r"(ByVal|ByRef) (\w+) As ([\w()]+)", arg)
            if not m:
                raise SystemExit("VB.NET: cannot read the argument %r of %s" % (arg, name))
            by, _, vb_type = m.groups()
            table = VB_REF if by == "ByRef" else VB_TYPES
            params.append(table.get(vb_type, "unreadable " + by + " " + vb_type))
        returns = "void" if kind == "Sub" else VB_TYPES.get(result, "unreadable " + repr(result))
        functions[name] = (attributes, returns, params)
    return functions


def stdcall_sizes(cmake_text):
    block = re.search(r"set\(ZELVAR_WINDOWS_EXPORTS(.*?)\)", cmake_text, re.S).group(1)
    words = block.split()
    return {words[i]: int(words[i + 1]) for i in range(0, len(words), 2)}


def check(language, declared, header, sizes, faults):
    if set(declared) != set(header):
        faults.append("%s: declares %s, the header %s" % (language, sorted(declared), sorted(header)))
    for name, (attributes, result, params) in declared.items():
        if name not in header:
            continue
        c_result, c_args = header[name]
        where = "%s %s" % (language, name)
        if "CallingConvention.StdCall" not in attributes:
            faults.append(where + ": not CallingConvention.StdCall")
        if '"ZelvarReader.dll"' not in attributes and "Dll" not in attributes:
            faults.append(where + ": not from ZelvarReader.dll")
        if "string" in params and "CharSet.Ansi" not in attributes:
            faults.append(where + ": strings without CharSet.Ansi")
        if result != c_result[0]:
            faults.append("%s: returns %s, the header %s" % (where, result, c_result[0]))
        if len(params) != len(c_args):
            faults.append("%s: %d arguments, the header %d" % (where, len(params), len(c_args)))
            continue
        for i, (p, k) in enumerate(zip(params, c_args)):
            if not fits(p, k):
                faults.append("%s: argument %d is %s, which does not carry the header's %s"
                              % (where, i + 1, p, k))
        total = sum(size_of(p) for p in params)
        if sizes.get(name) != total:
            faults.append("%s: %d bytes of arguments, the export list says %s"
                          % (where, total, sizes.get(name)))


def main(argv):
    header = header_functions(open(argv[1]).read())
    guide = open(argv[2]).read()
    sizes = stdcall_sizes(open(argv[3]).read())
    blocks = dict(re.findall(r"```(csharp|vbnet)\n(.*?)```", guide, re.S))
    faults = []
    if len(header) != 11:
        faults.append("the header declares %d exports, not 11" % len(header))
    for language in ("csharp", "vbnet"):
        if language not in blocks:
            faults.append("the guide has no %s block" % language)
    if "csharp" in blocks:
        check("C#", csharp_functions(blocks["csharp"]), header, sizes, faults)
    if "vbnet" in blocks:
        check("VB.NET", vb_functions(blocks["vbnet"]), header, sizes, faults)
    for fault in faults:
        print(fault, file=sys.stderr)
    if not faults:
        print("C# and VB.NET declarations match the header: %d functions" % len(header))
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
