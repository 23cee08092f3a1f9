#!/usr/bin/env python3
"""Writes the generated type dictionary from castxml's XML output.

Usage: tsxr_gen.py --xml IN.xml --root SOURCE_DIR [--exclude DIR ...]
                   --out OUT.cpp [--name PREFIX]

The output defines PREFIXInstall(), which hands the entries to
tsxrDictionaryInstall(), and PREFIXHeads(&count), the head array in
generation order.

The records, enumerations and typedefs of the global namespace that are
declared in files beneath SOURCE_DIR (and not beneath an excluded folder,
such as the build tree) become dictionary entries; sizes and offsets are
the compiler's. Types of the system or the standard library that appear
inside a record are shown as opaque bytes of their size. All entries go
into one constant array, so that they can point at each other without
declarations, and the output is written only when it changes (no rebuild
when nothing moved).
"""

import argparse
import os
import sys
import xml.etree.ElementTree as ET

# Names of the built-in entries (base/cp/tsxr.h) by type code.
BUILTIN_HEADS = {
    0x0001: "tsxrBase_void", 0x0002: "tsxrBase_char", 0x0004: "tsxrBase_short",
    0x0008: "tsxrBase_int", 0x0010: "tsxrBase_long", 0x0102: "tsxrBase_unsignedchar",
    0x0104: "tsxrBase_unsignedshort", 0x0108: "tsxrBase_unsignedint",
    0x0110: "tsxrBase_unsignedlong", 0x1000: "tsxrBase___int64",
    0x1100: "tsxrBase_unsigned__int64", 0x8001: "tsxrBase_BOOLEAN",
    0x8002: "tsxrBase_CHARPZ", 0x8003: "tsxrBase_CHARZ", 0x8004: "tsxrBase_INT8",
    0x8005: "tsxrBase_INT16", 0x8006: "tsxrBase_INT32", 0x8007: "tsxrBase_UINT8",
    0x8008: "tsxrBase_UINT16", 0x8009: "tsxrBase_UINT32", 0x800A: "tsxrBase_UINT64",
    0x800B: "tsxrBase_VOIDP",
}
# The command processor's own types, declared as typedefs by the system's
# headers: a member declared with one of them keeps that type code, and the
# typedef itself is not listed again.
OWN_TYPEDEFS = {
    "BOOLEAN": 0x8001, "INT8": 0x8004, "INT16": 0x8005, "INT32": 0x8006,
    "UINT8": 0x8007, "UINT16": 0x8008, "UINT32": 0x8009, "UINT64": 0x800A,
}
# Floating types have no built-in entry; they get a base-type entry of
# their own when a record uses them.
FLOATING = {"float": 0x0020, "double": 0x0040, "long double": 0x0050}

T_STRUCT, T_UNION, T_ENUM = 0x0200, 0x0400, 0x0800
T_VOID, T_CHAR, T_UCHAR, T_CHARPZ, T_CHARZ = 0x0001, 0x0002, 0x0102, 0x8002, 0x8003
KNOWN_DEREF = {0x0, 0x1, 0x3, 0x4, 0x11, 0x14, 0x31, 0x44, 0x131}
DEREF_TOO_COMPLEX = 0xF

# __tsxrEntryType
DEFINITION, TYPEDEF, MAP, STRUCT_START, STRUCT_END = 0, 1, 2, 3, 4
UNION_START, UNION_END, INSTANCE, BITFIELD, END = 5, 6, 7, 8, 11
ENTRY_NAMES = {0: "EntryDefinition", 1: "EntryTypedef", 2: "EntryMap", 3: "EntryStructStart",
               4: "EntryStructEnd", 5: "EntryUnionStart", 6: "EntryUnionEnd",
               7: "EntryInstance", 8: "EntryBitField", 11: "EntryEnd"}

RECORD_TAGS = ("Struct", "Class", "Union")


class Fail(Exception):
    pass


def fundamental_code(name, size):
    """Type code of a fundamental type, by the width it has in this build."""
    if name == "void":
        return T_VOID
    if name in FLOATING:
        return FLOATING[name]
    if name == "char16_t":
        return T_CHARZ
    if name == "bool":
        return 0x8001
    unsigned = "unsigned" in name.split() or name in ("char32_t", "wchar_t", "char8_t")
    by_size = {1: (T_CHAR, T_UCHAR), 2: (0x0004, 0x0104), 4: (0x0008, 0x0108),
               8: (0x1000, 0x800A)}
    if size not in by_size:
        return None
    return by_size[size][1 if unsigned else 0]


class Member:
    """One member record before it is written."""

    def __init__(self, kind, name, code, deref, detail, offset, size, target):
        self.kind, self.name, self.code, self.deref = kind, name, code, deref
        self.detail, self.offset, self.size, self.target = detail, offset, size, target


class Generator:
    def __init__(self, root, roots, excludes):
        self.root = root
        self.nodes = {n.get("id"): n for n in root if n.get("id") is not None}
        files = {n.get("id"): n.get("name") for n in root.iter("File")}
        self.own_files = {fid for fid, path in files.items() if self._is_own(path, roots, excludes)}
        self.file_order = {fid: i for i, fid in enumerate(files)}
        self.global_ns = next((n.get("id") for n in root.iter("Namespace") if n.get("name") == "::"), None)
        self.entries = []    # one list of records per entry, in generation order
        self.entry_of = {}   # castxml id of a record/enum/typedef -> entry index
        self.listed = []     # entry indexes that go into the head array
        self.enums = []      # value tables: (entry index, [(name, value)])
        self.floats = {}     # type code -> entry index
        self.anonymous = 0

    @staticmethod
    def _is_own(path, roots, excludes):
        if not path:
            return False
        path = os.path.realpath(path)
        inside = lambda d: path == d or path.startswith(d.rstrip("/") + "/")
        return any(inside(r) for r in roots) and not any(inside(e) for e in excludes)

    # ---- type walking ------------------------------------------------------

    def node(self, tid):
        if tid not in self.nodes:
            raise Fail("castxml output refers to a missing type %r" % tid)
        return self.nodes[tid]

    def strip(self, tid):
        """Skips cv-qualifiers and elaborated names."""
        node = self.node(tid)
        while node.tag in ("CvQualifiedType", "ElaboratedType"):
            node = self.node(node.get("type"))
        return node

    def size_of(self, node):
        if node.tag in ("CvQualifiedType", "ElaboratedType", "Typedef"):
            return self.size_of(self.strip(node.get("type")))
        if node.tag == "ArrayType":
            return self.array_count(node) * self.size_of(self.strip(node.get("type")))
        return int(node.get("size", "0")) // 8

    @staticmethod
    def array_count(node):
        # A flexible array member has no upper bound.
        try:
            return int(node.get("max", "").rstrip("u")) + 1
        except ValueError:
            return 0

    def is_own(self, node):
        return node.get("file") in self.own_files and node.get("context") == self.global_ns

    def is_own_record(self, node):
        return (node.tag in RECORD_TAGS + ("Enumeration",) and node.get("file") in self.own_files
                and "<" not in node.get("name", "") and self.context_is_own(node))

    def context_is_own(self, node):
        ctx = self.nodes.get(node.get("context"))
        while ctx is not None and ctx.tag in RECORD_TAGS:
            ctx = self.nodes.get(ctx.get("context"))
        return ctx is not None and ctx.get("id") == self.global_ns

    def describe(self, tid, member_name):
        """(code, deref, dims, target) of a declared type, or None when it is
        shown as opaque bytes."""
        nibbles, dims = [], []
        node = self.node(tid)
        while True:
            if node.tag in ("CvQualifiedType", "ElaboratedType"):
                node = self.node(node.get("type"))
            elif node.tag == "Typedef":
                if node.get("name") in OWN_TYPEDEFS and node.get("file") in self.own_files:
                    code = OWN_TYPEDEFS[node.get("name")]
                    return self._finish(code, nibbles, dims, BUILTIN_HEADS[code])
                if self.is_own(node) and not nibbles:
                    # Declared with a typedef of ours: keep it as the member's type.
                    inner = self.describe(node.get("type"), member_name)
                    if inner is None:
                        return None
                    return (inner[0], inner[1], inner[2], self.entry_ref(node, member_name))
                node = self.node(node.get("type"))
            elif node.tag == "PointerType":
                nibbles.append(1)
                node = self.node(node.get("type"))
            elif node.tag == "ArrayType":
                nibbles.append(4)
                dims.append(self.array_count(node))
                node = self.node(node.get("type"))
            elif node.tag == "FunctionType":
                nibbles.append(3)
                node = self.node(node.get("returns"))
            elif node.tag == "FundamentalType":
                code = fundamental_code(node.get("name"), int(node.get("size", "0")) // 8)
                if code is None:
                    return self.foreign(nibbles, dims)
                if code == T_CHARZ and nibbles and nibbles[-1] == 1:
                    # A pointer to wide text is the command processor's CHARPZ.
                    return self._finish(T_CHARPZ, nibbles, dims, BUILTIN_HEADS[T_CHARPZ])
                if code in FLOATING.values():
                    return self._finish(code, nibbles, dims, self.float_ref(node.get("name"), code))
                return self._finish(code, nibbles, dims, BUILTIN_HEADS[code])
            elif node.tag in RECORD_TAGS + ("Enumeration",):
                if not self.is_own_record(node):
                    return self.foreign(nibbles, dims)
                code = {"Union": T_UNION, "Enumeration": T_ENUM}.get(node.tag, T_STRUCT)
                return self._finish(code, nibbles, dims, self.entry_ref(node, member_name))
            else:
                return self.foreign(nibbles, dims)  # references, member pointers and the like

    def foreign(self, nibbles, dims):
        # A type that is not ours: reached through a pointer it is shown as
        # a pointer to void, held by value as opaque bytes (None).
        if 1 in nibbles:
            return self._finish(T_VOID, nibbles[:nibbles.index(1) + 1], dims, BUILTIN_HEADS[T_VOID])
        return None

    @staticmethod
    def _finish(code, nibbles, dims, target):
        deref = 0
        for i, n in enumerate(nibbles):
            deref |= n << (4 * i)
        if deref not in KNOWN_DEREF:
            deref = DEREF_TOO_COMPLEX
        detail = " ".join(str(d) for d in dims) if dims else None
        return (code, deref, detail, target)

    # ---- entries -------------------------------------------------------------

    def entry_ref(self, node, member_name):
        nid = node.get("id")
        if nid not in self.entry_of:
            self.build(node, member_name)
        return self.entry_of[nid]

    def float_ref(self, name, code):
        if code not in self.floats:
            size = {0x20: 4, 0x40: 8}.get(code, 16)
            index = self.new_entry(None)
            self.entries[index] = [(DEFINITION, name, code, 0, None, 0, size, None),
                                   (INSTANCE, None, code, 0, None, 0, size, None), self.end()]
            self.floats[code] = index
            self.listed.append(index)
        return self.floats[code]

    def new_entry(self, nid):
        self.entries.append(None)
        index = len(self.entries) - 1
        if nid is not None:
            self.entry_of[nid] = index
        return index

    @staticmethod
    def end():
        return (END, "", 0, 0, None, 0, 0, None)

    def name_of(self, node, member_name):
        name = node.get("name", "")
        if name:
            return name
        self.anonymous += 1
        return "__%06d(%s)" % (self.anonymous, member_name or "")

    def build(self, node, member_name=None):
        index = self.new_entry(node.get("id"))
        name = self.name_of(node, member_name)
        if node.tag == "Typedef":
            self.entries[index] = self.typedef_entry(node, name)
        elif node.tag == "Enumeration":
            self.entries[index] = self.enum_entry(node, name, index)
        else:
            self.entries[index] = self.record_entry(node, name)
        return index

    def typedef_entry(self, node, name):
        d = self.describe(node.get("type"), name)
        size = self.size_of(node)
        if d is None:
            code, deref, detail, target = T_UCHAR, 0x4, str(size), BUILTIN_HEADS[T_UCHAR]
        else:
            code, deref, detail, target = d
        kind = MAP if deref == 0 and code in (T_STRUCT, T_UNION) else INSTANCE
        return [(TYPEDEF, name, code, deref, detail, 0, size, target),
                (kind, None, code, deref, detail, 0, size, target), self.end()]

    def enum_entry(self, node, name, index):
        values = []
        for v in node.iter("EnumValue"):
            value = int(v.get("init")) & 0xFFFFFFFF
            values.append((v.get("name"), value - (1 << 32) if value >= 1 << 31 else value))
        self.enums.append((index, values))
        size = int(node.get("size", "32")) // 8
        return [(DEFINITION, name, T_ENUM, 0, None, 0, size, ("values", index)),
                (INSTANCE, None, T_ENUM, 0, None, 0, size, None), self.end()]

    def record_entry(self, node, name):
        union = node.tag == "Union"
        code = T_UNION if union else T_STRUCT
        size = int(node.get("size", "0")) // 8
        records = [(DEFINITION, name, code, 0, None, 0, size, None),
                   (UNION_START if union else STRUCT_START, name, 1, 0, None, 0, 0, None)]
        for m in self.members(node, 0):
            records.append((m.kind, m.name, m.code, m.deref, m.detail, m.offset, m.size, m.target))
        records += [(UNION_END if union else STRUCT_END, "", 0, 0, None, 0, 0, None), self.end()]
        return records

    def members(self, node, base):
        out = []
        for b in node.findall("Base"):
            bnode = self.strip(b.get("type"))
            offset = base + int(b.get("offset", "0"))
            out.append(self.member_of(bnode.get("name", ""), b.get("type"), offset, self.size_of(bnode)))
        for mid in node.get("members", "").split():
            f = self.nodes.get(mid)
            if f is None or f.tag != "Field":
                continue
            offset = base + int(f.get("offset", "0")) // 8
            fname = f.get("name", "")
            ftype = self.strip(f.get("type"))
            if not fname and ftype.tag in RECORD_TAGS:
                # An unnamed member of an anonymous type: its members are
                # reached as members of the enclosing record.
                out += self.members(ftype, offset)
                continue
            if f.get("bits"):
                out.append(Member(BITFIELD, "%s:%s" % (fname, f.get("bits")), 0x0100, 0, None, 0, 0, None))
                continue
            out.append(self.member_of(fname, f.get("type"), offset, self.size_of(self.node(f.get("type")))))
        return out

    def member_of(self, name, tid, offset, size):
        d = self.describe(tid, name)
        if d is None:
            # A type of the system or the standard library: opaque bytes.
            return Member(INSTANCE, name, T_UCHAR, 0x4, str(size), offset, size, BUILTIN_HEADS[T_UCHAR])
        code, deref, detail, target = d
        kind = MAP if deref == 0 and code in (T_STRUCT, T_UNION) else INSTANCE
        return Member(kind, name, code, deref, detail, offset, size, target)

    def run(self):
        own = [n for n in self.root
               if n.tag in RECORD_TAGS + ("Enumeration", "Typedef") and self.is_own(n)
               and n.get("name") and "<" not in n.get("name")
               and not (n.tag == "Typedef" and n.get("name") in OWN_TYPEDEFS)]
        own.sort(key=lambda n: (self.file_order.get(n.get("file"), 0), int(n.get("line", "0")),
                                n.tag != "Typedef"))
        for n in own:
            index = self.entry_of.get(n.get("id"))
            if index is None:
                index = self.build(n)
            self.listed.append(index)


def cstr(text):
    if text is None:
        return "nullptr"
    return 'u"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def write(gen, out_path, prefix):
    starts, pos = [], 0
    for records in gen.entries:
        starts.append(pos)
        pos += len(records)

    def target(t):
        if t is None:
            return "nullptr"
        if isinstance(t, str):
            return t
        if isinstance(t, tuple):
            return "tsxrGenValues%d" % t[1]
        return "&tsxrGenEntries[%d]" % starts[t]

    lines = ["// Generated by base/cp/tsxr_gen.py from the system's headers: do not edit.",
             '#include "base/cp/tsxr.h"', "",
             "void %sInstall();" % prefix,
             "const __tsxrEntry* const* %sHeads(uint32_t* count);" % prefix, "", "namespace {", ""]
    for index, values in gen.enums:
        lines.append("const __tsxrEnumValue tsxrGenValues%d[] = {" % index)
        for vname, value in values:
            lines.append("    {%s, %d}," % (cstr(vname), value))
        lines.append("    {nullptr, 0},")
        lines.append("};")
    lines.append("")
    lines.append("const __tsxrEntry tsxrGenEntries[%d] = {" % max(pos, 1))
    for records in gen.entries:
        for (kind, name, code, deref, detail, offset, size, t) in records:
            lines.append("    {%s, %s, 0x%04x, 0x%x, %s, %d, 0, %d, %s}," % (
                ENTRY_NAMES[kind], cstr(name), code, deref, cstr(detail), offset, size, target(t)))
    if pos == 0:
        lines.append("    {EntryEnd, u\"\", 0, 0, nullptr, 0, 0, 0, nullptr},")
    lines.append("};")
    lines.append("")
    lines.append("const __tsxrEntry* const tsxrGenHeads[%d] = {" % max(len(gen.listed), 1))
    for index in gen.listed:
        lines.append("    &tsxrGenEntries[%d]," % starts[index])
    if not gen.listed:
        lines.append("    nullptr,")
    lines.append("};")
    lines.append("")
    lines.append("}  // namespace")
    lines.append("")
    lines.append("const __tsxrEntry* const* %sHeads(uint32_t* count) {" % prefix)
    lines.append("    *count = %d;" % len(gen.listed))
    lines.append("    return tsxrGenHeads;")
    lines.append("}")
    lines.append("")
    lines.append("void %sInstall() { tsxrDictionaryInstall(tsxrGenHeads, %d); }" % (prefix, len(gen.listed)))
    text = "\n".join(lines) + "\n"
    try:
        with open(out_path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except OSError:
        pass
    tmp = out_path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        f.write(text)
    os.replace(tmp, out_path)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("--xml", required=True)
    p.add_argument("--root", action="append", required=True)
    p.add_argument("--exclude", action="append", default=[])
    p.add_argument("--out", required=True)
    p.add_argument("--name", default="tsxrGenerated")
    a = p.parse_args(argv)
    try:
        root = ET.parse(a.xml).getroot()
    except (OSError, ET.ParseError) as e:
        print("tsxr_gen: cannot read %s: %s" % (a.xml, e), file=sys.stderr)
        return 1
    if root.tag != "CastXML":
        print("tsxr_gen: %s is not castxml output" % a.xml, file=sys.stderr)
        return 1
    gen = Generator(root, [os.path.realpath(r) for r in a.root],
                    [os.path.realpath(e) for e in a.exclude])
    try:
        gen.run()
    except Fail as e:
        print("tsxr_gen: %s" % e, file=sys.stderr)
        return 1
    write(gen, a.out, a.name)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
