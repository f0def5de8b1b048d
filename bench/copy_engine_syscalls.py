#!/usr/bin/env python3
"""System calls a file of a tree copy: the copy engine and `cp -a` under `strace -f -c` on the benchmark's tree
(BENCH_FILES files of 1-16 KiB, default 5000, made as copy_engine_bench.py makes it), warm, onto an empty target;
with --rerun, the engine and `rsync -aHAX` run again onto their own unchanged copies and the second runs are counted.
Prints each program's calls a file by name, the most frequent first, and the total.

    python3 bench/copy_engine_syscalls.py --bin build/release/bin [--rerun] [--engine-arg ARG ...]

Not a timing: strace slows every call, so only the counts mean anything. Needs strace (scripts/install-deps.sh
bench). The data is made in BENCH_DIR (default /var/tmp/zur-copy-syscalls) and removed at the end. A sanitizer
build needs ASAN_OPTIONS=detect_leaks=0 (the leak check cannot run under ptrace); its allocator adds mmap,
madvise and munmap calls that a Release build does not make.
"""
import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from copy_engine_bench import RandomBytes, check_tree, make_tree  # noqa: E402


def counts(summary_path):
    """strace -c's table as {name: (calls, errors)}."""
    table = {}
    with open(summary_path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 5 or not parts[0][0].isdigit() or parts[-1] == "total":
                continue
            name = parts[-1]
            calls = int(parts[3])
            errors = int(parts[4]) if len(parts) == 6 else 0
            table[name] = (calls, errors)
    return table


def traced(cmd, env, files):
    fd, summary = tempfile.mkstemp(prefix="zur-strace-")
    os.close(fd)
    try:
        result = subprocess.run(["strace", "-f", "-c", "-o", summary] + cmd, env=env, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)
        if result.returncode != 0:
            sys.exit("%s ended %d: %s" % (cmd[0], result.returncode, result.stdout[-2000:]))
        return counts(summary)
    finally:
        os.unlink(summary)


def show(title, table, files):
    total = sum(c for c, _ in table.values())
    print("%s: %.1f system calls a file" % (title, total / files))
    for name, (calls, errors) in sorted(table.items(), key=lambda kv: -kv[1][0]):
        if calls / files < 0.05:
            continue
        failing = " (%.1f failing)" % (errors / files) if errors else ""
        print("  %-20s %6.2f%s" % (name, calls / files, failing))


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build/release/bin")
    parser.add_argument("--engine-arg", action="append", default=[])
    parser.add_argument("--rerun", action="store_true", help="count a second run onto the unchanged copy")
    args = parser.parse_args()
    # A SIGTERM (a caller's timeout) still removes the data and the strace summary.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    if not shutil.which("strace"):
        sys.exit("strace is missing: run scripts/install-deps.sh bench")
    files = int(os.environ.get("BENCH_FILES", "5000"))
    top = os.path.abspath(os.environ.get("BENCH_DIR", "/var/tmp/zur-copy-syscalls"))
    root = os.path.join(top, "root")
    shutil.rmtree(top, ignore_errors=True)
    try:
        bin_dir = os.path.abspath(args.bin)
        subprocess.run([os.path.join(bin_dir, "zur-seed-platform"), root], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(root, "volumes.xml"), "w") as f:
            f.write('<volumes>'
                    '<volume guid="{5a1c0c5e-0000-4000-8000-000000000053}" letter="S" folder="drives/S"/>'
                    '<volume guid="{5a1c0c5e-0000-4000-8000-000000000054}" letter="T" folder="drives/T"/>'
                    '</volumes>\n')
        written = time.monotonic()
        src = os.path.join(root, "drives", "S", "tree")
        dst = os.path.join(root, "drives", "T", "tree")
        make_tree(src, files, RandomBytes(size=16 * 1024 * 1024))
        # The layer reads a volume table written within the last two seconds again at each lookup (its times
        # cannot tell a later change yet): the counts are those of a table that has settled, as a job meets it.
        time.sleep(max(0.0, written + 2.5 - time.monotonic()))
        os.makedirs(dst)
        env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=root)
        engine_cmd = [os.path.join(bin_dir, "ZurOzira"), "velmor", "--source", "S:\\tree", "--target",
                      "T:\\tree"] + args.engine_arg
        if args.rerun:
            subprocess.run(engine_cmd, env=env, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        engine = traced(engine_cmd, env, files)
        problem = check_tree(src, dst)
        if problem:
            sys.exit("the engine's copy differs: " + problem)
        if args.rerun:
            rsync_cmd = ["rsync", "-aHAX", src + "/", os.path.join(root, "drives", "T", "rsync-tree") + "/"]
            subprocess.run(rsync_cmd, check=True)
            other = ("rsync -aHAX, rerun", traced(rsync_cmd, env, files))
        else:
            other = ("cp -a", traced(["cp", "-a", src, os.path.join(root, "drives", "T", "cp-tree")], env, files))
        show("engine%s (%d files)" % (", rerun" if args.rerun else "", files), engine, files)
        show(other[0], other[1], files)
    finally:
        shutil.rmtree(top, ignore_errors=True)


if __name__ == "__main__":
    main()
