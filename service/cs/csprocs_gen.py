#!/usr/bin/env python3
"""Writes the four layers of every procedure of the management program from
its one-line declaration (csprocs.tbl): the argument and result records and
their XDR routines, the client stubs (_V2) and call wrappers (_c), the
server procedures and the dispatch table, and the table of module entries
(_s). With --echo it writes the loopback test's echo entries and calls.

Usage: csprocs_gen.py TABLE OUTDIR [--echo]
Output is deterministic: files are rewritten only when their text changes.
"""
import os
import re
import sys

NUM = {
    'u_long': ('uint32_t', 'u32', 0xFFFFFFFF),
    'u_short': ('uint16_t', 'u16', 0xFFFF),
    'u_char': ('uint8_t', 'u8', 0xFF),
    'enum': ('uint32_t', 'enm', 0xFFFFFFFF),
    'u64': ('uint64_t', 'u64', 0xFFFFFFFFFFFFFFFF),
}
RECORD_ALIAS = {
    'KRcsSessionID': '_csGUID',
    'KRcsServerCommID': '_csGUID',
    'KRcsServiceName': 'KRcsServiceNameStruct',
}
OUT_TEXT_MAX = 'csOutTextMax'
KIND = {'S': 'csKindAny', 'E': 'csKindEngine', 'A': 'csKindUI', 'B': 'csKindAny'}
CLASS = {
    'I': ('__csIdemStubExitEnter', '__csIdemStubExitError', '__csStubExitLeave'),
    'N': ('__csNonIdemStubExitEnter', '__csNonIdemStubExitError', '__csStubExitLeave'),
    'H': ('__csHandshakeStubExitEnter', '__csHandshakeStubExitError', '__csHandshakeStubExitLeave'),
    'C': ('__csHandshakeStubExitEnter', '__csNonIdemStubExitError', '__csStubExitLeave'),
    'E': ('__csSessionEndStubExitEnter', '__csSessionEndStubExitError', '__csStubExitLeave'),
}


class Param:
    def __init__(self, n, direction, spec):
        self.n = n
        self.dir = direction
        self.spec = spec
        self.name = 'p%d' % n
        self.bounds = False  # an in parameter that bounds an out array or byte string
        m = re.fullmatch(r'(.+)\[(.+)\]', spec)
        if m:
            elem, inside = m.group(1), m.group(2)
            parts = [s.strip() for s in inside.split('<=')]
            if re.fullmatch(r'\d+', parts[0]) and len(parts) == 1:
                self.kind = 'vec'
                self.elem = elem
                self.length = int(parts[0])
                assert elem == 'u_char', spec
                return
            self.count = int(parts[0].strip('()'))
            self.max = None
            self.maxConst = None
            if len(parts) == 2:
                if re.fullmatch(r'\d+', parts[1]):
                    self.maxConst = int(parts[1])
                else:
                    self.max = int(parts[1].strip('()'))
            if elem == 'bytes':
                self.kind = 'bytes'
            elif elem == 'wstr<128>':
                self.kind = 'names'
            else:
                self.kind = 'arr'
                self.elem = elem
            return
        if spec in NUM:
            self.kind = 'num'
            return
        m = re.fullmatch(r'wstr<(\d+)>', spec)
        if m:
            self.kind = 'wstrN'
            self.length = int(m.group(1))
            return
        if spec == 'wstr':
            self.kind = 'wstr'
            return
        m = re.fullmatch(r'(ref ref |ref )?(\w+)', spec)
        assert m, spec
        prefix = (m.group(1) or '').strip()
        self.kind = {'': 'rec', 'ref': 'rec', 'ref ref': 'refref'}[prefix]
        if prefix == 'ref' and direction == 'out':
            self.kind = 'refref'  # an out pointer to a record travels as a reference to a reference
        self.rtype = RECORD_ALIAS.get(m.group(2), m.group(2))

    # ---- C types ---------------------------------------------------------------------
    def ctype(self):
        return NUM[self.spec][0]

    def elem_ctype(self):
        return NUM[self.elem][0] if self.elem in NUM else RECORD_ALIAS.get(self.elem, self.elem)

    def in_args(self):
        return self.dir in ('in', 'in/out')

    def in_res(self):
        return self.dir in ('out', 'in/out') or self.bounds

    def entry_type(self, client=False):
        k, d = self.kind, self.dir
        if k == 'num':
            return self.ctype() if d == 'in' else self.ctype() + '*'
        if k in ('wstrN', 'wstr'):
            return 'const char16_t*' if d == 'in' else 'char16_t*'
        if k == 'rec':
            return 'const %s*' % self.rtype if d == 'in' else '%s*' % self.rtype
        if k == 'refref':
            if d == 'in':
                return '%s*' % self.rtype if client else '%s**' % self.rtype
            return '%s*' % self.rtype
        if k == 'arr':
            return ('const %s*' if d == 'in' else '%s*') % self.elem_ctype()
        if k == 'bytes':
            return 'const uint8_t*' if d == 'in' else 'uint8_t*'
        if k == 'vec':
            return 'uint8_t*'
        if k == 'names':
            return 'csName128*'
        raise ValueError(k)


class Proc:
    def __init__(self, line):
        head, rest = line.split('|', 1)
        n, name, cls, kind, ret = head.split()
        self.number = int(n)
        self.name = name
        self.bare = name.lstrip('_')
        self.cls = cls
        self.kind = kind
        self.ret = None if ret == '-' else ret
        self.params = []
        rest = rest.strip()
        if rest:
            for p in rest.split(';'):
                m = re.fullmatch(r'\s*\((\d+)\) (in/out|in|out) (.+?)\s*', p)
                assert m, (name, p)
                self.params.append(Param(int(m.group(1)), m.group(2), m.group(3)))
        self.by_n = {p.n: p for p in self.params}
        for p in self.params:
            if p.dir == 'out' and p.kind in ('arr', 'bytes', 'names'):
                c = self.by_n[p.count]
                if c.dir == 'in':
                    c.bounds = True
                else:
                    assert c.kind == 'num' and c.dir == 'out', (name, p.n)
                if p.max is not None:
                    mx = self.by_n[p.max]
                    assert mx.dir == 'in' and mx.kind == 'num', (name, p.n)
                    mx.bounds = True
            if p.dir == 'in' and p.kind in ('arr', 'bytes'):
                c = self.by_n[p.count]
                assert c.dir == 'in' and c.kind == 'num' and p.max is None, (name, p.n)

    def ret_ctype(self):
        return {'u_long': 'uint32_t', 'u_char': 'uint8_t', None: 'void'}[self.ret]

    def wrapper_ret(self):
        return {'u_long': 'uint32_t', 'u_char': 'uint8_t', None: 'uint32_t'}[self.ret]

    def first_param(self):
        return '__csHandleRecord* handle' if self.name == '_csHandshake' else 'KRcsHandle session'

    def entry_typedef(self):
        args = [self.first_param().split()[0]] + [p.entry_type() for p in self.params]
        return 'typedef %s (*%s_s_t)(%s);' % (self.ret_ctype(), self.name, ', '.join(args))

    def wrapper_sig(self):
        args = ['KRcsHandle session'] + ['%s %s' % (p.entry_type(client=True), p.name) for p in self.params]
        return '%s %s_c(%s)' % (self.wrapper_ret(), self.name, ', '.join(args))

    def max_expr(self, p, rec):
        """The maximum of an out array, as a field of the result record."""
        if p.maxConst is not None:
            return str(p.maxConst)
        if p.max is not None:
            return '%s->p%d' % (rec, p.max)
        return '%s->p%d' % (rec, p.count)


def read_table(path):
    procs = []
    for line in open(path, encoding='utf-8'):
        line = line.strip()
        if not line or line.startswith('#'):
            continue
        procs.append(Proc(line))
    return procs


def check_table(procs):
    numbers = [p.number for p in procs]
    assert len(procs) == 133, len(procs)
    assert len(set(numbers)) == 133, 'duplicate numbers'
    gaps = sorted(set(range(2000, 2141)) - set(numbers))
    assert gaps == [2018, 2028, 2054, 2055, 2056, 2057, 2058, 2067], gaps
    kinds = {k: sum(1 for p in procs if p.kind == k) for k in 'SEAB'}
    assert kinds == {'S': 3, 'E': 38, 'A': 91, 'B': 1}, kinds
    for p in procs:
        assert p.cls in CLASS, p.name
        if p.kind == 'A':
            assert p.cls == 'N', p.name


# ---- Records and XDR -------------------------------------------------------------------------

def carried(proc, which):
    """The parameters that travel in the argument or the result record."""
    return [p for p in proc.params if (p.in_args() if which == 'args' else p.in_res())]


def record_fields(proc, which):
    out = []
    if which == 'args':
        out.append('    uint32_t flag;')
        out.append('    __csHandleRecord* handle;')
    else:
        if proc.ret:
            out.append('    %s ret;' % proc.ret_ctype())
        out.append('    __csHandleRecord* handle;')
    for p in carried(proc, which):
        k = p.kind
        if k == 'num':
            out.append('    %s %s;' % (p.ctype(), p.name) if p.dir == 'in' else '    %s* %s;' % (p.ctype(), p.name))
        elif k == 'wstrN':
            out.append('    char16_t %s[%d];' % (p.name, p.length))
        elif k == 'wstr':
            out.append('    char16_t* %s;' % p.name)
        elif k in ('rec', 'refref'):
            out.append('    %s* %s;' % (p.rtype, p.name))
        elif k == 'arr':
            out.append('    %s* %s;' % (p.elem_ctype(), p.name))
            if which == 'res':
                out.append('    uint32_t %s_count;' % p.name)
                out.append('    uint32_t %s_limit;' % p.name)
        elif k == 'bytes':
            out.append('    uint8_t* %s;' % p.name)
            if which == 'res':
                out.append('    uint32_t %s_count;' % p.name)
                out.append('    uint32_t %s_limit;' % p.name)
        elif k == 'vec':
            out.append('    uint8_t %s[%d];' % (p.name, p.length))
        elif k == 'names':
            out.append('    csName128 %s[%d];' % (p.name, p.maxConst))
            out.append('    uint32_t %s_count;' % p.name)
    return out


def elem_size(p):
    if p.kind == 'bytes':
        return '1'
    if p.kind == 'names':
        return 'sizeof(csName128)'
    return 'sizeof(%s)' % p.elem_ctype()


def items(proc, which):
    it = []
    if which == 'args':
        it.append('csFlag(p->flag)')
        it.append('ref(p->handle)')
    else:
        if proc.ret:
            it.append('%s(p->ret)' % NUM[proc.ret][1])
        it.append('ref(p->handle)')
    # the in parameters whose value bounds an out array: their buffers must fit a record
    out_bounds = {}
    for p in proc.params:
        if p.dir == 'out' and p.kind in ('arr', 'bytes'):
            b = p.max if p.max is not None else p.count
            if proc.by_n[b].dir == 'in':
                out_bounds.setdefault(b, []).append(elem_size(p))
    for p in carried(proc, which):
        k = p.kind
        if k == 'num':
            if p.dir == 'in':
                it.append('%s(p->%s)' % (NUM[p.spec][1], p.name))
                if which == 'args' and p.n in out_bounds:
                    for size in out_bounds[p.n]:
                        it.append('csBound(p->%s, %s)' % (p.name, size))
            else:
                it.append('ref(p->%s)' % p.name)
        elif k == 'wstrN':
            it.append('wstr(p->%s)' % p.name)
        elif k == 'wstr':
            it.append('csText(p->%s, %s)' % (p.name, '0' if p.dir == 'in' else OUT_TEXT_MAX))
        elif k == 'rec':
            it.append('ref(p->%s)' % p.name)
        elif k == 'refref':
            it.append('csRefRef(p->%s)' % p.name)
        elif k == 'arr':
            if p.dir == 'in':
                it.append('arr(p->%s, p->p%d, p->p%d)' % (p.name, p.count, p.count))
            else:
                c = proc.by_n[p.count]
                it.append('csOutArray(p->%s, p->%s_count, %s, p->%s_limit, p->p%d)' % (
                    p.name, p.name, proc.max_expr(p, 'p'), p.name, c.n))
        elif k == 'bytes':
            if p.dir == 'in':
                it.append('bytes(p->%s, p->p%d, p->p%d)' % (p.name, p.count, p.count))
            else:
                it.append('csOutBytes(p->%s, p->%s_count, %s, p->%s_limit, p->p%d)' % (
                    p.name, p.name, proc.max_expr(p, 'p'), p.name, p.count))
        elif k == 'vec':
            it.append('vec(p->%s)' % p.name)
        elif k == 'names':
            it.append('csOutNames(p->%s, p->%s_count, p->p%d)' % (p.name, p.name, p.count))
    return it


def gen_header(procs):
    o = []
    o.append('// Generated by service/cs/csprocs_gen.py from service/cs/csprocs.tbl: do not edit.')
    o.append('// Every procedure of the management program: its argument and result records')
    o.append('// and their XDR routines, its client stub (_V2) and call wrapper (_c), its')
    o.append('// server procedure, and the type of its module entry (_s).')
    o.append('#pragma once')
    o.append('')
    o.append('#include <sys/time.h>')
    o.append('')
    o.append('#include "service/cs/csprocs_items.h"')
    o.append('')
    for p in procs:
        o.append('// %d %s' % (p.number, p.name))
        o.append('struct %s_args {' % p.bare)
        o += record_fields(p, 'args')
        o.append('};')
        o.append('struct %s_res {' % p.bare)
        o += record_fields(p, 'res')
        o.append('};')
        o.append('bool_t xdr_%s_args(XDR* xdrs, void* object, uint32_t discriminant);' % p.bare)
        o.append('bool_t xdr_%s_res(XDR* xdrs, void* object, uint32_t discriminant);' % p.bare)
        o.append('int %s_V2(%s_args* args, tsTransport transport, %s_res* result, const timeval* timeout);' % (
            p.name, p.bare, p.bare))
        o.append(p.wrapper_sig() + ';')
        o.append('void* %s(void* args, void* result, SVCXPRT* transport);' % p.name)
        o.append(p.entry_typedef())
        o.append('')
    o.append('// The module entries; a module that serves a procedure puts its entry here.')
    o.append('// A procedure whose entry is empty answers 0x90211018 with SymbolName.')
    o.append('struct csModuleEntryTable {')
    for p in procs:
        o.append('    %s_s_t %s_s = nullptr;' % (p.name, p.name))
    o.append('};')
    o.append('extern csModuleEntryTable csModuleEntries;')
    o.append('')
    o.append('// The dispatch table of the program (132 procedures).')
    o.append('extern const tsProcedure csProcedureTable[%d];' % len(procs))
    o.append('constexpr uint32_t csProcedureCount = %d;' % len(procs))
    return '\n'.join(o) + '\n'


def gen_xdr(procs):
    o = ['// Generated by service/cs/csprocs_gen.py from service/cs/csprocs.tbl: do not edit.',
         '#include "service/cs/csprocs.h"', '']
    for p in procs:
        for which in ('args', 'res'):
            o.append('bool_t xdr_%s_%s(XDR* xdrs, void* object, uint32_t) {' % (p.bare, which))
            o.append('    auto* p = static_cast<%s_%s*>(object);' % (p.bare, which))
            o.append('    using namespace tsx;')
            o.append('    return fields(xdrs, 0,')
            its = items(p, which)
            for i, item in enumerate(its):
                o.append('                  %s%s' % (item, ');' if i == len(its) - 1 else ','))
            o.append('}')
        o.append('')
    return '\n'.join(o)


def gen_client(procs):
    o = ['// Generated by service/cs/csprocs_gen.py from service/cs/csprocs.tbl: do not edit.',
         '#include <cstring>', '', '#include "platform/text/krtext.h"', '#include "service/cs/cscall.h"',
         '#include "service/cs/csprocs.h"', '']
    for p in procs:
        enter, error, leave = CLASS[p.cls]
        o.append('int %s_V2(%s_args* args, tsTransport transport, %s_res* result, const timeval*) {' % (
            p.name, p.bare, p.bare))
        o.append('    return csStubCall(u"%s", %d, transport, xdr_%s_args, args, xdr_%s_res, result);' % (
            p.name, p.number, p.bare, p.bare))
        o.append('}')
        o.append('')
        o.append(p.wrapper_sig() + ' {')
        o.append('    %s(session);' % enter)
        o.append('    %s_args args{};' % p.bare)
        o.append('    %s_res res{};' % p.bare)
        o.append('    args.flag = 0;')
        o.append('    args.handle = session;')
        for q in p.params:
            if not q.in_args():
                continue
            k = q.kind
            if k == 'num':
                o.append('    args.%s = %s;' % (q.name, q.name))
            elif k == 'wstrN':
                o.append('    if (%s) kr::u16copy(args.%s, %d, %s);' % (q.name, q.name, q.length, q.name))
            elif k in ('wstr', 'rec', 'refref', 'arr', 'bytes'):
                o.append('    args.%s = const_cast<%s>(%s);' % (q.name, q.entry_type(client=True).replace('const ', ''), q.name))
        attach, detach = [], []
        for q in p.params:
            if q.dir == 'in':
                continue
            k = q.kind
            if k in ('arr', 'bytes'):
                limit = str(q.maxConst) if q.maxConst is not None else 'p%d' % (
                    q.max if q.max is not None else q.count)
                attach.append('r.%s = %s;' % (q.name, q.name))
                attach.append('r.%s_limit = %s;' % (q.name, limit))
                detach.append('r.%s = nullptr;' % q.name)
            elif k == 'wstr' or k == 'refref':
                attach.append('r.%s = %s;' % (q.name, q.name))
                detach.append('r.%s = nullptr;' % q.name)
        o.append('    csResultGuard guard(res, xdr_%s_res, [&]([[maybe_unused]] %s_res& r) {%s}, [&]([[maybe_unused]] %s_res& r) {%s});' % (
            p.bare, p.bare, ' '.join(attach) + (' ' if attach else ''), p.bare,
            ' '.join(detach) + (' ' if detach else '')))
        o.append('    for (;;) {')
        o.append('        guard.attach();')
        o.append('        const int status = %s_V2(&args, session->hOutboundBinding, &res, nullptr);' % p.name)
        o.append('        if (status == 0) break;')
        o.append('        guard.release();')
        o.append('        %s(session, status, &args, sizeof args);' % error)
        o.append('    }')
        o.append('    __csStubReplyBindingSet(res.handle, session);')
        o.append('    csReplyHandleTake(session, res.handle);')
        for q in p.params:
            if not q.in_res() or q.dir == 'in':
                continue
            k = q.kind
            if k == 'num' or k == 'rec':
                o.append('    if (%s && res.%s) *%s = *res.%s;' % (q.name, q.name, q.name, q.name))
            elif k in ('arr', 'bytes', 'names'):
                c = p.by_n[q.count]
                if c.dir == 'out':
                    o.append('    if (p%d) *p%d = res.%s_count;' % (c.n, c.n, q.name))
                if k == 'names':
                    o.append('    if (%s) std::memcpy(%s, res.%s, res.%s_count * sizeof(csName128));' % (
                        q.name, q.name, q.name, q.name))
            elif k == 'vec':
                o.append('    if (%s) std::memcpy(%s, res.%s, %d);' % (q.name, q.name, q.name, q.length))
        if p.ret:
            o.append('    const %s value = res.ret;' % p.wrapper_ret())
        o.append('    guard.release();')
        o.append('    %s(session);' % leave)
        o.append('    return %s;' % ('value' if p.ret else '0'))
        o.append('}')
        o.append('')
    return '\n'.join(o)


def gen_server(procs):
    o = ['// Generated by service/cs/csprocs_gen.py from service/cs/csprocs.tbl: do not edit.',
         '#include <algorithm>', '', '#include "service/cs/csframe.h"', '#include "service/cs/csprocs.h"', '',
         'csModuleEntryTable csModuleEntries;', '']
    for p in procs:
        o.append('void* %s(void* args, void* result, SVCXPRT* transport) {' % p.name)
        o.append('    auto* a = static_cast<%s_args*>(args);' % p.bare)
        o.append('    auto* r = static_cast<%s_res*>(result);' % p.bare)
        prep, call, after, reset = [], [], [], []
        if p.ret:
            reset.append('r->ret = 0;')
        for q in p.params:
            k, d = q.kind, q.dir
            if k == 'num':
                if d == 'in':
                    if q.bounds:
                        prep.append('r->%s = a->%s;' % (q.name, q.name))
                    call.append('a->%s' % q.name)
                elif d == 'in/out':
                    prep.append('r->%s = a->%s ? a->%s : csCallNew<%s>();' % (q.name, q.name, q.name, q.ctype()))
                    call.append('r->%s' % q.name)
                else:
                    prep.append('r->%s = csCallNew<%s>();' % (q.name, q.ctype()))
                    call.append('r->%s' % q.name)
            elif k == 'wstrN':
                call.append('a->%s' % q.name)
            elif k == 'wstr':
                if d == 'in':
                    call.append('a->%s ? a->%s : u""' % (q.name, q.name))
                else:
                    prep.append('r->%s = csCallNewText();' % q.name)
                    call.append('r->%s' % q.name)
                    after.append('r->%s[%s] = 0;' % (q.name, OUT_TEXT_MAX))
            elif k == 'rec':
                if d == 'in':
                    call.append('a->%s' % q.name)
                elif d == 'in/out':
                    # A record the caller did not send reaches the module
                    # entry as a null reference, which the entry refuses:
                    # a zeroed stand-in would be stored as if sent.
                    prep.append('r->%s = a->%s;' % (q.name, q.name))
                    call.append('r->%s' % q.name)
                    # A failed call's reply carries no record: one left
                    # half filled (a union without its arm) cannot be sent.
                    reset.append('r->%s = nullptr;' % q.name)
                else:
                    prep.append('r->%s = csCallNew<%s>();' % (q.name, q.rtype))
                    call.append('r->%s' % q.name)
                    reset.append('r->%s = nullptr;' % q.name)
            elif k == 'refref':
                if d == 'in':
                    call.append('&a->%s' % q.name)
                else:
                    prep.append('r->%s = csCallNew<%s>();' % (q.name, q.rtype))
                    call.append('r->%s' % q.name)
            elif k in ('arr', 'bytes'):
                if d == 'in':
                    call.append('a->%s' % q.name)
                else:
                    c = p.by_n[q.count]
                    mx = 'a->p%d' % (q.max if q.max is not None else q.count)
                    ctype = 'uint8_t' if k == 'bytes' else q.elem_ctype()
                    prep.append('r->%s = csCallNewArray<%s>(%s);' % (q.name, ctype, mx))
                    if c.dir == 'in':
                        prep.append('r->%s_count = a->p%d;' % (q.name, c.n))
                        reset.append('if (!r->%s) r->p%d = r->%s_count = 0;' % (q.name, c.n, q.name))
                    else:
                        after.append('r->%s_count = csCountClamp(r->p%d, %s);' % (q.name, c.n, mx))
                        reset.append('r->%s_count = 0;' % q.name)
                        reset.append('if (r->p%d) *r->p%d = 0;' % (c.n, c.n))
                    call.append('r->%s' % q.name)
            elif k == 'vec':
                call.append('r->%s' % q.name)
            elif k == 'names':
                after.append('r->%s_count = csCountClamp(r->p%d, %d);' % (q.name, q.count, q.maxConst))
                reset.append('r->%s_count = 0;' % q.name)
                reset.append('if (r->p%d) *r->p%d = 0;' % (q.count, q.count))
                call.append('r->%s' % q.name)
        first = 'a->handle' if p.name == '_csHandshake' else 'session'
        call_text = 'entry(%s)' % ', '.join([first] + call)
        if p.ret:
            call_text = 'r->ret = ' + call_text
        frame = 'csServerFrameHandshake' if p.name == '_csHandshake' else 'csServerFrame'
        lam_arg = '' if p.name == '_csHandshake' else 'KRcsHandle session'
        o.append('    %s(u"%s_s", %s, a->handle, r->handle, transport, [&](%s) {' % (
            frame, p.name, KIND[p.kind], lam_arg))
        for line in prep:
            o.append('        ' + line)
        o.append('        auto entry = csModuleEntries.%s_s;' % p.name)
        o.append('        if (entry == nullptr) csEntryMissing(u"%s_s");' % p.name)
        o.append('        %s;' % call_text)
        for line in after:
            o.append('        ' + line)
        o.append('    }, [&] {%s});' % (' ' + ' '.join(reset) + ' ' if reset else ''))
        o.append('    return r;')
        o.append('}')
        o.append('')
    o.append('const tsProcedure csProcedureTable[%d] = {' % len(procs))
    for p in procs:
        o.append('    {%d, xdr_%s_args, sizeof(%s_args), xdr_%s_res, sizeof(%s_res), %s},' % (
            p.number, p.bare, p.bare, p.bare, p.bare, p.name))
    o.append('};')
    return '\n'.join(o) + '\n'


# ---- The loopback test's echo entries and calls ----------------------------------------------

def value(p, q, extra=0):
    mask = NUM[q.spec][2] if q.kind == 'num' else 0xFFFFFFFF
    return '%s(%d)' % (NUM[q.spec][0] if q.kind == 'num' else 'uint32_t',
                       (((p.number - 2000) * 16 + q.n + extra) & mask))


def gen_echo(procs):
    o = ['// Generated by service/cs/csprocs_gen.py from service/cs/csprocs.tbl: do not edit.',
         '// Echo entries and calls of the loopback test: every in value is checked by',
         '// the entry against the pattern the call sends, every out value the entry',
         '// makes is checked by the call.', '']
    for p in procs:
        V = lambda q, extra=0: value(p, q, extra)
        counts = {}  # in count parameters of in arrays get 3 elements
        maxes = {}
        for q in p.params:
            if q.kind in ('arr', 'bytes') and q.dir == 'in':
                counts[q.count] = 3 if q.kind == 'arr' else 5
            if q.kind in ('arr', 'bytes') and q.dir == 'out':
                if q.max is not None:
                    maxes[q.max] = 5 if q.kind == 'arr' else 20
                elif p.by_n[q.count].dir == 'in':
                    counts.setdefault(q.count, 3)
        # entry
        sig = [p.first_param()] + ['%s %s' % (q.entry_type(), q.name) for q in p.params]
        o.append('%s echo_%s(%s) {' % (p.ret_ctype(), p.bare, ', '.join(sig)))
        o.append('    echoCalled(%d);' % p.number)
        if p.name == '_csHandshake':
            o.append('    (void)handle;')
        else:
            o.append('    (void)session;')
        for q in p.params:
            k, d = q.kind, q.dir
            if d == 'in' or d == 'in/out':
                if k == 'num':
                    exp = str(counts[q.n]) if q.n in counts else str(maxes[q.n]) if q.n in maxes else V(q)
                    ref = q.name if d == 'in' else '*' + q.name
                    o.append('    echoCheck(%d, %d, %s == %s);' % (p.number, q.n, ref, exp))
                elif k in ('wstrN', 'wstr'):
                    o.append('    echoCheck(%d, %d, std::u16string(%s) == u"t%d_%d");' % (p.number, q.n, q.name, p.number, q.n))
                elif k == 'rec':
                    o.append('    echoCheck(%d, %d, %s && csMarkOf(*%s) == %s);' % (p.number, q.n, q.name, q.name, V(q)))
                elif k == 'refref':
                    o.append('    echoCheck(%d, %d, %s && *%s && csMarkOf(**%s) == %s);' % (
                        p.number, q.n, q.name, q.name, q.name, V(q)))
                elif k == 'arr':
                    n = counts[q.count]
                    o.append('    for (uint32_t i = 0; i < %d; ++i) echoCheck(%d, %d, %s && csMarkOf(%s[i]) == %s + i);' % (
                        n, p.number, q.n, q.name, q.name, V(q)))
                elif k == 'bytes':
                    o.append('    for (uint32_t i = 0; i < 5; ++i) echoCheck(%d, %d, %s && %s[i] == uint8_t(%s + i));' % (
                        p.number, q.n, q.name, q.name, V(q)))
            if d == 'in/out' or d == 'out':
                if k == 'num':
                    is_count = any(r.dir == 'out' and r.kind in ('arr', 'bytes', 'names') and getattr(r, 'count', None) == q.n for r in p.params)
                    if is_count:
                        arrp = [r for r in p.params if r.dir == 'out' and getattr(r, 'count', None) == q.n][0]
                        n = {'arr': 3, 'bytes': 7, 'names': 10}[arrp.kind]
                        o.append('    *%s = %d;' % (q.name, n))
                    else:
                        o.append('    *%s = %s;' % (q.name, V(q, 1000)))
                elif k in ('rec', 'refref'):
                    o.append('    csSample(*%s, %s);' % (q.name, V(q, 1000)))
                elif k == 'wstr':
                    o.append('    echoText(%s, u"o%d_%d");' % (q.name, p.number, q.n))
                elif k == 'arr':
                    o.append('    for (uint32_t i = 0; i < 3; ++i) csSample(%s[i], %s + i);' % (q.name, V(q, 1000)))
                elif k == 'bytes':
                    o.append('    for (uint32_t i = 0; i < 7; ++i) %s[i] = uint8_t(%s + i);' % (q.name, V(q, 1000)))
                elif k == 'vec':
                    o.append('    for (uint32_t i = 0; i < %d; ++i) %s[i] = uint8_t(%s + i);' % (q.length, q.name, V(q, 1000)))
                elif k == 'names':
                    o.append('    for (uint32_t i = 0; i < 10; ++i) echoName(%s[i], i);' % q.name)
        if p.ret:
            o.append('    return %s(%d);' % (p.ret_ctype(), ((p.number - 2000) * 16 + 3000) & (0xFF if p.ret == 'u_char' else 0xFFFFFFFF)))
        o.append('}')
        o.append('')
        # call
        o.append('std::string call_%s(KRcsHandle session) {' % p.bare)
        o.append('    std::string fault;')
        decl, args, checks = [], [], []
        for q in p.params:
            k, d = q.kind, q.dir
            if k == 'num':
                init = str(counts[q.n]) if q.n in counts else str(maxes[q.n]) if q.n in maxes else V(q)
                if d == 'in':
                    args.append(init)
                else:
                    decl.append('%s %s = %s;' % (q.ctype(), q.name, init if d == 'in/out' else '0'))
                    args.append('&' + q.name)
                    is_count = any(r.dir == 'out' and r.kind in ('arr', 'bytes', 'names') and getattr(r, 'count', None) == q.n for r in p.params)
                    if is_count:
                        arrp = [r for r in p.params if r.dir == 'out' and getattr(r, 'count', None) == q.n][0]
                        n = {'arr': 3, 'bytes': 7, 'names': 10}[arrp.kind]
                        checks.append('echoExpect(fault, %d, %s == %d);' % (q.n, q.name, n))
                    else:
                        checks.append('echoExpect(fault, %d, %s == %s);' % (q.n, q.name, V(q, 1000)))
            elif k in ('wstrN', 'wstr'):
                if d == 'in':
                    args.append('u"t%d_%d"' % (p.number, q.n))
                else:
                    decl.append('std::vector<char16_t> %s(%s + 1);' % (q.name, OUT_TEXT_MAX))
                    args.append(q.name + '.data()')
                    checks.append('echoExpect(fault, %d, std::u16string(%s.data()) == u"o%d_%d");' % (q.n, q.name, p.number, q.n))
            elif k == 'rec':
                decl.append('auto %s_box = std::make_unique<%s>();' % (q.name, q.rtype))
                if d != 'out':
                    decl.append('csSample(*%s_box, %s);' % (q.name, V(q)))
                args.append('%s_box.get()' % q.name)
                if d != 'in':
                    checks.append('echoExpect(fault, %d, csMarkOf(*%s_box) == %s);' % (q.n, q.name, V(q, 1000)))
            elif k == 'refref':
                decl.append('auto %s_box = std::make_unique<%s>();' % (q.name, q.rtype))
                if d == 'in':
                    decl.append('csSample(*%s_box, %s);' % (q.name, V(q)))
                args.append('%s_box.get()' % q.name)
                if d == 'out':
                    checks.append('echoExpect(fault, %d, csMarkOf(*%s_box) == %s);' % (q.n, q.name, V(q, 1000)))
            elif k == 'arr':
                if d == 'in':
                    n = counts[q.count]
                    decl.append('std::vector<%s> %s(%d);' % (q.elem_ctype(), q.name, n))
                    decl.append('for (uint32_t i = 0; i < %d; ++i) csSample(%s[i], %s + i);' % (n, q.name, V(q)))
                else:
                    decl.append('std::vector<%s> %s(16);' % (q.elem_ctype(), q.name))
                    checks.append('for (uint32_t i = 0; i < 3; ++i) echoExpect(fault, %d, csMarkOf(%s[i]) == %s + i);' % (
                        q.n, q.name, V(q, 1000)))
                args.append(q.name + '.data()')
            elif k == 'bytes':
                decl.append('std::vector<uint8_t> %s(32);' % q.name)
                if d == 'in':
                    decl.append('for (uint32_t i = 0; i < 5; ++i) %s[i] = uint8_t(%s + i);' % (q.name, V(q)))
                else:
                    checks.append('for (uint32_t i = 0; i < 7; ++i) echoExpect(fault, %d, %s[i] == uint8_t(%s + i));' % (
                        q.n, q.name, V(q, 1000)))
                args.append(q.name + '.data()')
            elif k == 'vec':
                decl.append('std::vector<uint8_t> %s(%d);' % (q.name, q.length))
                args.append(q.name + '.data()')
                checks.append('for (uint32_t i = 0; i < %d; ++i) echoExpect(fault, %d, %s[i] == uint8_t(%s + i));' % (
                    q.length, q.n, q.name, V(q, 1000)))
            elif k == 'names':
                decl.append('std::vector<csName128> %s(10);' % q.name)
                args.append(q.name + '.data()')
                checks.append('for (uint32_t i = 0; i < 10; ++i) echoExpect(fault, %d, echoNameIs(%s[i], i));' % (q.n, q.name))
        for line in decl:
            o.append('    ' + line)
        call = '%s_c(%s)' % (p.name, ', '.join(['session'] + args))
        if p.ret:
            o.append('    const auto value = %s;' % call)
            o.append('    echoExpect(fault, 0, value == %s(%d));' % (
                p.wrapper_ret(), ((p.number - 2000) * 16 + 3000) & (0xFF if p.ret == 'u_char' else 0xFFFFFFFF)))
        else:
            o.append('    %s;' % call)
        for line in checks:
            o.append('    ' + line)
        o.append('    return fault;')
        o.append('}')
        o.append('')
    o.append('struct EchoCase {')
    o.append('    uint32_t number;')
    o.append('    const char* name;')
    o.append('    char kind;')
    o.append('    std::string (*call)(KRcsHandle);')
    o.append('};')
    o.append('const EchoCase kEchoCases[] = {')
    for p in procs:
        o.append("    {%d, \"%s\", '%s', call_%s}," % (p.number, p.name, p.kind, p.bare))
    o.append('};')
    o.append('')
    o.append('void echoEntriesRegister() {')
    for p in procs:
        o.append('    csModuleEntries.%s_s = echo_%s;' % (p.name, p.bare))
    o.append('}')
    return '\n'.join(o) + '\n'


def write(path, text):
    try:
        if open(path, encoding='utf-8').read() == text:
            return
    except OSError:
        pass
    with open(path + '.tmp', 'w', encoding='utf-8') as f:
        f.write(text)
    os.replace(path + '.tmp', path)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    procs = read_table(sys.argv[1])
    check_table(procs)
    out = sys.argv[2]
    os.makedirs(os.path.join(out, 'service', 'cs'), exist_ok=True)
    base = os.path.join(out, 'service', 'cs')
    if '--echo' in sys.argv[3:]:
        write(os.path.join(base, 'csprocs_echo.inc'), gen_echo(procs))
        return
    write(os.path.join(base, 'csprocs.h'), gen_header(procs))
    write(os.path.join(base, 'csprocs_xdr.cpp'), gen_xdr(procs))
    write(os.path.join(base, 'csprocs_client.cpp'), gen_client(procs))
    write(os.path.join(base, 'csprocs_server.cpp'), gen_server(procs))


if __name__ == '__main__':
    main()
