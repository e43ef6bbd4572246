#!/usr/bin/env python3
"""The include graph of src/: each module (a header and its .cpp, by path without the suffix) is a
node and each #include "x/y.h" of one of its files an arrow. Prints the cycles between modules
(strongly connected groups of more than one) and the includes that run from a lower layer up to
a higher one, by the layer table below.

    python3 tools/include_graph.py [--verbose]
"""
import re
import sys
from pathlib import Path

SRC = Path(__file__).resolve().parent.parent / "src"
# Layers from the ground; a folder not listed is reported.
LAYERS = {
    "core": 0, "platform": 0,
    "settings": 1, "errors": 1, "services": 1,
    "amplifier": 2, "tuning": 2, "transceiver": 2, "input": 2, "remote": 2, "system": 2,
    "display": 3,
    "screens": 4,
    "app": 5,
}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def module(path):
    rel = path.relative_to(SRC).with_suffix("")
    return str(rel)


def layer(mod):
    top = mod.split("/")[0]
    if top not in LAYERS:
        raise SystemExit(f"folder {top} has no layer in {__file__}")
    return LAYERS[top]


def graph():
    edges = {}
    for f in sorted(SRC.rglob("*")):
        if f.suffix not in (".h", ".cpp"):
            continue
        m = module(f)
        edges.setdefault(m, set())
        for inc in INCLUDE.findall(f.read_text(errors="replace")):
            target = SRC / inc
            if target.exists():
                t = module(target)
                if t != m:
                    edges[m].add(t)
    return edges


def sccs(edges):
    index, low, on, stack, out = {}, {}, set(), [], []
    counter = [0]

    def strong(v):
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on.add(v)
        for w in edges.get(v, ()):
            if w not in index:
                strong(w)
                low[v] = min(low[v], low[w])
            elif w in on:
                low[v] = min(low[v], index[w])
        if low[v] == index[v]:
            comp = []
            while True:
                w = stack.pop()
                on.discard(w)
                comp.append(w)
                if w == v:
                    break
            out.append(sorted(comp))

    sys.setrecursionlimit(10000)
    for v in sorted(edges):
        if v not in index:
            strong(v)
    return [c for c in out if len(c) > 1]


def main():
    verbose = "--verbose" in sys.argv
    edges = graph()
    cycles = sccs(edges)
    up = sorted((a, b) for a, bs in edges.items() for b in bs if layer(b) > layer(a))
    print(f"{len(edges)} modules, {sum(len(b) for b in edges.values())} includes")
    print(f"cycles: {len(cycles)} group(s), {sum(len(c) for c in cycles)} modules in them")
    for c in cycles:
        print("  " + " ".join(c))
    print(f"includes up a layer: {len(up)}")
    if verbose or len(up) <= 40:
        for a, b in up:
            print(f"  {a} -> {b}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
