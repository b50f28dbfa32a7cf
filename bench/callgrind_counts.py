#!/usr/bin/env python3
"""Reads callgrind output files (bench/callgrind_counts.sh writes them): instructions,
allocations and the allocator's share per unit, and the inclusive cost of named functions.

Usage: callgrind_counts.py FILE UNITS [REGEX ...]
       callgrind_counts.py --diff SMALL_FILE LARGE_FILE UNITS
The second form reports the difference of two runs per unit (the chunks of a long stream
round minus those of a short one). Inclusive costs of coroutines count one resumption at a
time: Asio resumes each frame from its own loop, so a caller's cost leaves out its callees'
coroutine bodies.
"""
import collections
import re
import sys

ALLOCATOR = ["malloc", "free", "realloc", "calloc", "memalign"]


def parse(path):
    names = {}
    own = collections.Counter()
    in_calls = collections.Counter()
    calls = collections.Counter()
    total = 0
    fn = cfn = pending = None

    def name(text):
        m = re.match(r"\((\d+)\)(?: (.*))?", text)
        if not m:
            return text
        if m.group(2) is not None:
            names[m.group(1)] = m.group(2)
        return names.get(m.group(1), text)

    with open(path, errors="replace") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line:
                continue
            if line.startswith("fn="):
                fn = name(line[3:])
            elif line.startswith("cfn="):
                cfn = name(line[4:])
            elif line.startswith("calls="):
                calls[cfn] += int(line[6:].split()[0])
                pending = cfn
            elif line.startswith(("summary:", "totals:")):
                total = int(line.split()[1])
            elif line[0].isdigit() or line[0] in "+-*":
                parts = line.split()
                cost = int(parts[1]) if len(parts) > 1 else 0
                if pending is not None:
                    if pending != fn:
                        in_calls[fn] += cost
                    pending = None
                else:
                    own[fn] += cost
    inclusive = {k: own[k] + in_calls[k] for k in set(own) | set(in_calls)}
    return total, own, inclusive, calls


def figures(path):
    total, own, inclusive, calls = parse(path)
    # memalign and aligned operator new end in malloc here, so malloc and calloc count each
    # allocation once.
    allocations = calls["malloc"] + calls["calloc"]
    allocator = sum(inclusive.get(n, 0) for n in ALLOCATOR)
    return total, allocations, allocator, (own, inclusive, calls)


def main(argv):
    if argv[1:2] == ["--diff"]:
        small, large, units = figures(argv[2]), figures(argv[3]), int(argv[4])
        ir, allocs, alloc_ir = (large[i] - small[i] for i in range(3))
    else:
        one, units = figures(argv[1]), int(argv[2])
        ir, allocs, alloc_ir, (own, inclusive, calls) = one
    print(f"{ir / units:,.0f} instructions, {allocs / units:.1f} allocations, "
          f"allocator {100 * alloc_ir / ir:.1f}% per unit")
    if argv[1:2] != ["--diff"]:
        for pattern in argv[3:]:
            for k in sorted(inclusive, key=lambda k: -inclusive[k]):
                if re.search(pattern, k):
                    print(f"  {inclusive[k] / units:9,.0f} inclusive {own[k] / units:8,.0f} own "
                          f"{calls[k] / units:6.2f} calls  {k[:160]}")


if __name__ == "__main__":
    main(sys.argv)
