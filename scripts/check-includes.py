#!/usr/bin/env python3
"""Fails on an include that runs upward between the layers of the code.

The layers, lowest first (a file may include its own layer and those below it):

  base, model                  probe/base, probe/model (base below model)
  curl                         probe/curl (the shared libcurl set-up)
  files                        probe/core .../files
  platform values              probe/core .../platform (the interfaces and the values they give)
  probes                       probe/core .../probe
  records                      probe/core .../record
  wire                         probe/core .../wire
  live                         probe/core .../live (the daemon's reading as live.json holds it)
  store                        probe/core .../store
  reports                      probe/core .../report and .../support
  agent services               probe/agent: every folder but daemon and cli
  daemon                       probe/agent .../daemon
  command line                 probe/agent .../cli and main.cpp

The one declared exception: platform/linux implements the probe transport seams, so it may
include the probes' headers.

Beside that stack stand the web view and the two other programs, each a tree of its own that may
include only the libraries it links:

  webview                      webview/: base, model
  updater                      updater/: base, model, curl, webview (never the core, the agent
                               or the panel: the updater must run when they are broken)
  panel                        panel/: base, model, curl, core, webview (never the agent or the
                               updater)
and the agent includes none of the webview, the panel or the updater.

Production code only (include/ and src/ folders); tests and test doubles may reach anywhere.
Run from anywhere: scripts/check-includes.py [ROOT]. Prints each upward include and exits 1.
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)

LAYERS = ["base", "model", "curl", "files", "platform", "probe", "record", "wire", "live", "store", "reports",
          "agent services", "daemon", "command line"]
RANK = {name: i for i, name in enumerate(LAYERS)}

INCLUDE = re.compile(r'^\s*#\s*include\s+"(tolvaran/[^"]+)"', re.M)

CORE_AREAS = {"files": "files", "platform": "platform", "probe": "probe", "record": "record",
              "wire": "wire", "live": "live", "store": "store", "report": "reports", "support": "reports"}


def layer_of_header(include: str):
    """The layer of an include path "tolvaran/..." and whether it is platform/linux."""
    parts = include.split("/")
    if len(parts) < 3:
        return None, False  # tolvaran/build_constants.hpp and other generated headers
    lib = parts[1]
    if lib == "base":
        return "base", False
    if lib == "model":
        return "model", False
    if lib == "curl":
        return "curl", False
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


def layer_of_file(path: pathlib.Path):
    """The layer of a source or header file of the tree, and whether it is platform/linux."""
    rel = path.relative_to(ROOT).parts
    # probe/<lib>/(include/tolvaran/<lib>|src)/...
    if len(rel) < 3 or rel[0] != "probe":
        return None, False
    lib = rel[1]
    rest = rel[2:]
    if rest[0] == "include":
        rest = rest[3:]  # include/tolvaran/<lib>/
    elif rest[0] == "src":
        rest = rest[1:]
    else:
        return None, False  # tests, testing, brand, skill
    if lib == "base":
        return "base", False
    if lib == "model":
        return "model", False
    if lib == "curl":
        return "curl", False
    if lib == "core":
        if len(rest) < 2 or rest[0] not in CORE_AREAS:
            return None, False
        return CORE_AREAS[rest[0]], rest[0] == "platform" and rest[1] == "linux"
    if lib == "agent":
        if rest[0] == "main.cpp" or rest[0] == "cli":
            return "command line", False
        if rest[0] == "daemon":
            return "daemon", False
        return "agent services", False
    return None, False


# What each program tree beside the probe stack may include, by the library after "tolvaran/".
SIDE_TREES = {
    "webview": {"base", "model", "webview"},
    "updater": {"base", "model", "curl", "webview", "updater"},
    "panel": {"base", "model", "curl", "core", "webview", "panel"},
}
# Libraries the probe stack (probe/) never includes.
NOT_IN_PROBE = {"webview", "updater", "panel"}


def production_file(path: pathlib.Path) -> bool:
    """A header or source under an include/ or src/ folder of its tree (not tests or tools)."""
    rel = path.relative_to(ROOT).parts
    start = 2 if rel[0] == "probe" else 1
    return len(rel) > start and rel[start] in ("include", "src") and path.suffix in (".hpp", ".cpp", ".h")


def side_tree_includes():
    """Includes of the web view, the panel and the updater outside what each may include, and
    includes of those trees from the probe stack."""
    wrong = []
    for tree, allowed in SIDE_TREES.items():
        for path in sorted((ROOT / tree).rglob("*")):
            if not path.is_file() or not production_file(path):
                continue
            for include in INCLUDE.findall(path.read_text(errors="replace")):
                lib = include.split("/")[1] if include.count("/") >= 2 else None
                if lib is not None and lib not in allowed:
                    wrong.append(f"{path.relative_to(ROOT)}: {tree} includes {include} ({lib})")
    for path in sorted((ROOT / "probe").rglob("*")):
        if not path.is_file() or not production_file(path):
            continue
        for include in INCLUDE.findall(path.read_text(errors="replace")):
            lib = include.split("/")[1] if include.count("/") >= 2 else None
            if lib in NOT_IN_PROBE:
                wrong.append(f"{path.relative_to(ROOT)}: the probe stack includes {include} ({lib})")
    return wrong


def main() -> int:
    upward = side_tree_includes()
    for path in sorted((ROOT / "probe").rglob("*")):
        if path.suffix not in (".hpp", ".cpp", ".h") or not path.is_file():
            continue
        layer, linux = layer_of_file(path)
        if layer is None:
            continue
        for include in INCLUDE.findall(path.read_text(errors="replace")):
            target, _ = layer_of_header(include)
            if target is None or RANK[target] <= RANK[layer]:
                continue
            if linux and target == "probe":
                continue  # platform/linux implements the probe transport seams
            upward.append(f"{path.relative_to(ROOT)}: {layer} includes {include} ({target})")
    for line in upward:
        print(f"upward include: {line}")
    if upward:
        print(f"check-includes: {len(upward)} include(s) run upward; move the helper down instead")
        return 1
    print("check-includes: every include runs downward")
    return 0


if __name__ == "__main__":
    sys.exit(main())
