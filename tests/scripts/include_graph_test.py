#!/usr/bin/env python3
"""The program's folders include one way, down: read from the `#include "..."` lines of the product's
sources (src/, ui/, updater/), the graph between folders has no circle, nothing outside src/app includes
from src/app, and no path leads from the run without a window (src/app/headless) or from the floor both
front ends play through (src/app/core) to the window (ui/ or src/app/shell). The CMake targets say the
same: app_headless and app_core link neither ui nor app_shell, not even through another target.

    include_graph_test.py SOURCE_DIR
"""
import os
import re
import sys

source = os.path.abspath(sys.argv[1])
product_roots = ["src", "ui", "updater"]
include_line = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def folder_of(path):
    """The folder a source belongs to: src/app/<part>, src/<part>, ui, updater; src/app for main.cpp."""
    parts = os.path.relpath(path, source).split(os.sep)
    if parts[0] == "src" and len(parts) > 2 and parts[1] == "app":
        return "src/app/" + parts[2] if len(parts) > 3 else "src/app"
    if parts[0] == "src" and len(parts) > 2:
        return "src/" + parts[1]
    return parts[0]


def resolve(including, name):
    """The included file: beside the including one, else under src/, else under the top of the tree."""
    for base in (os.path.dirname(including), os.path.join(source, "src"), source):
        candidate = os.path.normpath(os.path.join(base, name))
        if os.path.isfile(candidate):
            return candidate
    return None  # a generated header or a system one spelt with quotes: no folder of ours


edges = {}  # folder -> {folder: an example "file includes name"}
files = 0
for root in product_roots:
    for directory, _, names in os.walk(os.path.join(source, root)):
        for name in sorted(names):
            if not name.endswith((".cpp", ".hpp", ".h", ".cc")):
                continue
            path = os.path.join(directory, name)
            files += 1
            with open(path, encoding="utf-8") as f:
                text = f.read()
            here = folder_of(path)
            for included in include_line.findall(text):
                target = resolve(path, included)
                if target is None:
                    continue
                there = folder_of(target)
                if there != here:
                    edges.setdefault(here, {}).setdefault(
                        there, f"{os.path.relpath(path, source)} includes \"{included}\"")

failures = []
if files == 0 or not edges:
    failures.append("no product source or no include between folders found: is SOURCE_DIR the tree's top?")

# No circle: a depth-first walk that meets a folder still on its path has found one.
state = {}


def walk(folder, path):
    state[folder] = "open"
    for nxt in sorted(edges.get(folder, {})):
        if state.get(nxt) == "open":
            circle = path[path.index(nxt):] + [nxt]
            failures.append("a circle between folders: " + " -> ".join(circle) + " (" + edges[folder][nxt] + ")")
        elif nxt not in state:
            walk(nxt, path + [nxt])
    state[folder] = "done"


for folder in sorted(edges):
    if folder not in state:
        walk(folder, [folder])

# Nothing outside src/app includes from it.
for here, theres in sorted(edges.items()):
    if here.startswith("src/app"):
        continue
    for there, example in sorted(theres.items()):
        if there.startswith("src/app"):
            failures.append(f"{here} includes from {there}: {example}")


def reachable(start, graph):
    """Every node a path from `start` reaches, with the first step's example for each."""
    seen, queue = {start: None}, [start]
    while queue:
        node = queue.pop(0)
        for nxt in sorted(graph.get(node, {})):
            if nxt not in seen:
                seen[nxt] = node
                queue.append(nxt)
    return seen


def path_to(seen, end):
    chain = [end]
    while seen[chain[-1]] is not None:
        chain.append(seen[chain[-1]])
    return " -> ".join(reversed(chain))


window_folders = ["ui", "src/app/shell"]
for start in ["src/app/headless", "src/app/core"]:
    if start not in edges:
        failures.append(f"{start}: no include of another folder found (was it moved?)")
        continue
    seen = reachable(start, edges)
    for window in window_folders:
        if window in seen:
            failures.append(f"{start} reaches the window: {path_to(seen, window)}")

# The same through the CMake targets: what app_headless and app_core link, directly or through others.
cmake_link = re.compile(r"target_link_libraries\(\s*(\S+)([^)]*)\)", re.S)
links = {}
for root in product_roots:
    for directory, _, names in os.walk(os.path.join(source, root)):
        if "CMakeLists.txt" in names:
            with open(os.path.join(directory, "CMakeLists.txt"), encoding="utf-8") as f:
                text = re.sub(r"#.*", "", f.read())
            for target, rest in cmake_link.findall(text):
                words = [w for w in rest.split() if w not in ("PUBLIC", "PRIVATE", "INTERFACE")]
                links.setdefault(target, {}).update({w: f"{target} links {w}" for w in words})
for start in ["app_headless", "app_core"]:
    if start not in links:
        failures.append(f"no CMake target {start} found")
        continue
    seen = reachable(start, links)
    for window in ["ui", "ui_qml", "app_shell"]:
        if window in seen:
            failures.append(f"the target {start} links the window: {path_to(seen, window)}")

print(f"{files} sources, {sum(len(t) for t in edges.values())} includes between {len(edges)} folders")
for failure in failures:
    print("FAIL:", failure)
sys.exit(1 if failures else 0)
