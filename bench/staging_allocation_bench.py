#!/usr/bin/env python3
"""Allocated blocks of a sparse file on an NTFS staging volume: the copy engine (`ZurOzira velmor`) copies one file
of BENCH_STAGING_MIB MiB (BENCH_STAGING_DATA_PERCENT of it data, the first MiB of each stretch) from S: (a folder of
BENCH_DIR, a disk file system) onto T:, an NTFS volume mounted through ntfs-3g from a loop device, as a backup puts
it on the staging volume; then from T: back onto S:, as a restore does. Rows: the allocated bytes (st_blocks) of the
source, of the engine's copy on T:, of `cp --sparse=always`'s copy on T:, and of the engine's copy back on S:, each
with its share of the file's length and the time it took. `cmp` checks each copy; a copy that differs from the source,
or allocates more than its data plus 1 MiB, fails the run (exit 1).

Settings (environment): BENCH_DIR (default /var/tmp/zur-staging-bench), BENCH_STAGING_MIB (1024),
BENCH_STAGING_DATA_PERCENT (10), BENCH_OUT (default build/bench/staging_allocation_bench.txt).

    python3 bench/staging_allocation_bench.py --bin build/release/bin
"""
import argparse
import os
import shutil
import subprocess
import sys
import time

MIB = 1 << 20


def run(*args, **kw):
    return subprocess.run(args, check=True, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, **kw).stdout


def allocated(path):
    return os.stat(path).st_blocks * 512


def make_sparse(path, mib, percent):
    """The first MiB of every (100 / percent) MiB holds random bytes; the rest is holes. Its data in bytes."""
    step = max(1, 100 // percent)
    data = 0
    with open(path, "wb") as f:
        f.truncate(mib * MIB)
        for at in range(0, mib, step):
            f.seek(at * MIB)
            f.write(os.urandom(MIB))
            data += MIB
    return data


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin", required=True)
    bin_dir = os.path.abspath(parser.parse_args().bin)
    if os.geteuid() != 0:
        print("staging allocation: skipped, a loop device and an ntfs-3g mount need root")
        return 0
    for tool in ("losetup", "mkntfs", "ntfs-3g", "cmp"):
        if shutil.which(tool) is None:
            print("staging allocation: skipped, %s is not installed" % tool)
            return 0
    mib = int(os.environ.get("BENCH_STAGING_MIB") or 1024)
    percent = int(os.environ.get("BENCH_STAGING_DATA_PERCENT") or 10)
    top = os.path.abspath(os.environ.get("BENCH_DIR", "/var/tmp/zur-staging-bench"))
    out = os.environ.get("BENCH_OUT", "build/bench/staging_allocation_bench.txt")
    root = os.path.join(top, "root")
    shutil.rmtree(top, ignore_errors=True)
    os.makedirs(os.path.join(root, "drives", "S"))
    os.makedirs(os.path.join(root, "drives", "T"))
    subprocess.run([os.path.join(bin_dir, "zur-seed-platform"), root], check=True, stdout=subprocess.DEVNULL)
    # The engine copies between volumes: S: and T: are recorded as two.
    with open(os.path.join(root, "volumes.xml"), "w") as f:
        f.write('<volumes>'
                '<volume guid="{5a1c0c5e-0000-4000-8000-000000000053}" letter="S" folder="drives/S"/>'
                '<volume guid="{5a1c0c5e-0000-4000-8000-000000000054}" letter="T" folder="drives/T"/>'
                '</volumes>\n')
    source = os.path.join(root, "drives", "S", "sparse", "sparse.bin")
    os.makedirs(os.path.dirname(source))
    data = make_sparse(source, mib, percent)
    image = os.path.join(top, "ntfs.img")
    with open(image, "wb") as f:
        f.truncate(3 * data + 256 * MIB)
    device = run("losetup", "-f", "--show", image).strip()
    staging = os.path.join(root, "drives", "T")
    env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=root)
    rows, failures = [], []
    try:
        run("mkntfs", "-Q", "-F", "-q", device)
        run("ntfs-3g", "-o", "acl,user_xattr", device, staging)
        try:
            def engine(source_path, target_path):
                # The engine copies into a folder that exists, as a job's staging folder does.
                letter, rest = target_path.split(":\\", 1)
                os.makedirs(os.path.join(root, "drives", letter, rest), exist_ok=True)
                started = time.monotonic()
                result = subprocess.run([os.path.join(bin_dir, "ZurOzira"), "velmor", "--source", source_path,
                                         "--target", target_path], env=env, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, text=True)
                if result.returncode != 0:
                    last = (result.stdout.strip().splitlines() or [""])[-1]
                    failures.append("engine %s -> %s: exit %d: %s" % (source_path, target_path, result.returncode,
                                                                      last))
                return time.monotonic() - started

            def row(name, path, seconds):
                same = subprocess.run(["cmp", "-s", source, path]).returncode == 0 if path != source else True
                size = allocated(path) if os.path.exists(path) else -1
                if not same:
                    failures.append("%s: differs from the source" % name)
                elif path != source and size > data + MIB:
                    failures.append("%s: allocates %d bytes for %d of data" % (name, size, data))
                rows.append((name, size, seconds))

            row("source on S: (disk)", source, 0.0)
            seconds = engine("S:\\sparse", "T:\\sparse")
            row("engine onto T: (ntfs-3g)", os.path.join(staging, "sparse", "sparse.bin"), seconds)
            started = time.monotonic()
            run("cp", "--sparse=always", source, os.path.join(staging, "cp-sparse.bin"))
            rows.append(("cp --sparse=always onto T:", allocated(os.path.join(staging, "cp-sparse.bin")),
                         time.monotonic() - started))
            seconds = engine("T:\\sparse", "S:\\back")
            row("engine back onto S: (disk)", os.path.join(root, "drives", "S", "back", "sparse.bin"), seconds)
        finally:
            run("umount", staging)
    finally:
        # ntfs-3g lets the device go a moment after the unmount.
        for _ in range(300):
            if subprocess.run(["losetup", "-d", device], stderr=subprocess.DEVNULL).returncode == 0:
                break
            time.sleep(0.1)
        if not os.environ.get("BENCH_KEEP"):
            shutil.rmtree(top, ignore_errors=True)
    lines = ["staging allocation: one %d MiB file, %d MiB of data" % (mib, data // MIB),
             "%-32s %14s %8s %9s" % ("copy", "allocated", "of size", "seconds")]
    for name, size, seconds in rows:
        lines.append("%-32s %14d %7.1f%% %9.2f" % (name, size, 100.0 * size / (mib * MIB), seconds))
    lines += ["FAILED: " + f for f in failures]
    print("\n".join(lines))
    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    with open(out, "w") as f:
        f.write("\n".join(lines) + "\n")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
