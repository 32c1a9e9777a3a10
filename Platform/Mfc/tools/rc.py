#!/usr/bin/env python3
"""Resource compiler: a .rc script (the subset the system's modules use) into
the resource image that a module carries (read back by FindResource and
friends of the window layer).

  rc.py input.rc output.res [-I dir]... [-D NAME[=value]]...

Handles #include of headers (their #defines), #define, #if/#ifdef/#ifndef/
#else/#endif, DIALOG and DIALOGEX, STRINGTABLE, ACCELERATORS, MENU and MENUEX,
ICON, CURSOR, BITMAP, RCDATA, DLGINIT and user types naming a file or holding
raw data (a host's descriptor types "PIPL", "CLSS", "RECM", "TEXT", a
"REGISTRY" script, a "TYPELIB"), LANGUAGE; skips
VERSIONINFO, DESIGNINFO, TEXTINCLUDE and other blocks it does not use.
An error stops the build with "file(line): error: ...".

Image layout (little endian):
  "TRNRES1\\0", u32 count, count x {u32 type_off, u32 name_off, u32 data_off,
  u32 size, u32 language}, then the names (UTF-8, NUL-terminated; "#n" for
  numbered ones) and the data, each data block 4-byte aligned.
"""
import os
import re
import struct
import sys


class RcError(Exception):
    def __init__(self, file, line, msg):
        super().__init__(f"{file}({line}): error: {msg}")


CONSTANTS = {
    # window styles
    "WS_OVERLAPPED": 0, "WS_POPUP": 0x80000000, "WS_CHILD": 0x40000000, "WS_MINIMIZE": 0x20000000,
    "WS_VISIBLE": 0x10000000, "WS_DISABLED": 0x08000000, "WS_CLIPSIBLINGS": 0x04000000,
    "WS_CLIPCHILDREN": 0x02000000, "WS_MAXIMIZE": 0x01000000, "WS_CAPTION": 0x00C00000,
    "WS_BORDER": 0x00800000, "WS_DLGFRAME": 0x00400000, "WS_VSCROLL": 0x00200000, "WS_HSCROLL": 0x00100000,
    "WS_SYSMENU": 0x00080000, "WS_THICKFRAME": 0x00040000, "WS_GROUP": 0x00020000, "WS_TABSTOP": 0x00010000,
    "WS_MINIMIZEBOX": 0x00020000, "WS_MAXIMIZEBOX": 0x00010000, "WS_CHILDWINDOW": 0x40000000,
    "WS_OVERLAPPEDWINDOW": 0x00CF0000, "WS_POPUPWINDOW": 0x80880000,
    "WS_EX_DLGMODALFRAME": 0x1, "WS_EX_NOPARENTNOTIFY": 0x4, "WS_EX_TOPMOST": 0x8, "WS_EX_ACCEPTFILES": 0x10,
    "WS_EX_TRANSPARENT": 0x20, "WS_EX_TOOLWINDOW": 0x80, "WS_EX_WINDOWEDGE": 0x100, "WS_EX_CLIENTEDGE": 0x200,
    "WS_EX_CONTEXTHELP": 0x400, "WS_EX_RIGHT": 0x1000, "WS_EX_CONTROLPARENT": 0x10000,
    "WS_EX_STATICEDGE": 0x20000, "WS_EX_APPWINDOW": 0x40000,
    # dialog styles
    "DS_ABSALIGN": 0x1, "DS_SYSMODAL": 0x2, "DS_3DLOOK": 0x4, "DS_FIXEDSYS": 0x8, "DS_NOFAILCREATE": 0x10,
    "DS_LOCALEDIT": 0x20, "DS_SETFONT": 0x40, "DS_MODALFRAME": 0x80, "DS_NOIDLEMSG": 0x100,
    "DS_SETFOREGROUND": 0x200, "DS_CONTROL": 0x400, "DS_CENTER": 0x800, "DS_CENTERMOUSE": 0x1000,
    "DS_CONTEXTHELP": 0x2000, "DS_SHELLFONT": 0x48,
    # edit
    "ES_LEFT": 0, "ES_CENTER": 1, "ES_RIGHT": 2, "ES_MULTILINE": 4, "ES_UPPERCASE": 8, "ES_LOWERCASE": 0x10,
    "ES_PASSWORD": 0x20, "ES_AUTOVSCROLL": 0x40, "ES_AUTOHSCROLL": 0x80, "ES_NOHIDESEL": 0x100,
    "ES_OEMCONVERT": 0x400, "ES_READONLY": 0x800, "ES_WANTRETURN": 0x1000, "ES_NUMBER": 0x2000,
    # buttons
    "BS_PUSHBUTTON": 0, "BS_DEFPUSHBUTTON": 1, "BS_CHECKBOX": 2, "BS_AUTOCHECKBOX": 3, "BS_RADIOBUTTON": 4,
    "BS_3STATE": 5, "BS_AUTO3STATE": 6, "BS_GROUPBOX": 7, "BS_USERBUTTON": 8, "BS_AUTORADIOBUTTON": 9,
    "BS_OWNERDRAW": 0xB, "BS_LEFTTEXT": 0x20, "BS_TEXT": 0, "BS_ICON": 0x40, "BS_BITMAP": 0x80,
    "BS_LEFT": 0x100, "BS_RIGHT": 0x200, "BS_CENTER": 0x300, "BS_TOP": 0x400, "BS_BOTTOM": 0x800,
    "BS_VCENTER": 0xC00, "BS_PUSHLIKE": 0x1000, "BS_MULTILINE": 0x2000, "BS_NOTIFY": 0x4000, "BS_FLAT": 0x8000,
    # statics
    "SS_LEFT": 0, "SS_CENTER": 1, "SS_RIGHT": 2, "SS_ICON": 3, "SS_BLACKRECT": 4, "SS_GRAYRECT": 5,
    "SS_WHITERECT": 6, "SS_BLACKFRAME": 7, "SS_GRAYFRAME": 8, "SS_WHITEFRAME": 9, "SS_SIMPLE": 0xB,
    "SS_LEFTNOWORDWRAP": 0xC, "SS_OWNERDRAW": 0xD, "SS_BITMAP": 0xE, "SS_ETCHEDHORZ": 0x10,
    "SS_ETCHEDVERT": 0x11, "SS_ETCHEDFRAME": 0x12, "SS_NOPREFIX": 0x80, "SS_NOTIFY": 0x100,
    "SS_CENTERIMAGE": 0x200, "SS_SUNKEN": 0x1000, "SS_ENDELLIPSIS": 0x4000, "SS_PATHELLIPSIS": 0x8000,
    # combo, list, scroll bars
    "CBS_SIMPLE": 1, "CBS_DROPDOWN": 2, "CBS_DROPDOWNLIST": 3, "CBS_OWNERDRAWFIXED": 0x10,
    "CBS_AUTOHSCROLL": 0x40, "CBS_SORT": 0x100, "CBS_HASSTRINGS": 0x200, "CBS_NOINTEGRALHEIGHT": 0x400,
    "CBS_DISABLENOSCROLL": 0x800, "LBS_NOTIFY": 1, "LBS_SORT": 2, "LBS_NOREDRAW": 4, "LBS_MULTIPLESEL": 8,
    "LBS_OWNERDRAWFIXED": 0x10, "LBS_HASSTRINGS": 0x40, "LBS_USETABSTOPS": 0x80, "LBS_NOINTEGRALHEIGHT": 0x100,
    "LBS_EXTENDEDSEL": 0x800, "LBS_DISABLENOSCROLL": 0x1000, "LBS_NOSEL": 0x4000, "LBS_STANDARD": 0xA00003,
    "SBS_HORZ": 0, "SBS_VERT": 1,
    # common controls used in dialogs
    "TBS_AUTOTICKS": 1, "TBS_VERT": 2, "TBS_HORZ": 0, "TBS_BOTH": 8, "TBS_NOTICKS": 0x10,
    "UDS_WRAP": 1, "UDS_SETBUDDYINT": 2, "UDS_ALIGNRIGHT": 4, "UDS_ALIGNLEFT": 8, "UDS_AUTOBUDDY": 0x10,
    "UDS_ARROWKEYS": 0x20, "UDS_HORZ": 0x40, "UDS_NOTHOUSANDS": 0x80,
    "LVS_REPORT": 1, "LVS_SINGLESEL": 4, "LVS_SHOWSELALWAYS": 8, "LVS_NOSORTHEADER": 0x8000,
    # ids
    "IDOK": 1, "IDCANCEL": 2, "IDABORT": 3, "IDRETRY": 4, "IDIGNORE": 5, "IDYES": 6, "IDNO": 7, "IDC_STATIC": -1,
    "LANG_NEUTRAL": 0, "LANG_ENGLISH": 9, "LANG_GERMAN": 7, "LANG_JAPANESE": 0x11, "SUBLANG_NEUTRAL": 0,
    "SUBLANG_DEFAULT": 1, "SUBLANG_SYS_DEFAULT": 2, "SUBLANG_ENGLISH_US": 1, "SUBLANG_GERMAN": 1,
    # virtual keys
    "VK_BACK": 8, "VK_TAB": 9, "VK_RETURN": 0xD, "VK_SHIFT": 0x10, "VK_CONTROL": 0x11, "VK_MENU": 0x12,
    "VK_PAUSE": 0x13, "VK_ESCAPE": 0x1B, "VK_SPACE": 0x20, "VK_PRIOR": 0x21, "VK_NEXT": 0x22, "VK_END": 0x23,
    "VK_HOME": 0x24, "VK_LEFT": 0x25, "VK_UP": 0x26, "VK_RIGHT": 0x27, "VK_DOWN": 0x28, "VK_INSERT": 0x2D,
    "VK_DELETE": 0x2E, "VK_HELP": 0x2F, "VK_ADD": 0x6B, "VK_SUBTRACT": 0x6D, "VK_MULTIPLY": 0x6A,
    "VK_DIVIDE": 0x6F,
}
for i in range(1, 25):
    CONSTANTS[f"VK_F{i}"] = 0x6F + i
for i in range(10):
    CONSTANTS[f"VK_NUMPAD{i}"] = 0x60 + i

CLASS_ATOMS = {"BUTTON": 0x80, "EDIT": 0x81, "STATIC": 0x82, "LISTBOX": 0x83, "SCROLLBAR": 0x84, "COMBOBOX": 0x85}

RT = {"CURSOR": 1, "BITMAP": 2, "ICON": 3, "MENU": 4, "DIALOG": 5, "STRING": 6, "ACCELERATOR": 9,
      "RCDATA": 10, "GROUP_CURSOR": 12, "GROUP_ICON": 14}

TOKEN = re.compile(r'''
    (?P<ws>[ \t\r\f\v]+)
  | (?P<nl>\n)
  | (?P<comment>//[^\n]*)
  | (?P<block>/\*.*?\*/)
  | (?P<str>L?"(?:[^"\\\n]|\\.|"")*")
  | (?P<num>0[xX][0-9a-fA-F]+[uUlL]*|\d+[uUlL]*)
  | (?P<id>[A-Za-z_][A-Za-z0-9_.]*)
  | (?P<op>[|&+\-~(),{}*/])
''', re.S | re.X)


def unescape(body, file, line):
    out = []
    i = 0
    while i < len(body):
        c = body[i]
        if c == '"' and i + 1 < len(body) and body[i + 1] == '"':
            out.append('"')
            i += 2
            continue
        if c == '\\' and i + 1 < len(body):
            n = body[i + 1]
            simple = {'n': '\n', 't': '\t', 'r': '\r', 'a': '\a', '\\': '\\', '"': '"', '0': '\0'}
            if n in simple:
                out.append(simple[n])
                i += 2
                continue
            if n in 'xX':
                m = re.match(r'[0-9a-fA-F]{1,4}', body[i + 2:])
                if not m:
                    raise RcError(file, line, "bad \\x escape")
                out.append(chr(int(m.group(0), 16)))
                i += 2 + len(m.group(0))
                continue
            out.append(n)
            i += 2
            continue
        out.append(c)
        i += 1
    return ''.join(out)


class Tok:
    def __init__(self, kind, value, file, line, wide=False):
        # wide: an L"..." string, or a number with an L suffix (32 bits in raw data).
        self.kind, self.value, self.file, self.line, self.wide = kind, value, file, line, wide

    def __repr__(self):
        return f"{self.kind}:{self.value!r}"


class Compiler:
    def __init__(self, include_dirs, defines):
        self.include_dirs = include_dirs
        self.defines = dict(defines)
        self.resources = []  # (type, name, lang, bytes)
        self.language = 0x0409
        self.depends = []

    # ---- preprocessing ---------------------------------------------------------
    def find_include(self, name, here, file, line):
        for d in [os.path.dirname(here)] + self.include_dirs:
            p = os.path.join(d, name)
            if os.path.isfile(p):
                return p
        base = os.path.basename(name).lower()
        if base in ("windows.h", "winres.h", "afxres.h", "winresrc.h", "commctrl.h", "richedit.h", "dlgs.h"):
            return None  # the system headers: their constants are built in
        raise RcError(file, line, f"cannot open include file '{name}'")

    def eval_pp(self, expr, file, line):
        expr = re.sub(r'defined\s*\(\s*(\w+)\s*\)', lambda m: '1' if m.group(1) in self.defines else '0', expr)
        expr = re.sub(r'defined\s+(\w+)', lambda m: '1' if m.group(1) in self.defines else '0', expr)
        toks = self.tokenize(expr, file, line)
        try:
            v = self.expr(toks, 0, file, line, allow_unknown=True)[0]
        except RcError:
            return False
        return v != 0

    def preprocess(self, path, out, file_for_errors=None):
        self.depends.append(path)
        try:
            text = open(path, encoding='utf-8-sig', errors='replace').read()
        except OSError as e:
            raise RcError(file_for_errors or path, 0, f"cannot read {path}: {e}")
        # Line continuations.
        lines = text.replace('\\\r\n', ' ').replace('\\\n', ' ').split('\n')
        stack = []  # (active, taken)
        for n, raw in enumerate(lines, 1):
            s = raw.strip()
            active = all(a for a, _ in stack)
            if s.startswith('#'):
                d = s[1:].strip()
                word = re.match(r'(\w*)', d).group(1)
                rest = d[len(word):].strip()
                if word in ('ifdef', 'ifndef'):
                    name = rest.split()[0] if rest else ''
                    cond = (name in self.defines) == (word == 'ifdef')
                    stack.append((cond, cond))
                elif word == 'if':
                    cond = active and self.eval_pp(rest, path, n)
                    stack.append((cond, cond))
                elif word == 'elif':
                    if not stack:
                        raise RcError(path, n, "#elif without #if")
                    a, taken = stack.pop()
                    cond = not taken and self.eval_pp(rest, path, n)
                    stack.append((cond, taken or cond))
                elif word == 'else':
                    if not stack:
                        raise RcError(path, n, "#else without #if")
                    a, taken = stack.pop()
                    stack.append((not taken, True))
                elif word == 'endif':
                    if not stack:
                        raise RcError(path, n, "#endif without #if")
                    stack.pop()
                elif not active:
                    pass
                elif word == 'define':
                    m = re.match(r'(\w+)(\([^)]*\))?\s*(.*)', rest)
                    if not m:
                        raise RcError(path, n, "bad #define")
                    if not m.group(2):
                        self.defines[m.group(1)] = re.sub(r'//.*', '', m.group(3)).strip()
                elif word == 'undef':
                    self.defines.pop(rest.split()[0] if rest else '', None)
                elif word == 'include':
                    m = re.match(r'["<]([^">]+)[">]', rest)
                    if not m:
                        raise RcError(path, n, "bad #include")
                    inc = self.find_include(m.group(1), path, path, n)
                    if inc:
                        if inc.lower().endswith(('.h', '.hh', '.hpp')):
                            self.preprocess(inc, [], path)  # definitions only
                        else:
                            self.preprocess(inc, out, path)
                elif word in ('pragma', 'error', 'line', ''):
                    if word == 'error':
                        raise RcError(path, n, rest)
                else:
                    raise RcError(path, n, f"unknown directive #{word}")
                out.append((path, n, ''))
                continue
            out.append((path, n, raw if active else ''))
        if stack:
            raise RcError(path, len(lines), "#if without #endif")
        return out

    def tokenize(self, text, file, line):
        toks = []
        pos = 0
        while pos < len(text):
            m = TOKEN.match(text, pos)
            if not m:
                raise RcError(file, line, f"unexpected character '{text[pos]}'")
            kind = m.lastgroup
            value = m.group(kind)
            pos = m.end()
            if kind in ('ws', 'comment', 'nl'):
                continue
            if kind == 'block':
                line += value.count('\n')
                continue
            if kind == 'str':
                body = value[2:-1] if value.startswith('L') else value[1:-1]
                toks.append(Tok('str', unescape(body, file, line), file, line, value.startswith('L')))
            elif kind == 'num':
                toks.append(Tok('num', int(value.rstrip('uUlL'), 0), file, line, 'l' in value.lower()[2 if value[:2].lower() == '0x' else 0:]))
            else:
                toks.append(Tok(kind, value, file, line))
        return toks

    # ---- expressions --------------------------------------------------------------
    def value_of(self, name, file, line, allow_unknown=False, depth=0):
        if name in CONSTANTS:
            return CONSTANTS[name]
        if name in self.defines and depth < 20:
            toks = self.tokenize(self.defines[name], file, line)
            if not toks:
                return 1
            v, i = self.expr(toks, 0, file, line, allow_unknown, depth + 1)
            return v
        if allow_unknown:
            return 0
        raise RcError(file, line, f"undefined symbol '{name}'")

    def expr(self, toks, i, file, line, allow_unknown=False, depth=0):
        def primary(i):
            if i >= len(toks):
                raise RcError(file, line, "expression expected")
            t = toks[i]
            if t.kind == 'num':
                return t.value, i + 1
            if t.kind == 'id' and t.value.upper() == 'NOT':
                v, i = primary(i + 1)
                return ~v, i
            if t.kind == 'id':
                return self.value_of(t.value, t.file, t.line, allow_unknown, depth), i + 1
            if t.kind == 'op' and t.value == '(':
                v, i = binary(i + 1)
                if i >= len(toks) or toks[i].value != ')':
                    raise RcError(file, t.line, "')' expected")
                return v, i + 1
            if t.kind == 'op' and t.value in '-~':
                v, i = primary(i + 1)
                return (-v if t.value == '-' else ~v), i
            raise RcError(t.file, t.line, f"unexpected '{t.value}' in expression")

        def binary(i):
            v, i = primary(i)
            while i < len(toks) and toks[i].kind == 'op' and toks[i].value in '|&+-*/':
                op = toks[i].value
                w, i = primary(i + 1)
                v = {'|': lambda a, b: a | b, '&': lambda a, b: a & b, '+': lambda a, b: a + b,
                     '-': lambda a, b: a - b, '*': lambda a, b: a * b,
                     '/': lambda a, b: a // b if b else 0}[op](v, w)
            return v, i
        return binary(i)


class Parser:
    def __init__(self, compiler, toks):
        self.c = compiler
        self.t = toks
        self.i = 0

    def peek(self, k=0):
        return self.t[self.i + k] if self.i + k < len(self.t) else None

    def err(self, msg, tok=None):
        tok = tok or self.peek() or (self.t[-1] if self.t else Tok('eof', '', '?', 0))
        raise RcError(tok.file, tok.line, msg)

    def next(self):
        tok = self.peek()
        if tok is None:
            self.err("unexpected end of file")
        self.i += 1
        return tok

    def is_word(self, *words, k=0):
        tok = self.peek(k)
        return tok is not None and tok.kind == 'id' and tok.value.upper() in words

    def accept_op(self, op):
        tok = self.peek()
        if tok is not None and tok.kind == 'op' and tok.value == op:
            self.i += 1
            return True
        return False

    def expect_comma(self):
        if not self.accept_op(','):
            self.err(f"',' expected, found '{self.peek().value if self.peek() else 'end of file'}'")

    def begin(self):
        if self.is_word('BEGIN') or (self.peek() and self.peek().kind == 'op' and self.peek().value == '{'):
            self.i += 1
            return
        self.err("BEGIN expected")

    def at_end(self):
        return self.is_word('END') or (self.peek() and self.peek().kind == 'op' and self.peek().value == '}')

    def end(self):
        if not self.at_end():
            self.err("END expected")
        self.i += 1

    def number(self):
        tok = self.peek()
        if tok is None:
            self.err("number expected")
        v, self.i = self.c.expr(self.t, self.i, tok.file, tok.line)
        return v

    def short(self):
        tok = self.peek()
        v = self.number()
        if not -32768 <= v <= 32767:
            self.err(f"{v} does not fit a dialog coordinate", tok)
        return v

    def word(self):
        tok = self.peek()
        v = self.number()
        if not -32768 <= v <= 0xFFFF:
            self.err(f"{v} does not fit 16 bits", tok)
        return v

    def string(self):
        tok = self.next()
        if tok.kind != 'str':
            self.err(f"string expected, found '{tok.value}'", tok)
        return tok.value

    def name(self):
        tok = self.next()
        if tok.kind == 'num':
            return tok.value
        if tok.kind == 'str':
            return tok.value.upper()
        if tok.kind == 'id':
            if tok.value in self.c.defines or tok.value in CONSTANTS:
                try:
                    return self.c.value_of(tok.value, tok.file, tok.line)
                except RcError:
                    pass
            return tok.value.upper()
        self.err(f"resource name expected, found '{tok.value}'", tok)

    def skip_options(self):
        # LANGUAGE, CHARACTERISTICS, VERSION and memory flags before BEGIN.
        while True:
            if self.is_word('DISCARDABLE', 'MOVEABLE', 'PURE', 'IMPURE', 'PRELOAD', 'LOADONCALL', 'FIXED', 'SHARED',
                            'NONSHARED', 'NONDISCARDABLE'):
                self.i += 1
            elif self.is_word('LANGUAGE'):
                self.i += 1
                self.number()
                self.expect_comma()
                self.number()
            elif self.is_word('CHARACTERISTICS', 'VERSION'):
                self.i += 1
                self.number()
            else:
                return

    def skip_block(self):
        while not (self.is_word('BEGIN') or (self.peek() and self.peek().value == '{')):
            self.next()
        depth = 0
        while True:
            tok = self.next()
            if (tok.kind == 'id' and tok.value.upper() == 'BEGIN') or (tok.kind == 'op' and tok.value == '{'):
                depth += 1
            elif (tok.kind == 'id' and tok.value.upper() == 'END') or (tok.kind == 'op' and tok.value == '}'):
                depth -= 1
                if depth == 0:
                    return

    def add(self, rtype, name, data):
        for t, n, lang, _ in self.c.resources:
            if t == rtype and n == name and lang == self.c.language:
                self.err(f"duplicate resource {rtype}/{name}")
        self.c.resources.append((rtype, name, self.c.language, bytes(data)))

    def file_data(self, path, tok):
        for d in [os.path.dirname(tok.file)] + self.c.include_dirs:
            p = os.path.join(d, path.replace('\\', '/'))
            if os.path.isfile(p):
                self.c.depends.append(p)
                return open(p, 'rb').read()
        raise RcError(tok.file, tok.line, f"cannot find file '{path}'")

    def parse(self):
        while self.peek() is not None:
            tok = self.peek()
            if self.is_word('LANGUAGE'):
                self.i += 1
                primary = self.number()
                self.expect_comma()
                sub = self.number()
                self.c.language = (sub << 10) | primary
                continue
            if self.is_word('STRINGTABLE'):
                self.i += 1
                self.stringtable()
                continue
            name = self.name()
            kind_tok = self.next()
            kind = kind_tok.value.upper() if kind_tok.kind in ('id', 'str') else kind_tok.value
            if kind in ('DIALOG', 'DIALOGEX'):
                self.dialog(name, kind == 'DIALOGEX')
            elif kind in ('MENU', 'MENUEX'):
                self.menu(name, kind == 'MENUEX')
            elif kind == 'ACCELERATORS':
                self.accelerators(name)
            elif kind == 'DLGINIT':
                # A dialog's initial list items: {u16 control, u16 message, u32 size, bytes}..., u16 0.
                self.skip_options()
                self.add('#240', name, self.raw_block())
            elif kind in ('VERSIONINFO', 'DESIGNINFO', 'TEXTINCLUDE', 'GUIDELINES', 'TOOLBAR'):
                self.skip_block()
            elif kind in ('ICON', 'CURSOR', 'BITMAP', 'RCDATA', 'HTML', 'MANIFEST') or kind_tok.kind in ('id', 'str', 'num'):
                rtype = '#%d' % RT[kind] if kind in RT else ('#%d' % kind if isinstance(kind, int) else kind)
                if kind == 'ICON':
                    rtype = '#%d' % RT['GROUP_ICON']
                if kind == 'CURSOR':
                    rtype = '#%d' % RT['GROUP_CURSOR']
                self.skip_options()
                nxt = self.peek()
                if nxt is not None and nxt.kind == 'str':
                    self.i += 1
                    data = self.file_data(nxt.value, nxt)
                    if kind == 'BITMAP':
                        if len(data) < 14 or data[:2] != b'BM':
                            raise RcError(nxt.file, nxt.line, f"'{nxt.value}' is not a bitmap file")
                        data = data[14:]
                    self.add(rtype, name, data)
                elif self.is_word('BEGIN') or (nxt is not None and nxt.value == '{'):
                    self.add(rtype, name, self.raw_block())
                else:
                    self.err(f"file name or BEGIN expected after {kind}")
            else:
                self.err(f"unknown resource type '{kind_tok.value}'", kind_tok)

    def raw_block(self):
        # Raw data as the resource compiler lays it out: "text" as its bytes
        # (no terminator unless written), L"text" as UTF-16, a number as a
        # 16-bit word, or as a 32-bit one when it carries an L suffix.
        self.begin()
        out = bytearray()
        while not self.at_end():
            tok = self.peek()
            if tok.kind == 'str':
                self.i += 1
                out += tok.value.encode('utf-16-le' if tok.wide else 'utf-8')
            else:
                start = self.i
                v = self.number()
                wide = any(t.kind == 'num' and t.wide for t in self.t[start:self.i])
                out += struct.pack('<I', v & 0xFFFFFFFF) if wide else struct.pack('<H', v & 0xFFFF)
            self.accept_op(',')
        self.end()
        return out

    def stringtable(self):
        self.skip_options()
        self.begin()
        while not self.at_end():
            sid = self.number()
            self.accept_op(',')
            text = self.string()
            if not 0 <= sid <= 0xFFFF:
                self.err(f"string id {sid} out of range")
            block = (sid >> 4) + 1
            entry = None
            for r in self.c.resources:
                if r[0] == '#6' and r[1] == block and r[2] == self.c.language:
                    entry = r
            strings = getattr(self, 'strings', {})
            self.strings = strings
            key = (block, self.c.language)
            if key not in strings:
                strings[key] = [None] * 16
            if strings[key][sid & 15] is not None:
                self.err(f"duplicate string id {sid}")
            strings[key][sid & 15] = text
        self.end()

    def finish(self):
        for (block, lang), items in sorted(getattr(self, 'strings', {}).items()):
            data = bytearray()
            for s in items:
                u = (s or '').encode('utf-16-le')
                data += struct.pack('<H', len(u) // 2) + u
            self.c.resources.append(('#6', block, lang, bytes(data)))

    def accelerators(self, name):
        self.skip_options()
        self.begin()
        entries = []
        while not self.at_end():
            tok = self.peek()
            if tok.kind == 'str':
                self.i += 1
                s = tok.value
                if len(s) == 2 and s[0] == '^':
                    key, ctrl_char = ord(s[1].upper()) - 0x40, True
                elif len(s) == 1:
                    key, ctrl_char = ord(s), False
                else:
                    self.err(f"bad accelerator key \"{s}\"", tok)
            else:
                key, ctrl_char = self.number(), False
            self.expect_comma()
            cmd = self.number()
            flags = 0
            virt = False
            while self.accept_op(','):
                w = self.next()
                word = w.value.upper() if w.kind == 'id' else ''
                if word == 'VIRTKEY':
                    virt = True
                elif word == 'ASCII':
                    virt = False
                elif word == 'NOINVERT':
                    flags |= 0x02
                elif word == 'SHIFT':
                    flags |= 0x04
                elif word == 'CONTROL':
                    flags |= 0x08
                elif word == 'ALT':
                    flags |= 0x10
                else:
                    self.err(f"unknown accelerator option '{w.value}'", w)
            if virt:
                flags |= 0x01
                if tok.kind == 'str' and len(tok.value) == 1:
                    key = ord(tok.value.upper())
            elif flags & (0x04 | 0x08):
                self.err("SHIFT and CONTROL need VIRTKEY", tok)
            entries.append((flags, key & 0xFFFF, cmd & 0xFFFF))
        self.end()
        if not entries:
            self.err("empty accelerator table")
        data = bytearray()
        for n, (flags, key, cmd) in enumerate(entries):
            last = 0x80 if n == len(entries) - 1 else 0
            data += struct.pack('<HHHH', flags | last, key, cmd, 0)
        self.add('#9', name, data)

    def menu(self, name, ex):
        self.skip_options()
        data = bytearray(struct.pack('<HH', 0, 0))

        def items(depth):
            self.begin()
            out = []
            while not self.at_end():
                if self.is_word('POPUP'):
                    self.i += 1
                    text = self.string()
                    flags = self.menu_flags() | 0x10
                    out.append(('popup', flags, 0, text, items(depth + 1)))
                elif self.is_word('MENUITEM'):
                    self.i += 1
                    if self.is_word('SEPARATOR'):
                        self.i += 1
                        out.append(('item', 0x800, 0, '', None))
                        continue
                    text = self.string()
                    self.expect_comma()
                    mid = self.number()
                    flags = self.menu_flags()
                    out.append(('item', flags, mid, text, None))
                else:
                    self.err(f"POPUP or MENUITEM expected, found '{self.peek().value}'")
            self.end()
            return out

        def emit(lst):
            for n, (kind, flags, mid, text, sub) in enumerate(lst):
                if n == len(lst) - 1:
                    flags |= 0x80
                if kind == 'popup':
                    data.extend(struct.pack('<H', flags))
                    data.extend(text.encode('utf-16-le') + b'\0\0')
                    emit(sub)
                else:
                    data.extend(struct.pack('<HH', flags, mid & 0xFFFF))
                    data.extend(text.encode('utf-16-le') + b'\0\0')

        emit(items(0))
        self.add('#4', name, data)

    def menu_flags(self):
        flags = 0
        while self.accept_op(','):
            w = self.next()
            word = w.value.upper() if w.kind == 'id' else ''
            f = {'GRAYED': 0x1, 'INACTIVE': 0x2, 'CHECKED': 0x8, 'MENUBARBREAK': 0x20, 'MENUBREAK': 0x40,
                 'HELP': 0x4000}.get(word)
            if f is None:
                self.err(f"unknown menu option '{w.value}'", w)
            flags |= f
        return flags

    def dialog(self, name, ex):
        self.skip_options()
        x = self.short(); self.expect_comma()
        y = self.short(); self.expect_comma()
        cx = self.short(); self.expect_comma()
        cy = self.short()
        help_id = 0
        if ex and self.accept_op(','):
            help_id = self.number()
        style, style_set = 0x80880000, False  # WS_POPUP | WS_BORDER | WS_SYSMENU
        exstyle, caption, font, menu, cls = 0, None, None, None, None
        while not (self.is_word('BEGIN') or (self.peek() and self.peek().value == '{')):
            tok = self.next()
            word = tok.value.upper() if tok.kind == 'id' else ''
            if word == 'STYLE':
                style, style_set = self.number(), True
            elif word == 'EXSTYLE':
                exstyle = self.number()
            elif word == 'CAPTION':
                caption = self.string()
            elif word == 'FONT':
                size = self.word(); self.expect_comma()
                face = self.string()
                weight, italic, charset = 0, 0, 1
                if self.accept_op(','):
                    weight = self.number()
                    if self.accept_op(','):
                        italic = self.number()
                        if self.accept_op(','):
                            charset = self.number()
                font = (size, face, weight, italic, charset)
            elif word == 'MENU':
                menu = self.name()
            elif word == 'CLASS':
                t = self.next()
                cls = t.value
            elif word == 'LANGUAGE':
                self.number(); self.expect_comma(); self.number()
            elif word in ('CHARACTERISTICS', 'VERSION'):
                self.number()
            else:
                self.err(f"unknown dialog statement '{tok.value}'", tok)
        if caption is not None and not style_set:
            style |= 0x00C00000
        if font:
            style |= 0x40  # DS_SETFONT
        controls = self.controls(ex)
        style &= 0xFFFFFFFF
        data = bytearray()

        def sz_or_ord(v):
            if v is None:
                data.extend(b'\0\0')
            elif isinstance(v, int):
                data.extend(struct.pack('<HH', 0xFFFF, v & 0xFFFF))
            else:
                data.extend(v.encode('utf-16-le') + b'\0\0')

        if ex:
            data += struct.pack('<HHIIIHhhhh', 1, 0xFFFF, help_id & 0xFFFFFFFF, exstyle & 0xFFFFFFFF, style,
                                len(controls), x, y, cx, cy)
        else:
            data += struct.pack('<IIHhhhh', style, exstyle & 0xFFFFFFFF, len(controls), x, y, cx, cy)
        sz_or_ord(menu)
        sz_or_ord(cls)
        sz_or_ord(caption if caption is not None else '')
        if font:
            data += struct.pack('<H', font[0] & 0xFFFF)
            if ex:
                data += struct.pack('<HBB', font[2], font[3], font[4])
            data.extend(font[1].encode('utf-16-le') + b'\0\0')
        for c in controls:
            while len(data) % 4:
                data.append(0)
            cclass, text, cid, cstyle, cex, cx_, cy_, cw, ch = c
            if ex:
                data += struct.pack('<IIIhhhhI', 0, cex & 0xFFFFFFFF, cstyle & 0xFFFFFFFF, cx_, cy_, cw, ch,
                                    cid & 0xFFFFFFFF)
            else:
                data += struct.pack('<IIhhhhH', cstyle & 0xFFFFFFFF, cex & 0xFFFFFFFF, cx_, cy_, cw, ch, cid & 0xFFFF)
            atom = CLASS_ATOMS.get(cclass.upper()) if isinstance(cclass, str) else None
            if atom:
                data += struct.pack('<HH', 0xFFFF, atom)
            else:
                sz_or_ord(cclass)
            sz_or_ord(text)
            data += struct.pack('<H', 0)
        self.add('#5', name, data)

    def controls(self, ex):
        self.begin()
        out = []
        base = 0x50000000  # WS_CHILD | WS_VISIBLE
        kinds = {
            'LTEXT': ('STATIC', 0x0 | 0x20000, True), 'RTEXT': ('STATIC', 0x2 | 0x20000, True),
            'CTEXT': ('STATIC', 0x1 | 0x20000, True),
            'PUSHBUTTON': ('BUTTON', 0x0 | 0x10000, True), 'DEFPUSHBUTTON': ('BUTTON', 0x1 | 0x10000, True),
            'GROUPBOX': ('BUTTON', 0x7, True), 'CHECKBOX': ('BUTTON', 0x2 | 0x10000, True),
            'AUTOCHECKBOX': ('BUTTON', 0x3 | 0x10000, True), 'RADIOBUTTON': ('BUTTON', 0x4, True),
            'AUTORADIOBUTTON': ('BUTTON', 0x9, True), 'STATE3': ('BUTTON', 0x5 | 0x10000, True),
            'AUTO3STATE': ('BUTTON', 0x6 | 0x10000, True), 'PUSHBOX': ('BUTTON', 0xA | 0x10000, True),
            'EDITTEXT': ('EDIT', 0x0 | 0x800000 | 0x10000, False), 'COMBOBOX': ('COMBOBOX', 0x1 | 0x10000, False),
            'LISTBOX': ('LISTBOX', 0x1 | 0x800000, False), 'SCROLLBAR': ('SCROLLBAR', 0x0, False),
            'ICON': ('STATIC', 0x3, True),
        }
        while not self.at_end():
            tok = self.next()
            word = tok.value.upper() if tok.kind == 'id' else ''
            if word == 'CONTROL':
                text = self.control_text()
                self.expect_comma()
                cid = self.number(); self.expect_comma()
                ct = self.next()
                if ct.kind not in ('str', 'id'):
                    self.err("control class expected", ct)
                cclass = ct.value
                self.expect_comma()
                style = self.style_expr(base); self.expect_comma()
                x = self.short(); self.expect_comma()
                y = self.short(); self.expect_comma()
                w = self.short(); self.expect_comma()
                h = self.short()
                cex = 0
                if self.accept_op(','):
                    cex = self.number()
                out.append((cclass, text, cid, style, cex, x, y, w, h))
                continue
            if word not in kinds:
                self.err(f"unknown control '{tok.value}'", tok)
            cclass, default, has_text = kinds[word]
            text = None
            if has_text:
                text = self.control_text()
                self.expect_comma()
            cid = self.number(); self.expect_comma()
            x = self.short(); self.expect_comma()
            y = self.short()
            if word == 'ICON':
                w = h = 0
                if self.accept_op(','):
                    w = self.short(); self.expect_comma(); h = self.short()
            else:
                self.expect_comma()
                w = self.short(); self.expect_comma()
                h = self.short()
            style = base | default
            cex = 0
            if self.accept_op(','):
                s = self.style_expr(style)
                style = s
                if self.accept_op(','):
                    cex = self.number()
            out.append((cclass, text, cid, style, cex, x, y, w, h))
        self.end()
        return out

    def control_text(self):
        tok = self.peek()
        if tok is not None and tok.kind == 'str':
            self.i += 1
            return tok.value
        return self.number()  # an icon or bitmap by number

    # A control's style: its terms are ORed into the defaults; NOT removes.
    def style_expr(self, default):
        style = default
        negate = False
        while True:
            if self.is_word('NOT'):
                self.i += 1
                negate = True
                continue
            tok = self.peek()
            if tok is None:
                self.err("style expected")
            if tok.kind == 'op' and tok.value == '(':
                v = self.number()
            elif tok.kind == 'num':
                self.i += 1
                v = tok.value
            elif tok.kind == 'id':
                self.i += 1
                v = self.c.value_of(tok.value, tok.file, tok.line)
            else:
                self.err(f"unexpected '{tok.value}' in style")
            style = (style & ~v) if negate else (style | v)
            negate = False
            if not self.accept_op('|'):
                return style & 0xFFFFFFFF


def build_image(resources):
    head = bytearray(b'TRNRES1\0' + struct.pack('<I', len(resources)))
    table_size = 20 * len(resources)
    strings = bytearray()
    data = bytearray()
    entries = []
    base = len(head) + table_size

    def key(v):
        return ('#%d' % v) if isinstance(v, int) else str(v)

    names = {}
    for rtype, name, lang, blob in resources:
        for k in (key(rtype), key(name)):
            if k not in names:
                names[k] = len(strings)
                strings += k.encode('utf-8') + b'\0'
    while (base + len(strings)) % 4:
        strings.append(0)
    data_base = base + len(strings)
    for rtype, name, lang, blob in resources:
        while len(data) % 4:
            data.append(0)
        entries.append((base + names[key(rtype)], base + names[key(name)], data_base + len(data), len(blob), lang))
        data += blob
    for e in entries:
        head += struct.pack('<IIIII', *e)
    return bytes(head + strings + data)


def main(argv):
    args = argv[1:]
    include_dirs, defines, positional = [], {'RC_INVOKED': '1'}, []
    depfile = None
    i = 0
    while i < len(args):
        a = args[i]
        if a == '-I':
            include_dirs.append(args[i + 1]); i += 2; continue
        if a.startswith('-I'):
            include_dirs.append(a[2:]); i += 1; continue
        if a.startswith('-D'):
            n, _, v = a[2:].partition('=')
            defines[n] = v or '1'; i += 1; continue
        if a == '--depfile':
            depfile = args[i + 1]; i += 2; continue
        positional.append(a)
        i += 1
    if len(positional) != 2:
        print("usage: rc.py input.rc output.res [-I dir] [-D NAME[=v]] [--depfile f]", file=sys.stderr)
        return 2
    src, out = positional
    c = Compiler(include_dirs, defines)
    try:
        lines = c.preprocess(src, [])
        toks = []
        for file, n, text in lines:
            if text:
                toks += c.tokenize(text, file, n)
        p = Parser(c, toks)
        p.parse()
        p.finish()
    except RcError as e:
        print(str(e), file=sys.stderr)
        return 1
    except (ValueError, struct.error, RecursionError) as e:
        print(f"{src}: error: {e}", file=sys.stderr)
        return 1
    image = build_image(c.resources)
    tmp = out + '.tmp'
    with open(tmp, 'wb') as f:
        f.write(image)
    os.replace(tmp, out)
    if depfile:
        with open(depfile, 'w') as f:
            f.write(out.replace(' ', '\\ ') + ': ' + ' '.join(d.replace(' ', '\\ ') for d in c.depends) + '\n')
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv))
