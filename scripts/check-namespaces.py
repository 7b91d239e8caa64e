#!/usr/bin/env python3
"""Fails on a namespace that two libraries declare things in.

A library is a folder that holds an include/ or src/ folder (probe/base, probe/model, probe/curl,
probe/agent, panel, updater, webview, …); its production files are those under its include/ and
src/. Core's libraries (probe/core/records, sink, history, reports, linux_probes, linux_opener)
count as one: they are cut by what they link, not by area, so one area's rules and interfaces sit
in records while its Linux transports sit in linux_probes under the same namespace. A namespace belongs to the library whose files declare something directly in
it. What does not count: a forward declaration (`class Store;`), a using-declaration that
re-exports another namespace's name (`using leg::LegArbiter;`), anonymous namespaces (file-local)
and the namespaces that only enclose others (`namespace tolvaran {` around a nested one).

Run from anywhere: scripts/check-namespaces.py [--list] [ROOT]. Prints each namespace that spans
two libraries and exits 1; --list prints every namespace with its libraries and file counts.
"""
import collections
import pathlib
import re
import sys

args = [a for a in sys.argv[1:] if not a.startswith("--")]
ROOT = pathlib.Path(args[0] if args else pathlib.Path(__file__).resolve().parent.parent)
TOP = ["probe", "panel", "updater", "webview"]
SUFFIXES = {".hpp", ".cpp", ".h"}

TOKEN = re.compile(r'''
    (?P<comment>//[^\n]*|/\*.*?\*/)
  | (?P<raw>R"(?P<delim>[^()\s]{0,16})\(.*?\)(?P=delim)")
  | (?P<str>"(?:\\.|[^"\\\n])*")
  | (?P<chr>'(?:\\.|[^'\\\n])+')
  | (?P<pp>^[ \t]*\#(?:\\\n|[^\n])*)
  | (?P<ident>[A-Za-z_][A-Za-z_0-9]*)
  | (?P<scope>::)
  | (?P<other>\S)
''', re.S | re.M | re.X)
FORWARD = re.compile(r"^(template < .* > )?(class|struct|union|enum( class| struct)?) \w+( : [\w: ]+)?$")
USING = re.compile(r"^using( namespace)? [\w: ]+$")


def tokens(text):
    for m in TOKEN.finditer(text):
        kind = m.lastgroup
        if kind in ("comment", "pp"):
            continue
        yield "" if kind in ("raw", "str", "chr") else m.group(kind)


def declared(text):
    """The named namespaces that directly hold a declaration in this text."""
    toks = list(tokens(text))
    stack, found, statement = [], set(), []  # stack: a namespace's name, "" if anonymous, None
    i = 0
    while i < len(toks):
        tok = toks[i]
        if tok == "namespace" and not (i > 0 and toks[i - 1] == "using"):
            j, name = i + 1, []
            while j < len(toks) and (toks[j] == "::" or re.match(r"\w+$", toks[j] or "-")):
                if toks[j] not in ("::", "inline"):
                    name.append(toks[j])
                j += 1
            if j < len(toks) and toks[j] == "{":
                outer = next((s for s in reversed(stack) if s is not None), "")
                anonymous = not name or outer.startswith("#")
                full = "::".join([p for p in [outer.lstrip("#")] + name if p])
                stack.append(("#" if anonymous else "") + full)
                statement = []
                i = j + 1
                continue
            i = j  # an alias: namespace fs = std::filesystem;
            continue
        ns = stack[-1] if stack else None
        if tok == "{":
            if ns is not None:
                found.add(ns)  # a class, enumeration or function body
            stack.append(None)
            statement = []
        elif tok == "}":
            if stack:
                stack.pop()
            statement = []
        elif ns is not None and tok == ";":
            text = " ".join(statement)
            if statement and not FORWARD.match(text) and not USING.match(text):
                found.add(ns)
            statement = []
        elif ns is not None:
            statement.append(tok)
        i += 1
    return {n for n in found if n and not n.startswith("#")}


def library_of(path):
    parts = path.relative_to(ROOT).parts
    for k, part in enumerate(parts):
        if part in ("include", "src"):
            if parts[:2] == ("probe", "core"):
                return "probe/core"
            return "/".join(parts[:k])
    return None


def main():
    where = collections.defaultdict(lambda: collections.defaultdict(int))
    for top in TOP:
        for path in sorted((ROOT / top).rglob("*")):
            if path.suffix not in SUFFIXES or not path.is_file():
                continue
            lib = library_of(path)
            if lib is None or "/tests/" in f"/{path.relative_to(ROOT)}" or "/testing/" in f"/{path.relative_to(ROOT)}":
                continue
            for ns in declared(path.read_text(encoding="utf-8", errors="replace")):
                where[ns][lib] += 1
    if "--list" in sys.argv:
        for ns in sorted(where):
            print(ns, " ".join(f"{lib}({n})" for lib, n in sorted(where[ns].items())))
        print(f"{len(where)} namespaces")
    spans = [ns for ns in sorted(where) if len(where[ns]) > 1]
    for ns in spans:
        print(f"namespace {ns} spans libraries: " + ", ".join(f"{lib} ({n} files)" for lib, n in sorted(where[ns].items())))
    return 1 if spans else 0


sys.exit(main())
