#!/usr/bin/env python3
"""The module graph of each program, its cycles and its layering.

A module is a source file and the header of the same name, with the file's
SIMD forms (name_sse2.cpp, name_avx2.cpp ...); a source file without such a
header stands alone, and so does a header without a source file. Two kinds of
edge join modules:

  include  a file of module A includes a header of module B
  call     an object file of module A refers to a symbol that an object file
           of module B defines (a call, or a routine's address taken by an
           installer, or a variable)

The graph's strongly connected components of more than one module are printed
per program. None of the include graph's or of the call graph's may hold more
than --max-cycle modules, unless the mend list gives the program a higher
ceiling ("cycle-ceiling PROGRAM N" for includes, "call-cycle-ceiling PROGRAM N"
for calls; each may only fall). Every module belongs to one
layer of the table in layers.txt, from the driver down to the kernels; an
include or call edge from a lower layer to a higher one is a fault, unless the
mend list names it ("upward PROGRAM KIND FROM TO"). Listed edges and ceilings
that the code no longer needs are reported, so that the list shrinks with it.

Usage: module_graph.py --source DIR --layers FILE [--mend FILE]
           --program NAME=SRC_DIRS:INCLUDE_DIRS:OBJECTS ...
  SRC_DIRS, INCLUDE_DIRS and OBJECTS are comma-separated lists (OBJECTS are
  archives or object files). Exit status 0 when every rule holds, 1 otherwise.
"""
import argparse
import fnmatch
import os
import re
import subprocess
import sys
from collections import defaultdict

SIMD_SUFFIX = re.compile(r"_(sse2|ssse3|sse41|sse42|avx|avx2|avx512|neon)$")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def base_name(path):
    stem = os.path.splitext(os.path.basename(path))[0]
    return SIMD_SUFFIX.sub("", stem)


def strip_comments(text):
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    return re.sub(r"//[^\n]*", " ", text)


def read_symbols(objects):
    """{object base name: (defined strong symbols, undefined symbols)}."""
    out = defaultdict(lambda: (set(), set()))
    for obj in objects:
        res = subprocess.run(["nm", "-A", "-P", obj], capture_output=True, text=True, check=True)
        for line in res.stdout.splitlines():
            head, _, rest = line.partition(": ")
            m = re.search(r"\[([^\]]+)\]$", head)
            member = m.group(1) if m else os.path.basename(head)
            parts = rest.split()
            if len(parts) < 2:
                continue
            sym, kind = parts[0], parts[1]
            src = re.sub(r"\.o$", "", member)
            defined, undefined = out[src]
            if kind in "TDBR":
                defined.add(sym)
            elif kind == "U":
                undefined.add(sym)
    return out


def demangled_names(symbols):
    """{mangled: unqualified function or variable name}."""
    symbols = sorted(symbols)
    if not symbols:
        return {}
    res = subprocess.run(["c++filt"], input="\n".join(symbols), capture_output=True, text=True, check=True)
    names = {}
    for mangled, plain in zip(symbols, res.stdout.splitlines()):
        plain = plain.split("(")[0]
        names[mangled] = re.split(r"::", plain)[-1].strip()
    return names


class Program:
    def __init__(self, name, src_dirs, inc_dirs, objects, root):
        self.name = name
        self.root = root
        self.sources = sorted(os.path.join(d, f) for d in src_dirs for f in os.listdir(d) if f.endswith(".cpp"))
        self.headers = {}
        for d in inc_dirs:
            for f in sorted(os.listdir(d)):
                if f.endswith(".h"):
                    self.headers.setdefault(f, os.path.join(d, f))
        self.symbols = read_symbols(objects)
        self.module_of = {}  # file path -> module name
        self.files_of = defaultdict(list)
        self._assign_modules()

    def _assign_modules(self):
        for h, p in self.headers.items():
            self._put(p, os.path.splitext(h)[0])
        for src in self.sources:
            self._put(src, base_name(src))

    def _put(self, path, module):
        self.module_of[path] = module
        self.files_of[module].append(path)

    def modules(self):
        return sorted(self.files_of)

    def include_edges(self):
        edges = defaultdict(set)  # (a, b) -> {(file, header)}
        for path, mod in self.module_of.items():
            for inc in INCLUDE.findall(open(path).read()):
                target = self.headers.get(os.path.basename(inc))
                if target is None:
                    continue
                other = self.module_of[target]
                if other != mod:
                    edges[(mod, other)].add((self.rel(path), os.path.basename(inc)))
        return edges

    def call_edges(self):
        definer = {}
        src_by_obj = {os.path.basename(s): s for s in self.sources}
        for obj, (defined, _) in self.symbols.items():
            if obj not in src_by_obj:
                continue
            for s in defined:
                definer[s] = obj
        names = demangled_names({s for _, (_, u) in self.symbols.items() for s in u})
        edges = defaultdict(set)
        for obj, (_, undefined) in self.symbols.items():
            if obj not in src_by_obj:
                continue
            mod = self.module_of[src_by_obj[obj]]
            for s in undefined:
                other_obj = definer.get(s)
                if other_obj is None:
                    continue
                other = self.module_of[src_by_obj[other_obj]]
                if other != mod:
                    edges[(mod, other)].add((obj, names.get(s, s)))
        return edges

    def rel(self, path):
        return os.path.relpath(path, self.root)


def strongly_connected(nodes, edges):
    graph = defaultdict(set)
    for a, b in edges:
        graph[a].add(b)
    index, low, on_stack, stack, comps = {}, {}, set(), [], []
    counter = [0]

    def visit(v):
        work = [(v, iter(sorted(graph[v])))]
        index[v] = low[v] = counter[0]
        counter[0] += 1
        stack.append(v)
        on_stack.add(v)
        while work:
            node, it = work[-1]
            advanced = False
            for w in it:
                if w not in index:
                    index[w] = low[w] = counter[0]
                    counter[0] += 1
                    stack.append(w)
                    on_stack.add(w)
                    work.append((w, iter(sorted(graph[w]))))
                    advanced = True
                    break
                if w in on_stack:
                    low[node] = min(low[node], index[w])
            if advanced:
                continue
            work.pop()
            if work:
                low[work[-1][0]] = min(low[work[-1][0]], low[node])
            if low[node] == index[node]:
                comp = []
                while True:
                    w = stack.pop()
                    on_stack.discard(w)
                    comp.append(w)
                    if w == node:
                        break
                comps.append(sorted(comp))

    for v in sorted(nodes):
        if v not in index:
            visit(v)
    return sorted((c for c in comps if len(c) > 1), key=lambda c: (-len(c), c))


def read_layers(path):
    """{program: [(layer, [patterns])] top to bottom}."""
    layers = defaultdict(list)
    program = None
    for raw in open(path):
        line = raw.split("#")[0].strip()
        if not line:
            continue
        if line.startswith("[") and line.endswith("]"):
            program = line[1:-1]
            continue
        layer, _, patterns = line.partition(":")
        layers[program].append((layer.strip(), patterns.split()))
    return layers


CEILING_WORDS = {"cycle-ceiling": "include", "call-cycle-ceiling": "call"}


def read_mend_list(path):
    """{program: {(kind, a, b)}} upward edges, {(program, kind): ceiling} cycle ceilings."""
    upward, ceilings = defaultdict(set), {}
    if path is None:
        return upward, ceilings
    for raw in open(path):
        words = raw.split("#")[0].split()
        if not words:
            continue
        if words[0] == "upward" and len(words) == 5:
            upward[words[1]].add(tuple(words[2:]))
        elif words[0] in CEILING_WORDS and len(words) == 3:
            ceilings[(words[1], CEILING_WORDS[words[0]])] = int(words[2])
        else:
            raise SystemExit(f"{path}: cannot read the line: {raw.strip()}")
    return upward, ceilings


def layer_of(module, layers, files=()):
    """Index of the first layer whose patterns match the module: a shell pattern
    of its name, or dir:PATH for a module with a file under PATH."""
    def matches(p):
        if p.startswith("dir:"):
            return any(f.startswith(p[4:]) for f in files)
        return fnmatch.fnmatchcase(module, p)
    for i, (_, patterns) in enumerate(layers):
        if any(matches(p) for p in patterns):
            return i
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--source", required=True)
    ap.add_argument("--layers", required=True)
    ap.add_argument("--mend", help="the upward edges and cycle ceilings still to be mended")
    ap.add_argument("--program", action="append", required=True)
    ap.add_argument("--max-cycle", type=int, default=8)
    ap.add_argument("--verbose", action="store_true", help="list every upward edge with its files")
    ap.add_argument("--print-mend-list", action="store_true",
                    help="print the mend list that matches the code as it stands")
    args = ap.parse_args()
    layers = read_layers(args.layers)
    exceptions, ceilings = read_mend_list(args.mend)
    mend_lines = []
    faults = 0
    for spec in args.program:
        name, _, rest = spec.partition("=")
        src, inc, objs = (part.split(",") for part in rest.split(":"))
        prog = Program(name, [os.path.join(args.source, d) for d in src], [os.path.join(args.source, d) for d in inc],
                       objs, args.source)
        mods = prog.modules()
        inc_edges, call_edges = prog.include_edges(), prog.call_edges()
        print(f"== {name}: {len(mods)} modules, {len(inc_edges)} include edges, {len(call_edges)} call edges")
        for kind, edges in (("include", inc_edges), ("call", call_edges)):
            comps = strongly_connected(mods, edges)
            sizes = ", ".join(str(len(c)) for c in comps) or "none"
            print(f"{kind} cycles (modules per strongly connected component): {sizes}")
            for c in comps:
                print(f"  [{len(c)}] " + " ".join(c))
            largest = len(comps[0]) if comps else 0
            ceiling = ceilings.get((name, kind), args.max_cycle)
            word = "cycle-ceiling" if kind == "include" else "call-cycle-ceiling"
            if largest > ceiling:
                print(f"FAULT: a cycle of {largest} modules in the {kind} graph (at most {ceiling})")
                faults += 1
            elif (name, kind) in ceilings and ceiling > max(largest, args.max_cycle):
                print(f"note: the {kind} cycle ceiling of {name} can fall from {ceiling} to "
                      f"{max(largest, args.max_cycle)}")
            if largest > args.max_cycle:
                mend_lines.append(f"{word} {name} {largest}")
        table = layers.get(name, [])
        place = {m: layer_of(m, table, [prog.rel(f) for f in prog.files_of[m]]) for m in mods}
        unplaced = [m for m in mods if place[m] is None]
        for m in unplaced:
            print(f"FAULT: module {m} stands in no layer of {os.path.basename(args.layers)} [{name}]")
            faults += 1
        if unplaced:
            continue
        seen = set()
        for kind, edges in (("include", inc_edges), ("call", call_edges)):
            for (a, b), why in sorted(edges.items()):
                la, lb = place[a], place[b]
                if la <= lb:
                    continue
                key = (kind, a, b)
                seen.add(key)
                mend_lines.append(f"upward {name} {kind} {a} {b}")
                listed = key in exceptions[name]
                if not listed or args.verbose:
                    tag = "upward (listed)" if listed else "FAULT: upward"
                    shown = sorted(why)[:4]
                    print(f"{tag} {kind} {a} ({table[la][0]}) -> {b} ({table[lb][0]}): "
                          + "; ".join(f"{x} {y}" for x, y in shown) + (" ..." if len(why) > 4 else ""))
                if not listed:
                    faults += 1
        for key in sorted(exceptions[name] - seen):
            print(f"note: 'upward {name} {' '.join(key)}' is mended: the line can go")
        print(f"upward edges: {len(seen)} ({len(exceptions[name] & seen)} listed as still to be mended)")
    if args.print_mend_list:
        print("---- mend list as the code stands")
        print("\n".join(mend_lines))
    if faults:
        print(f"{faults} fault(s)")
        return 1
    print("module graph rules hold")
    return 0


if __name__ == "__main__":
    sys.exit(main())
