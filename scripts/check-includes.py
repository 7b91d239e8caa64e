#!/usr/bin/env python3
"""Fails on an include that runs upward between the layers of the code, or reaches a library
that the including library does not link.

It looks at every folder of the tree that holds C++ files: the probe stack (probe/), the panel,
the updater and the web view are production code; fuzz/ and bench/ are test programs and, like
every tests/, testing/ and tools/ folder, may reach anywhere. Production code is a header or
source under an include/ or src/ folder. A top-level folder with C++ files that is not in TREES
below, or a production file of the probe stack whose layer the paths do not tell, fails the
check: a new folder gets its place here.

The layers of the probe stack, lowest first (a file may include its own layer and those below it):

  base, model                  probe/base, probe/model (base below model)
  curl                         probe/curl (the shared libcurl set-up)
  files                        probe/core/<library>/.../files
  platform values              probe/core/<library>/.../platform (the interfaces, the values they
                               give and their Linux implementations)
  probes                       probe/core/<library>/.../probe
  records                      probe/core/<library>/.../record
  wire                         probe/core/<library>/.../wire
  live                         probe/core/<library>/.../live (the daemon's reading as live.json holds it)
  store                        probe/core/<library>/.../store
  reports                      probe/core/<library>/.../report and .../support
  agent services               probe/agent: every folder but daemon and cli
  daemon                       probe/agent .../daemon
  command line                 probe/agent .../cli and main.cpp

The one declared exception: platform/linux implements the probe transport seams, so it may
include the probes' headers.

Core's libraries are one folder each, probe/core/<library>/{src,include/tolvaran/core}/<area>/,
and a header's library is the folder that holds it. A file of one of them may include the headers
of the libraries it links (CORE_LINKS, as probe/core/*/CMakeLists.txt link them), and the panel
only those of the core libraries it links (PANEL_CORE).

The daemon's sub-layers: a subsystem is a folder probe/agent/{src,include/tolvaran/agent}/daemon/
<subsystem>/. Its files may include the daemon's shared top-level headers (DAEMON_SHARED: the job,
the meta values, the wall shift, the daemon's log, the tick schedule) and the agent services; a
subsystem's sources (never its headers) may include daemon.hpp, to define the Daemon's steps of
that subsystem; no subsystem includes another top-level daemon header (the tick list and the
restore have none). A subsystem includes another subsystem's headers only along the edges in
SUBSYSTEM_USES (what the code needs today); a new edge goes into that table with its reason.

Beside that stack stand the web view and the two other programs, each a tree of its own that may
include only the libraries it links:

  webview                      webview/: base, model
  updater                      updater/: base, model, curl, webview (never the core, the agent
                               or the panel: the updater must run when they are broken)
  panel                        panel/: base, model, curl, core, webview (never the agent or the
                               updater)
and the agent includes none of the webview, the panel or the updater.

Run from anywhere: scripts/check-includes.py [ROOT]. Prints each wrong include and exits 1.
"""
import os
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)

SOURCE_SUFFIXES = (".hpp", ".cpp", ".h", ".cc", ".cxx")

# Every top-level folder that holds C++ files, and what it is.
TREES = {
    "probe": "probe stack",
    "panel": "side tree",
    "updater": "side tree",
    "webview": "side tree",
    "fuzz": "test programs",
    "bench": "test programs",
}
# Folders that are never the tree's own code: build folders (at the top), the page's packages,
# hidden folders.
SKIPPED_TOP = re.compile(r"^(build.*|node_modules|\..*)$")
SKIPPED = re.compile(r"^(node_modules|\..*)$")

LAYERS = ["base", "model", "curl", "files", "platform", "probe", "record", "wire", "live", "store", "reports",
          "agent services", "daemon", "command line"]
RANK = {name: i for i, name in enumerate(LAYERS)}

INCLUDE = re.compile(r'^\s*#\s*include\s+"(tolvaran/[^"]+)"', re.M)

CORE_AREAS = {"files": "files", "platform": "platform", "probe": "probe", "record": "record",
              "wire": "wire", "live": "live", "store": "store", "report": "reports", "support": "reports"}

# Each core library (its folder under probe/core) and the core libraries whose headers it may
# include: itself and what it links, directly or through another.
CORE_LINKS = {
    "records": {"records"},
    "sink": {"sink", "records"},
    "history": {"history", "sink", "records"},
    "reports": {"reports", "history", "sink", "records"},
    "linux_probes": {"linux_probes", "sink", "records"},
    "linux_opener": {"linux_opener", "records"},
}
# The core libraries the panel links: never the probes.
PANEL_CORE = {"records", "sink", "history", "reports", "linux_opener"}

# The daemon's top-level headers every subsystem may include.
DAEMON_SHARED = {"job.hpp", "meta_values.hpp", "wall_shift.hpp", "daemon_log.hpp", "tick_schedule.hpp"}
# The header of the Daemon class: a subsystem's sources only.
DAEMON_CLASS = "daemon.hpp"
# Subsystem -> the other subsystems whose headers it includes.
SUBSYSTEM_USES = {
    "away": {"power", "prune"},          # the power thread's departures; the queue's kept days
    "legs": {"open_events"},             # a leg's change is a journal event
    "minute_rows": {"own_traffic"},      # a minute row holds the agent's own traffic
    "network_events": {"open_events"},   # the lookup and reach findings are journal events
    "notices": {"legs"},                 # the outage and leg notices follow the legs
    "path_watch": {"legs", "network_events", "open_events", "probe_set"},  # the path's state of all four
    "wifi_link": {"open_events"},        # a Wi-Fi change is a journal event
}


def core_header_library():
    """Include path "tolvaran/core/..." -> the core library folder that holds the header."""
    owner = {}
    core = ROOT / "probe" / "core"
    for lib in CORE_LINKS:
        base = core / lib / "include"
        if not base.is_dir():
            continue
        for path in base.rglob("*"):
            if path.is_file():
                owner[path.relative_to(base).as_posix()] = lib
    return owner


def layer_of_header(include: str):
    """The layer of an include path "tolvaran/..." and whether it is platform/linux."""
    parts = include.split("/")
    if len(parts) < 3:
        return None, False  # tolvaran/build_constants.hpp and other generated headers
    lib = parts[1]
    if lib in ("base", "model", "curl"):
        return lib, False
    if lib == "core":
        area = parts[2]
        if area not in CORE_AREAS:
            return None, False
        return CORE_AREAS[area], area == "platform" and len(parts) > 4 and parts[3] == "linux"
    if lib == "agent":
        folder = parts[2]
        if folder == "daemon":
            return "daemon", False
        if folder == "cli":
            return "command line", False
        return "agent services", False
    return None, False


def probe_place(rel):
    """For a production file of probe/ (path parts after "probe"): its library folder and the
    parts below src/ or include/tolvaran/<lib>/, or None when the path has no such place."""
    if len(rel) < 3:
        return None
    lib, rest = rel[0], list(rel[1:])
    if lib == "core":
        # probe/core/<library>/(src|include/tolvaran/core)/...
        if len(rest) < 2:
            return None
        lib, rest = f"core/{rest[0]}", rest[1:]
    if rest[0] == "include":
        return lib, rest[3:]  # include/tolvaran/<lib>/
    if rest[0] == "src":
        return lib, rest[1:]
    return None


def layer_of_file(lib: str, rest):
    """The layer of a production file of the probe stack, and whether it is platform/linux."""
    if lib in ("base", "model", "curl"):
        return lib, False
    if lib.startswith("core/"):
        if lib[len("core/"):] not in CORE_LINKS or len(rest) < 2 or rest[0] not in CORE_AREAS:
            return None, False
        return CORE_AREAS[rest[0]], rest[0] == "platform" and rest[1] == "linux"
    if lib == "agent":
        if rest[0] == "main.cpp" or rest[0] == "cli":
            return "command line", False
        if rest[0] == "daemon":
            return "daemon", False
        return "agent services", False
    return None, False


def source_files():
    """Every C++ file of the tree as (path, top-level folder); unknown top-level folders apart."""
    files, unknown = [], []
    for top in sorted(ROOT.iterdir()):
        if not top.is_dir() or SKIPPED_TOP.match(top.name):
            continue
        found = []
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames[:] = [d for d in dirnames if not SKIPPED.match(d)]
            found += [pathlib.Path(dirpath) / f for f in filenames if f.endswith(SOURCE_SUFFIXES)]
        if found and top.name not in TREES:
            unknown.append(top.name)
        files += [(path, top.name) for path in sorted(found)]
    return files, unknown


def production_file(path: pathlib.Path) -> bool:
    """A header or source under an include/ or src/ folder of its tree (not tests or tools)."""
    rel = path.relative_to(ROOT).parts
    if rel[0] == "probe":
        if len(rel) > 2 and rel[1] == "core" and rel[2] in ("tests", "testing"):
            return False
        start = 3 if len(rel) > 2 and rel[1] == "core" else 2
    else:
        start = 1
    return len(rel) > start and rel[start] in ("include", "src")


# What each program tree beside the probe stack may include, by the library after "tolvaran/".
SIDE_TREES = {
    "webview": {"base", "model", "webview"},
    "updater": {"base", "model", "curl", "webview", "updater"},
    "panel": {"base", "model", "curl", "core", "webview", "panel"},
}
# Libraries the probe stack (probe/) never includes.
NOT_IN_PROBE = {"webview", "updater", "panel"}


def daemon_subsystem(rest):
    """The subsystem folder of a daemon file (parts below src/ or include/tolvaran/agent/), or None
    for the daemon's top-level files."""
    return rest[1] if len(rest) > 2 and rest[0] == "daemon" else None


def daemon_include_wrong(subsystem: str, is_source: bool, include: str):
    """Why a daemon subsystem's include of another daemon header is wrong, or None."""
    parts = include.split("/")
    if len(parts) < 4 or parts[1] != "agent" or parts[2] != "daemon":
        return None
    if len(parts) == 4:
        name = parts[3]
        if name in DAEMON_SHARED or (name == DAEMON_CLASS and is_source):
            return None
        if name == DAEMON_CLASS:
            return "a subsystem's header includes the Daemon class"
        return "a subsystem includes a top-level daemon header that is not a shared one"
    other = parts[3]
    if other == subsystem or other in SUBSYSTEM_USES.get(subsystem, set()):
        return None
    return f"subsystem {subsystem} includes subsystem {other} (not in SUBSYSTEM_USES)"


def check():
    wrong = []
    files, unknown = source_files()
    for name in unknown:
        wrong.append(f"{name}/: a folder with C++ files the include check does not know; give it its place in TREES")
    owner = core_header_library()
    for path, top in files:
        if TREES.get(top) not in ("probe stack", "side tree") or not production_file(path):
            continue
        shown = path.relative_to(ROOT)
        includes = INCLUDE.findall(path.read_text(errors="replace"))
        if top in SIDE_TREES:
            for include in includes:
                lib = include.split("/")[1] if include.count("/") >= 2 else None
                if lib is not None and lib not in SIDE_TREES[top]:
                    wrong.append(f"{shown}: {top} includes {include} ({lib})")
                if top == "panel" and lib == "core":
                    held = owner.get(include)
                    if held is not None and held not in PANEL_CORE:
                        wrong.append(f"{shown}: the panel includes {include} of tolvaran_{held}, which it does not link")
            continue
        place = probe_place(path.relative_to(ROOT / "probe").parts)
        layer, linux = layer_of_file(*place) if place else (None, False)
        if layer is None:
            wrong.append(f"{shown}: no layer for this file; give its folder one in scripts/check-includes.py")
            continue
        lib, rest = place
        subsystem = daemon_subsystem(rest) if lib == "agent" else None
        for include in includes:
            ilib = include.split("/")[1] if include.count("/") >= 2 else None
            if ilib in NOT_IN_PROBE:
                wrong.append(f"{shown}: the probe stack includes {include} ({ilib})")
                continue
            target, _ = layer_of_header(include)
            if target is not None and RANK[target] > RANK[layer] and not (linux and target == "probe"):
                # platform/linux implements the probe transport seams
                wrong.append(f"{shown}: {layer} includes {include} ({target})")
            if lib.startswith("core/") and ilib == "core":
                held = owner.get(include)
                if held is not None and held not in CORE_LINKS[lib[len("core/"):]]:
                    wrong.append(f"{shown}: tolvaran_{lib[len('core/'):]} includes {include} of "
                                 f"tolvaran_{held}, which it does not link")
            if subsystem is not None:
                why = daemon_include_wrong(subsystem, path.suffix != ".hpp" and path.suffix != ".h", include)
                if why:
                    wrong.append(f"{shown}: {why}: {include}")
    return wrong


def main() -> int:
    wrong = check()
    for line in wrong:
        print(f"wrong include: {line}")
    if wrong:
        print(f"check-includes: {len(wrong)} include(s) or folder(s) out of place; move the helper down, or give the folder or edge its place here")
        return 1
    print("check-includes: every include runs downward, within what its library links")
    return 0


if __name__ == "__main__":
    sys.exit(main())
