#!/usr/bin/env python3
"""Sums the preprocessed lines of every translation unit of a configured build (its compile_commands.json).

A precompiled header is parsed once per library, not once per file, so a file's count is what it parses beyond its
precompiled header (its preprocessed lines with the header less the header's own lines), and the precompiled
headers are counted once each on their own.
"""
import concurrent.futures
import json
import os
import shlex
import subprocess
import sys


def split_command(entry):
    """The compiler with its flags (no output, no source, no precompiled header), the source, and the headers."""
    args = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    # Drop a compiler launcher (ccache, cmake -E env ...) in front of the compiler.
    while args and not os.path.basename(args[0]).startswith(("c++", "g++", "gcc", "cc", "clang")):
        args = args[1:]
    flags, pch, i = [], [], 0
    while i < len(args):
        arg = args[i]
        if arg == "-o" or (arg == "-include" and i + 1 < len(args) and "cmake_pch" in args[i + 1]):
            if arg == "-include":
                pch.append(args[i + 1])
            i += 2
            continue
        if arg not in ("-c", entry["file"]) and not arg.startswith("-Winvalid-pch"):
            flags.append(arg)
        i += 1
    return flags, entry["file"], pch


def count(command, directory):
    out = subprocess.run(command, cwd=directory, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    return out.stdout.count(b"\n")


def main():
    build = sys.argv[1]
    jobs = int(sys.argv[2]) if len(sys.argv) > 2 else 2
    with open(os.path.join(build, "compile_commands.json"), encoding="utf-8") as f:
        entries = json.load(f)
    units, headers = [], {}
    for entry in entries:
        if entry["file"].endswith((".hxx.cxx", ".hxx.c")) or "/pch/zur_pch_" in entry["file"]:
            continue  # a precompiled header's own unit or its empty holder: the headers are counted once below
        flags, source, pch = split_command(entry)
        forced = [a for h in pch for a in ("-include", h)]
        units.append((flags + forced + [source, "-E", "-o", "-"], entry["directory"], tuple(pch)))
        for header in pch:
            headers.setdefault(header, (flags + ["-x", "c++-header", header, "-E", "-o", "-"], entry["directory"]))
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        header_lines = dict(zip(headers, pool.map(lambda h: count(*headers[h]), headers)))
        unit_lines = sum(pool.map(lambda u: count(u[0], u[1]) - sum(header_lines[h] for h in u[2]), units))
    print(f"units {len(units)} lines {unit_lines} pch_headers {len(headers)} pch_lines {sum(header_lines.values())}")


if __name__ == "__main__":
    main()
