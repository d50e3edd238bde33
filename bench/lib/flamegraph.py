#!/usr/bin/env python3
"""Folds `perf script` output (call graphs) into stacks and draws them as an SVG flame graph.

    perf script -i perf.data | bench/lib/flamegraph.py TITLE OUT.svg [OUT.folded]
    bench/lib/flamegraph.py --folded TITLE OUT.svg < IN.folded

Each sample's stack becomes one line "outer;...;leaf"; a frame's width is its share of the
samples, callers below callees. OUT.folded, when given, keeps the folded stacks with their counts
(one "stack count" per line, most frequent first), which is what a reading of the graph quotes;
--folded draws such a file again. Hovering over a frame shows its name, samples and share.
"""

import collections
import html
import re
import sys
import zlib

WIDTH = 1200
ROW = 16
FONT = 11
MIN_WIDTH = 1.0  # frames narrower than this many pixels are left out


def frames_of(lines):
    """The stacks of `perf script`, outermost frame first, one list per sample."""
    stack = []
    for line in lines:
        line = line.rstrip("\n")
        if not line.strip():
            if stack:
                yield list(reversed(stack))
            stack = []
        elif line[0] in " \t":
            stack.append(symbol(line.strip()))
        else:
            stack = []
    if stack:
        yield list(reversed(stack))


def symbol(frame):
    # "addr name+0xoff (dso)" -> name; an unknown name -> [dso]
    m = re.match(r"[0-9a-f]+ (.*) \((.*)\)$", frame)
    if not m:
        return frame
    name, dso = m.groups()
    name = re.sub(r"\+0x[0-9a-f]+$", "", name)
    if name == "[unknown]":
        return "[" + dso.rsplit("/", 1)[-1] + "]"
    return name


def tree_of(stacks):
    root = {"n": 0, "kids": {}}
    for stack in stacks:
        node = root
        node["n"] += stack[1]
        for frame in stack[0]:
            node = node["kids"].setdefault(frame, {"n": 0, "kids": {}})
            node["n"] += stack[1]
    return root


def colour(name):
    h = zlib.crc32(name.encode())
    return f"rgb({205 + h % 50},{(h >> 8) % 180 + 40},{(h >> 16) % 55})"


def rects(node, name, x, depth, scale, total, out):
    w = node["n"] * scale
    if w < MIN_WIDTH:
        return depth
    deepest = depth
    if name is not None:
        label = html.escape(name)
        share = 100.0 * node["n"] / total
        out.append(
            f'<g><title>{label} ({node["n"]} samples, {share:.2f}%)</title>'
            f'<rect x="{x:.1f}" y="{{y{depth}}}" width="{w:.1f}" height="{ROW - 1}" '
            f'fill="{colour(name)}"/>'
        )
        chars = int(w / (FONT * 0.6))
        if chars >= 3:
            text = name if len(name) <= chars else name[: chars - 2] + ".."
            out.append(
                f'<text x="{x + 2:.1f}" y="{{t{depth}}}">{html.escape(text)}</text>'
            )
        out.append("</g>")
    child_x = x
    for kid_name, kid in sorted(node["kids"].items()):
        deepest = max(deepest, rects(kid, kid_name, child_x, depth + 1, scale, total, out))
        child_x += kid["n"] * scale
    return deepest


def main():
    args = sys.argv[1:]
    folded = args[:1] == ["--folded"]
    if folded:
        args = args[1:]
    if len(args) not in (2, 3) or (folded and len(args) != 2):
        sys.exit(
            "usage: perf script | flamegraph.py TITLE OUT.svg [OUT.folded]\n"
            "       flamegraph.py --folded TITLE OUT.svg < IN.folded"
        )
    title, svg_path = args[0], args[1]
    if folded:
        counts = collections.Counter()
        for line in sys.stdin:
            stack, n = line.rstrip("\n").rsplit(" ", 1)
            counts[stack] += int(n)
    else:
        counts = collections.Counter(";".join(s) for s in frames_of(sys.stdin) if s)
    if not counts:
        sys.exit("flamegraph.py: no call graphs in the input (perf record -g?)")
    if len(args) == 3:
        with open(args[2], "w") as f:
            for stack, n in counts.most_common():
                f.write(f"{stack} {n}\n")
    root = tree_of((s.split(";"), n) for s, n in counts.items())
    total = root["n"]
    body = []
    depth = rects(root, None, 10, 0, (WIDTH - 20) / total, total, body)
    height = (depth + 1) * ROW + 40
    svg = "\n".join(body)
    for d in range(depth, 0, -1):
        y = height - 10 - d * ROW
        svg = svg.replace(f"{{y{d}}}", str(y)).replace(f"{{t{d}}}", str(y + ROW - 4))
    with open(svg_path, "w") as f:
        f.write(
            f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{height}" '
            f'font-family="monospace" font-size="{FONT}">\n'
            f'<rect width="100%" height="100%" fill="#fdfdf8"/>\n'
            f'<text x="10" y="20" font-size="14">{html.escape(title)} ({total} samples)</text>\n'
            f"{svg}\n</svg>\n"
        )


if __name__ == "__main__":
    main()
