#!/usr/bin/env python3
"""The copy engine (`ZurOzira velmor`) against cp, rsync and dd, side by side in one run.

Rows (each cold, with the page cache dropped or the files evicted, and warm, after a read of the source):

  tree        BENCH_FILES files of 1-16 KiB in nested folders, with hard links, symlinks, xattrs and ACLs, copied
              on BENCH_CORES; against `cp -a`, `tar | tar` (with xattrs and ACLs) and `rsync -aHAX`; target:
              files/s >= 2x rsync's
  tree2       the same on two cores (BENCH_TWO_CORES); target: files/s >= cp's and >= tar's
  empty       a tree of the same shape whose files are empty, on BENCH_CORES; target: >= 2x rsync's
  empty2      the same on two cores; target: >= cp's and >= tar's
  rerun       the tree again, unchanged, onto the copy, on BENCH_CORES; against `rsync -aHAX` again onto its own;
              target: >= 4x its speed (three rounds of each side in turn, the median of the rounds' ratios)
  large       BENCH_LARGE_COUNT files of BENCH_LARGE_MIB MiB; against `dd bs=4M iflag=direct oflag=direct` and
              `cp`; target: MiB/s >= 0.95x each
  low splash  1% of the large files' 512 KiB pieces changed, `--low-splash` onto the earlier copy; against
              `rsync --inplace --no-whole-file`; target: bytes written <= 1.1x the changed pieces' bytes
  sparse      one file of BENCH_SPARSE_MIB MiB, 10% allocated; against `cp -a --sparse=auto`; time, holes kept
  memory      the engine's peak resident size over its first tree copies and over an unchanged rerun of the tree;
              target < 64 MiB each (meant for BENCH_FILES=1000000, where it stays as flat as at 10,000)
  scan        the catalog scanner (`ZurOzira scanfs`) over the volume that holds the tree (on a disk of the
              platform's, scanned live), on BENCH_CORES; against `find -printf` of each entry's type, size, time and
              path; target: entries/s >= find's; the index must list what find lists
  device      a whole-disk copy (`--block-device-copy`) of a partitioned disk of BENCH_DEVICE_MIB MiB onto another,
              both named as physical drives through the platform's physical-drive table: loop devices as root, else
              the image files; against `dd bs=4M iflag=direct oflag=direct` between the same two; target: MiB/s
              >= 0.95x dd's; `cmp` of the two disks after every engine run

Every engine row runs with the defaults and with `--copy-blocks threadpool`; BENCH_SWEEP=1 adds `--io-threads` 1
to 64 and a huge `--direct-io-threshold`. After every engine run: `rsync -naHAXci --delete` of the tree prints
nothing, `cmp` of the large and sparse files, and the sparse copy's allocation within 1% of the source's. One
tree copy is killed with SIGKILL at a random moment and run again; the result passes the same checks.

Each timing but the rerun row's ends with `sync`. After a dropped page cache the programs' executables and libraries
are read back, every tool's alike: a cold run reads the tree cold, as a resident agent's copy does. Peak resident
size and bytes written come from the child's rusage (wait4). The table is printed and saved (BENCH_OUT). The exit
status is non-zero only when a check fails: a missed target is reported, not failed. The engine rows wait while the
engine's command mode answers that it is not available.

Settings (environment): BENCH_DIR (a disk file system, not tmpfs; default /var/tmp/zur-copy-bench), BENCH_FILES
(100000), BENCH_LARGE_COUNT (3), BENCH_LARGE_MIB (2048), BENCH_SPARSE_MIB (8192), BENCH_DEVICE_MIB (4096),
BENCH_ROWS (comma list, default all), BENCH_CACHE (cold,warm), BENCH_SWEEP, BENCH_ENGINE_ARGS (added to every engine command), BENCH_TIMEOUT
(seconds a run may take, 7200), BENCH_KEEP (keep the data), BENCH_OUT (default build/bench/copy_engine_bench.txt),
BENCH_CORES (the processors of the tree, rerun, memory and scan rows, as taskset takes them; default: all),
BENCH_TWO_CORES (those of the two-core rows; default: the last two this process may use), BENCH_ROUNDS (rounds of
the warm tree and scan rows, 3), BENCH_COLD_ROUNDS (rounds of the cold tree and scan rows, 3). The cold runs of the
tree rows run the engine's default configuration alone: each drops the whole machine's page cache.

    python3 bench/copy_engine_bench.py --bin build/release/bin
"""
import argparse
import os
import random
import shlex
import shutil
import signal
import subprocess
import statistics
import sys
import tempfile
import threading
import time

PIECE = 512 * 1024
KIB = 1024
MIB = 1024 * 1024
ZUR_XATTRS = "-x user.zurozira.*"


def env_int(name, default):
    value = os.environ.get(name, "")
    return int(value) if value else default


class Settings:
    def __init__(self, bin_dir):
        self.bin_dir = bin_dir
        self.dir = os.path.abspath(os.environ.get("BENCH_DIR", "/var/tmp/zur-copy-bench"))
        self.files = env_int("BENCH_FILES", 100000)
        self.large_count = env_int("BENCH_LARGE_COUNT", 3)
        self.large_mib = env_int("BENCH_LARGE_MIB", 2048)
        self.sparse_mib = env_int("BENCH_SPARSE_MIB", 8192)
        self.device_mib = env_int("BENCH_DEVICE_MIB", 4096)
        rows = os.environ.get("BENCH_ROWS", "tree,tree2,empty,empty2,rerun,large,lowsplash,sparse,memory,scan,device")
        self.rows = [r.strip() for r in rows.split(",") if r.strip()]
        self.caches = [c.strip() for c in os.environ.get("BENCH_CACHE", "cold,warm").split(",") if c.strip()]
        self.sweep = bool(os.environ.get("BENCH_SWEEP"))
        self.engine_args = shlex.split(os.environ.get("BENCH_ENGINE_ARGS", ""))
        self.timeout = env_int("BENCH_TIMEOUT", 7200)
        self.keep = bool(os.environ.get("BENCH_KEEP"))
        self.out = os.environ.get("BENCH_OUT", "build/bench/copy_engine_bench.txt")
        self.cores = os.environ.get("BENCH_CORES", "")
        self.rounds = max(1, env_int("BENCH_ROUNDS", 3))
        self.cold_rounds = max(1, env_int("BENCH_COLD_ROUNDS", 3))
        self.two_cores = os.environ.get("BENCH_TWO_CORES", "") or ",".join(
            str(c) for c in sorted(os.sched_getaffinity(0))[-2:])
        self.root = os.path.join(self.dir, "root")
        self.src = os.path.join(self.root, "drives", "S")
        self.dst = os.path.join(self.root, "drives", "T")

    def engine_configs(self):
        configs = [("default", []), ("threadpool", ["--copy-blocks", "threadpool"])]
        if self.sweep:
            for threads in (1, 2, 4, 8, 16, 32, 64):
                configs.append(("io-threads %d" % threads, ["--io-threads", str(threads)]))
            configs.append(("direct-io huge", ["--direct-io-threshold", str(1 << 62)]))
        return configs


# ---------------------------------------------------------------------------------------------------- measuring


class Run:
    """One child's figures: wall seconds (up to and with the sync after it), peak RSS, bytes written, exit."""

    def __init__(self, seconds, rss_kib, written, rc, output, killed=False):
        self.seconds = seconds
        self.rss_kib = rss_kib
        self.written = written
        self.rc = rc
        self.output = output
        self.killed = killed

    @staticmethod
    def combine(runs):
        return Run(sum(r.seconds for r in runs), max(r.rss_kib for r in runs), sum(r.written for r in runs),
                   next((r.rc for r in runs if r.rc != 0), 0), "".join(r.output for r in runs))


def measure(launcher, cmd, env=None, timeout=7200, kill_after=None, cores="", sync=True):
    """Runs cmd through the launcher (zur-bench-run) in a process group of its own, on the given processors (all
    when none); the launcher reports the command's exit code and rusage (its waited-for children included). A run
    ended by SIGKILL has none. The time counts the sync after the run unless sync is False."""
    if cores:
        cmd = ["taskset", "-c", cores] + cmd
    fd, result = tempfile.mkstemp(prefix="zur-bench-run-")
    os.close(fd)
    t0 = time.monotonic()
    proc = subprocess.Popen([launcher, result] + cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                            start_new_session=True)
    killed = []

    def kill():
        killed.append(True)
        try:
            os.killpg(proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    timer = threading.Timer(kill_after if kill_after is not None else timeout, kill)
    timer.start()
    output = proc.communicate()[0]
    timer.cancel()
    if sync:
        subprocess.run(["sync"], check=True)
    seconds = time.monotonic() - t0
    with open(result) as f:
        figures = f.read().split()
    os.unlink(result)
    rc, rss_kib, blocks = (int(v) for v in figures) if len(figures) == 3 else (proc.returncode, 0, 0)
    return Run(seconds, rss_kib, blocks * 512, rc, output.decode("utf-8", "replace"), bool(killed))


# How many times each side of the rerun row runs.
RERUN_TIMES = 3


def median_run(runs):
    """The run of the median time; a failed run, when there is one, so that its exit is not hidden."""
    failed = [r for r in runs if r.rc != 0 or r.killed]
    if failed:
        return failed[0]
    return sorted(runs, key=lambda r: r.seconds)[len(runs) // 2]


def all_files(top):
    for folder, _, names in os.walk(top):
        for name in names:
            path = os.path.join(folder, name)
            if not os.path.islink(path):
                yield path


def read_files(paths):
    for path in paths:
        with open(path, "rb") as f:
            while f.read(8 * MIB):
                pass


# The programs the runs start besides the engine and the launcher.
TOOLS = ("cp", "tar", "rsync", "dd", "find", "sh", "taskset")


def program_files(programs):
    """Each program's executable and the shared libraries it loads."""
    files = set()
    for program in programs:
        path = shutil.which(program)
        if not path:
            continue
        files.add(os.path.realpath(path))
        listing = subprocess.run(["ldd", path], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True).stdout
        for line in listing.splitlines():
            words = line.split()
            library = words[2] if len(words) >= 3 and words[1] == "=>" else words[0] if words else ""
            if library.startswith("/"):
                files.add(os.path.realpath(library))
    return sorted(files)


class Cache:
    """Cold: drop the page cache, or, where that is refused, evict each file with posix_fadvise. A dropped cache
    takes the programs' own files with it, which a cold copy by a resident agent (the engine is a child of the
    service, started from the service's own executable) or by a tool of a running shell does not read: they are
    read back, every tool's alike, so that a cold run reads the tree cold and nothing else."""

    def __init__(self, programs=()):
        self.method = None
        self.programs = programs

    def cold(self, *tops):
        subprocess.run(["sync"], check=True)
        if self.method in (None, "drop_caches"):
            try:
                with open("/proc/sys/vm/drop_caches", "w") as f:
                    f.write("3\n")
                self.method = "drop_caches"
            except OSError:
                self.method = "posix_fadvise(DONTNEED)"
        if self.method == "drop_caches":
            read_files(self.programs)
            return
        for top in tops:
            for path in self.files_of(top):
                try:
                    fd = os.open(path, os.O_RDONLY)
                except OSError:
                    continue
                try:
                    os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
                finally:
                    os.close(fd)

    @staticmethod
    def files_of(top):
        if os.path.isdir(top):
            return all_files(top)
        return [top] if os.path.isfile(top) else []

    @staticmethod
    def warm(*tops):
        """Reads every file once, by cat, eight at a time: read one by one from here, a million files took minutes
        at every warm run."""
        for top in tops:
            if os.path.isdir(top):
                subprocess.run("find %s -type f -print0 | xargs -0 -r -P 8 -n 256 cat > /dev/null" % shlex.quote(top),
                               shell=True, check=True)
            elif os.path.isfile(top):
                read_files([top])

    def prepare(self, mode, *tops):
        if mode == "cold":
            self.cold(*tops)
        else:
            self.warm(*tops)


# ------------------------------------------------------------------------------------------------- making data


class RandomBytes:
    """Slices of one random pool: fast, and no two nearby pieces alike."""

    def __init__(self, size=64 * MIB, seed=1):
        self.rng = random.Random(seed)
        self.pool = os.urandom(size)

    def take(self, count):
        out = bytearray()
        while len(out) < count:
            start = self.rng.randrange(0, len(self.pool) - 4096)
            out += self.pool[start:start + min(count - len(out), len(self.pool) - start)]
        return bytes(out)


class NoBytes:
    """The data of a tree of empty files."""

    @staticmethod
    def take(count):
        return b""


def make_tree(top, files, data):
    """files regular files of 1-16 KiB, 100 a folder, three levels deep; every 100th has a hard link beside it,
    every 97th a relative symlink, every 50th an xattr, every 200th an ACL entry. The number of names made."""
    rng = random.Random(7)
    acl_files = []
    names = 0
    for i in range(files):
        leaf = i // 100
        folder = os.path.join(top, "d%02d" % (leaf % 100), "e%02d" % (leaf // 100 % 100), "f%d" % (leaf // 10000))
        if i % 100 == 0:
            os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, "file%06d.bin" % i)
        with open(path, "wb") as f:
            f.write(data.take(rng.randint(1 * KIB, 16 * KIB)))
        names += 1
        if i % 100 == 1:
            os.link(path, path + ".link")
            names += 1
        if i % 97 == 2:
            os.symlink(os.path.basename(path), path + ".sym")
            names += 1
        if i % 50 == 3:
            os.setxattr(path, "user.bench", b"value %d" % i)
        if i % 200 == 4:
            acl_files.append(path)
    for start in range(0, len(acl_files), 500):
        subprocess.run(["setfacl", "-m", "u:nobody:r"] + acl_files[start:start + 500], check=True)
    return names


def make_large(top, count, mib, data):
    os.makedirs(top, exist_ok=True)
    for n in range(count):
        with open(os.path.join(top, "large%d.bin" % n), "wb") as f:
            for _ in range(mib):
                f.write(data.take(MIB))


def make_sparse(path, mib, data):
    """10% allocated: the first MiB of every 10 MiB."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.truncate(mib * MIB)
        for at in range(0, mib, 10):
            f.seek(at * MIB)
            f.write(data.take(MIB))


def change_pieces(top, data, rng):
    """Changes 1% of the large files' 512 KiB pieces (at least one), one byte run each, in place. The changes."""
    changes = []
    for path in sorted(all_files(top)):
        pieces = os.path.getsize(path) // PIECE
        chosen = rng.sample(range(pieces), max(1, pieces // 100))
        with open(path, "r+b") as f:
            for piece in chosen:
                at = piece * PIECE + rng.randrange(0, PIECE - 64)
                f.seek(at)
                f.write(data.take(64))
                changes.append((os.path.relpath(path, top), piece * PIECE))
        # A later write, whole seconds later: tools that compare times at one-second resolution see it too.
        st = os.stat(path)
        os.utime(path, ns=(st.st_atime_ns, st.st_mtime_ns + 10 * 10**9))
    return changes


def apply_changes(source_top, target_top, changes):
    """Brings a copy up to date with the changed pieces without a tool (outside any timing)."""
    for name, offset in changes:
        with open(os.path.join(source_top, name), "rb") as s, open(os.path.join(target_top, name), "r+b") as t:
            s.seek(offset)
            t.seek(offset)
            t.write(s.read(PIECE))
    for name in {name for name, _ in changes}:
        st = os.stat(os.path.join(source_top, name))
        os.utime(os.path.join(target_top, name), ns=(st.st_atime_ns, st.st_mtime_ns))


# ---------------------------------------------------------------------------------------------------- checking


def check_tree(src, dst):
    """rsync's dry run with checksums over everything -aHAX keeps: nothing may differ."""
    command = ["rsync", "-naHAXci", "--delete", "--filter=" + ZUR_XATTRS, "--exclude=/.talvoro", src + "/", dst + "/"]
    result = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    # The engine keeps its job data in .talvoro at the target's root, so that folder and the root's time are its own.
    lines = [line for line in result.stdout.strip().splitlines() if not line.endswith(" ./")]
    if result.returncode != 0 or lines:
        return "rsync -n found %d differences (rc %d): %s" % (len(lines), result.returncode, "; ".join(lines[:3]))
    return None


def check_same_files(src, dst):
    for path in sorted(all_files(src)):
        other = os.path.join(dst, os.path.relpath(path, src))
        if subprocess.run(["cmp", "-s", path, other]).returncode != 0:
            return "cmp: %s differs" % os.path.relpath(path, src)
    return None


def allocated_bytes(path):
    return int(subprocess.run(["du", "-s", "-B1", path], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.split()[0])


def check_sparse(src, dst):
    problem = check_same_files(src, dst)
    if problem:
        return problem
    a, b = allocated_bytes(src), allocated_bytes(dst)
    if abs(b - a) > a / 100:
        return "du: copy holds %d bytes, source %d (holes not kept)" % (b, a)
    return None


def check_scan(index, found):
    """The catalog's entries against find's: the same paths, each of the same type, size (files) and write time
    (milliseconds, as the catalog keeps it)."""
    def from_find(line):
        kind, size, seconds, path = line.rstrip("\n").split(" ", 3)
        whole, _, fraction = seconds.partition(".")
        millis = int(whole) * 1000 + int((fraction + "000")[:3])
        kind = {"d": "D", "l": "L"}.get(kind, "F")
        return path, (kind, int(size) if kind == "F" else 0, millis)

    def from_index(line):
        # "<op> <size> <created> <modified> <type> S:/<path>"
        op, size, _, modified, kind, path = line.rstrip("\n").split(" ", 5)
        return path[3:], (kind, int(size), int(modified))

    try:
        expected = dict(from_find(line) for line in open(found))
        headers = ("INDEX_START", "FULL", "INCREMENTAL", "PREV_CDATE", "#OP", "INDEX_END")
        lines = [line for line in open(index) if not line.startswith(headers)]
        listed = dict(from_index(line) for line in lines)
    except (OSError, ValueError) as e:
        return "the index or find's list cannot be read: %s" % e
    if len(lines) != len(listed):
        return "the index names %d entries twice" % (len(lines) - len(listed))
    missing = sorted(set(expected) - set(listed))
    extra = sorted(set(listed) - set(expected))
    if missing or extra:
        return "the index lacks %d entries (%s) and has %d more (%s)" % (len(missing), missing[:2], len(extra),
                                                                       extra[:2])
    differ = [path for path, entry in expected.items() if listed[path] != entry]
    if differ:
        return "%d entries differ, as %s: %s against find's %s" % (len(differ), differ[0], listed[differ[0]],
                                                                  expected[differ[0]])
    return None


# ------------------------------------------------------------------------------------------------------- table


class Table:
    def __init__(self):
        self.lines = []
        self.failures = []
        self.misses = []

    def add(self, row, cache, what, run=None, rate=None, ratios="", target="", met=None, check=None, note="",
            stretch=None):
        status = "" if met is None else ("met" if met else "missed")
        if met and stretch is not None:
            status += ", stretch met" if stretch else ", stretch missed"
        if check:
            self.failures.append("%s %s %s: %s" % (row, cache, what, check))
        if met is False:
            self.misses.append("%s %s %s: %s (%s)" % (row, cache, what, target, ratios))
        self.lines.append([
            row, cache, what,
            "%.2f" % run.seconds if run else "-", rate or "-", ratios or "-", target or "-", status or "-",
            "%.0f" % (run.rss_kib / 1024.0) if run else "-", "%.1f" % (run.written / MIB) if run else "-",
            ("FAILED: " + check) if check else (note or ("ok" if run else "-"))
        ])

    def text(self):
        head = ["row", "cache", "run", "seconds", "rate", "ratio", "target", "status", "peak MiB", "written MiB",
                "check"]
        rows = [head] + self.lines
        widths = [max(len(str(r[i])) for r in rows) for i in range(len(head) - 1)]
        out = []
        for r in rows:
            out.append("  ".join(str(v).ljust(widths[i]) for i, v in enumerate(r[:-1])) + "  " + str(r[-1]))
        return "\n".join(out)


# -------------------------------------------------------------------------------------------------- the bench


class Bench:
    def __init__(self, settings):
        self.s = settings
        self.table = Table()
        self.env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=settings.root)
        self.engine = os.path.join(settings.bin_dir, "ZurOzira")
        self.launcher = os.path.join(settings.bin_dir, "zur-bench-run")
        self.cache = Cache(program_files((self.engine, self.launcher) + TOOLS))
        self.engine_missing = None
        self.rng = random.Random(11)
        self.tree_names = 0
        self.empty_names = 0
        self.tree_rss = []
        self.notes = []

    # Paths: the source S:\<name>, the engine's copy T:\<name>, a comparator's copy T:\cmp-<tool>-<name>.
    def src(self, name):
        return os.path.join(self.s.src, name)

    def dst(self, name):
        return os.path.join(self.s.dst, name)

    def engine_cmd(self, name, args):
        return [self.engine, "velmor", "--source", "S:\\" + name, "--target", "T:\\" + name] + args + \
            self.s.engine_args

    def fresh(self, path):
        if os.path.lexists(path):
            shutil.rmtree(path) if os.path.isdir(path) and not os.path.islink(path) else os.unlink(path)

    def measure(self, cmd, **kw):
        return measure(self.launcher, cmd, env=self.env, timeout=self.s.timeout, **kw)

    def run_engine(self, name, args, cache, fresh=True, kill_after=None, cores="", sync=True):
        if fresh:
            self.fresh(self.dst(name))
        # The engine copies into a folder that exists, as a job's staging folder does.
        os.makedirs(self.dst(name), exist_ok=True)
        self.cache.prepare(cache, self.src(name), self.dst(name))
        return self.measure(self.engine_cmd(name, args), kill_after=kill_after, cores=cores, sync=sync)

    def engine_failed(self, run):
        if run.killed:
            return "did not end within %d s" % self.s.timeout
        if run.rc != 0:
            last = run.output.strip().splitlines()[-1:] or [""]
            return "exit %d: %s" % (run.rc, last[0])
        return None

    # --- set-up

    def check_space(self):
        s = self.s
        kind = subprocess.run(["stat", "-f", "-c", "%T", s.dir], stdout=subprocess.PIPE, text=True,
                              check=True).stdout.strip()
        if kind in ("tmpfs", "ramfs"):
            sys.exit("BENCH_DIR %s is on %s; the benchmark needs a disk file system" % (s.dir, kind))
        rows = set(s.rows)
        # 8.5 KiB of data a file on average, in 4 KiB blocks, plus folders; only what the chosen rows make.
        tree = s.files * 12 * KIB if {"tree", "tree2", "rerun", "memory", "scan"} & rows else 0
        large = s.large_count * s.large_mib * MIB if {"large", "lowsplash"} & rows else 0
        sparse = s.sparse_mib * MIB // 10 if "sparse" in rows else 0
        device = 2 * s.device_mib * MIB if "device" in rows else 0
        # The sources and one copy of each at a time (every row removes a copy before it makes the next), plus a
        # tenth to spare; the large and sparse rows keep the engine's copy and one comparator's, and so does the
        # rerun row, of the tree.
        copies = 3 if "rerun" in rows else 2
        need = int(1.1 * (copies * tree + 3 * large + 3 * sparse + device))
        st = os.statvfs(s.dir)
        free = st.f_bavail * st.f_frsize
        if free < need:
            sys.exit("BENCH_DIR %s has %.1f GiB free; these sizes need %.1f GiB" % (s.dir, free / 2**30, need / 2**30))
        print("BENCH_DIR %s (%s): %.1f GiB free, %.1f GiB needed" % (s.dir, kind, free / 2**30, need / 2**30))

    def set_up(self):
        s = self.s
        os.makedirs(s.dir, exist_ok=True)
        self.check_space()
        self.fresh(s.root)
        seed = os.path.join(s.bin_dir, "zur-seed-platform")
        subprocess.run([seed, s.root], check=True, stdout=subprocess.DEVNULL)
        # The engine copies between volumes: S: and T: are recorded as two. S: is a formatted partition of a disk
        # of the platform's (a small image: its files stay in the folder), which the catalog scanner asks about.
        os.makedirs(os.path.join(s.root, "disks"), exist_ok=True)
        with open(os.path.join(s.root, "disks", "1.img"), "wb") as f:
            f.truncate(64 * MIB)
        subprocess.run(["sfdisk", "-q", os.path.join(s.root, "disks", "1.img")], input="label: dos\n,32MiB,83\n",
                       text=True, check=True, capture_output=True)
        with open(os.path.join(s.root, "volumes.xml"), "w") as f:
            f.write('<volumes>'
                    '<volume guid="{5a1c0c5e-0000-4000-8000-000000000053}" letter="S" folder="drives/S" disk="1" '
                    'offset="1048576" fs="ext4" serial="1397" label="bench"/>'
                    '<volume guid="{5a1c0c5e-0000-4000-8000-000000000054}" letter="T" folder="drives/T"/>'
                    '</volumes>\n')
        os.makedirs(s.src, exist_ok=True)
        os.makedirs(s.dst, exist_ok=True)
        data = RandomBytes()
        t0 = time.monotonic()
        if {"tree", "tree2", "rerun", "memory", "scan"} & set(s.rows):
            self.tree_names = make_tree(self.src("tree"), s.files, data)
        if {"empty", "empty2"} & set(s.rows):
            self.empty_names = make_tree(self.src("empty"), s.files, NoBytes())
        if {"large", "lowsplash"} & set(s.rows):
            make_large(self.src("large"), s.large_count, s.large_mib, data)
        if "sparse" in s.rows:
            make_sparse(os.path.join(self.src("sparse"), "sparse.bin"), s.sparse_mib, data)
        make_tree(self.src("probe"), 3, data)
        print("data made in %.0f s" % (time.monotonic() - t0))
        self.data = data
        self.probe_engine()

    def probe_engine(self):
        if not os.access(self.engine, os.X_OK):
            self.engine_missing = "no program " + self.engine
            self.notes.append("engine rows wait: " + self.engine_missing)
            return
        run = self.run_engine("probe", [], "warm")
        failed = self.engine_failed(run)
        if failed:
            self.engine_missing = failed
            self.notes.append("engine rows wait: the engine's command mode is not available (%s)" % failed)
            return
        problem = check_tree(self.src("probe"), self.dst("probe"))
        if problem:
            self.table.add("probe", "warm", "engine", run, check=problem)

    def engine_rows(self, row, cache):
        """The engine configurations to run, or none (with a row saying why) while the engine is missing."""
        if self.engine_missing:
            self.table.add(row, cache, "engine", note="waiting for the engine")
            return []
        return self.s.engine_configs()

    # --- rows

    def tree_comparators(self, src, name, cache, cores):
        """cp -a, tar | tar and rsync -aHAX copying the tree once each (their copies removed again, so that the tree
        has one copy beside it at a time); their runs by tool."""
        comparators = {}
        tar = "tar -C '%s' --xattrs --acls -cf - . | tar -C '%s' --xattrs --acls -xpf -"
        for tool, target in (("cp -a", self.dst("cmp-cp-" + name)), ("tar | tar", self.dst("cmp-tar-" + name)),
                             ("rsync -aHAX", self.dst("cmp-rsync-" + name))):
            self.fresh(target)
            if tool == "cp -a":
                cmd = ["cp", "-a", src, target]
            elif tool == "tar | tar":
                os.makedirs(target)
                cmd = ["sh", "-c", tar % (src, target)]
            else:
                cmd = ["rsync", "-aHAX", src + "/", target + "/"]
            self.cache.prepare(cache, src)
            comparators[tool] = self.measure(cmd, cores=cores)
            self.fresh(target)
        return comparators

    def tree_row(self, row, name, names, two_cores):
        """A first copy of the tree `name` by the engine and by its comparators, on two cores (target: cp's and tar's
        rate) or on BENCH_CORES (target: twice rsync's). BENCH_ROUNDS rounds warm, BENCH_COLD_ROUNDS cold, of every
        tool in turn: each figure is the median run, each ratio the median of the rounds' ratios (a shared machine
        moves single warm runs by a third, and a cold run's reads of one tool by half or more); cold, the engine's
        default configuration alone."""
        cores = self.s.two_cores if two_cores else self.s.cores
        src = self.src(name)
        for cache in self.s.caches:
            configs = self.engine_rows(row, cache)
            # Every cold run empties the whole machine's page cache: the default configuration alone.
            if cache == "cold":
                configs = configs[:1]
            rounds = self.s.cold_rounds if cache == "cold" else self.s.rounds
            tools = {}
            engine = {config: [] for config, _ in configs}
            problems = {}
            for _ in range(rounds):
                for tool, run in self.tree_comparators(src, name, cache, cores).items():
                    tools.setdefault(tool, []).append(run)
                for config, args in configs:
                    run = self.run_engine(name, args, cache, cores=cores)
                    problem = self.engine_failed(run) or check_tree(src, self.dst(name))
                    if problem and config not in problems:
                        problems[config] = problem
                    if name == "tree":
                        self.tree_rss.append(run.rss_kib)
                    engine[config].append(run)
            note = "ok, median of %d" % rounds if rounds > 1 else ""
            for tool, runs in tools.items():
                run = median_run(runs)
                self.table.add(row, cache, tool, run, "%.0f files/s" % (names / run.seconds),
                               check=None if run.rc == 0 else "exit %d" % run.rc, note=note)
            for config, runs in engine.items():
                if not runs:
                    continue
                r = {tool: statistics.median(o.seconds / e.seconds for o, e in zip(others, runs))
                     for tool, others in tools.items()}
                ratios = "%.2fx rsync, %.2fx cp, %.2fx tar" % (r["rsync -aHAX"], r["cp -a"], r["tar | tar"])
                if two_cores:
                    target, met = ">= 1x cp and tar", r["cp -a"] >= 1 and r["tar | tar"] >= 1
                else:
                    target, met = ">= 2x rsync", r["rsync -aHAX"] >= 2
                run = median_run(runs)
                self.table.add(row, cache, "engine " + config, run, "%.0f files/s" % (names / run.seconds), ratios,
                               target, met, problems.get(config), note=note)

    def row_tree(self):
        self.tree_row("tree", "tree", self.tree_names, False)

    def row_tree2(self):
        self.tree_row("tree 2 cores", "tree", self.tree_names, True)

    def row_empty(self):
        self.tree_row("empty", "empty", self.empty_names, False)

    def row_empty2(self):
        self.tree_row("empty 2 cores", "empty", self.empty_names, True)

    def row_rerun(self):
        """Each side's reruns onto its own unchanged copy, in turn: rsync, then each engine configuration, RERUN_TIMES
        rounds. A rerun lasts well under a second at 20,000 files, where one disturbance of the host moves either
        figure by a tenth or more, and a host whose speed changes between one side's runs and the other's moved the
        ratio by half: each figure is the median run, each ratio the median of the rounds' ratios. An unchanged rerun
        writes nothing of its own: its time ends with it, without the sync that on a shared machine would time the
        other writers' data."""
        src = self.src("tree")
        rsync_target = self.dst("cmp-rsync-tree")
        if self.engine_missing:
            self.engine_rows("rerun", "-")
            return
        self.fresh(self.dst("tree"))
        self.fresh(rsync_target)
        subprocess.run(["rsync", "-aHAX", src + "/", rsync_target + "/"], check=True)
        self.run_engine("tree", [], "warm")
        note = "ok, median of %d" % RERUN_TIMES
        for cache in self.s.caches:
            configs = self.s.engine_configs()
            # Every cold run empties the whole machine's page cache: the default configuration alone.
            if cache == "cold":
                configs = configs[:1]
            rsync = []
            engine = {config: [] for config, _ in configs}
            for _ in range(RERUN_TIMES):
                self.cache.prepare(cache, src, rsync_target)
                rsync.append(self.measure(["rsync", "-aHAX", src + "/", rsync_target + "/"], cores=self.s.cores,
                                          sync=False))
                for config, args in configs:
                    engine[config].append(self.run_engine("tree", args, cache, fresh=False, cores=self.s.cores,
                                                          sync=False))
            run = median_run(rsync)
            self.table.add("rerun", cache, "rsync -aHAX", run, check=None if run.rc == 0 else "exit %d" % run.rc,
                           note=note)
            for config, runs in engine.items():
                problem = next((self.engine_failed(r) for r in runs if self.engine_failed(r)), None) or \
                    check_tree(src, self.dst("tree"))
                ratio = statistics.median(o.seconds / e.seconds for o, e in zip(rsync, runs))
                self.table.add("rerun", cache, "engine " + config, median_run(runs), ratios="%.2fx rsync" % ratio,
                               target=">= 4x rsync", met=ratio >= 4, check=problem, note=note)
        self.fresh(rsync_target)

    def row_kill(self):
        """One tree copy ended by SIGKILL at a random moment, then run again: the result passes the checks."""
        if self.engine_missing or "tree" not in self.s.rows:
            return
        src = self.src("tree")
        clean = self.run_engine("tree", [], "warm")
        moment = self.rng.uniform(0.05, max(0.1, clean.seconds))
        killed = self.run_engine("tree", [], "warm", kill_after=moment)
        rerun = self.run_engine("tree", [], "warm", fresh=False)
        problem = self.engine_failed(rerun) or check_tree(src, self.dst("tree"))
        note = "killed at %.2f s" % moment if killed.killed else "ended before the kill at %.2f s" % moment
        self.table.add("tree", "warm", "engine killed, rerun", rerun, check=problem, note=note)

    def row_large(self):
        s = self.s
        src = self.src("large")
        total_mib = s.large_count * s.large_mib
        files = sorted(all_files(src))
        for cache in s.caches:
            comparators = {}
            dd_target = self.dst("cmp-dd-large")
            self.fresh(dd_target)
            os.makedirs(dd_target)
            self.cache.prepare(cache, src)
            dd = Run.combine([self.measure(["dd", "if=" + f, "of=" + os.path.join(dd_target, os.path.basename(f)),
                                            "bs=4M", "iflag=direct", "oflag=direct", "status=none"]) for f in files])
            self.fresh(dd_target)
            comparators["dd"] = dd
            cp_target = self.dst("cmp-cp-large")
            self.fresh(cp_target)
            os.makedirs(cp_target)
            self.cache.prepare(cache, src)
            cp = self.measure(["cp"] + files + [cp_target + "/"])
            comparators["cp"] = cp
            for tool, run in comparators.items():
                self.table.add("large", cache, tool, run, "%.0f MiB/s" % (total_mib / run.seconds),
                               check=None if run.rc == 0 else "exit %d" % run.rc)
            for config, args in self.engine_rows("large", cache):
                run = self.run_engine("large", args, cache)
                problem = self.engine_failed(run) or check_same_files(src, self.dst("large"))
                r_dd = dd.seconds / run.seconds
                r_cp = cp.seconds / run.seconds
                self.table.add("large", cache, "engine " + config, run, "%.0f MiB/s" % (total_mib / run.seconds),
                               "%.2fx dd, %.2fx cp" % (r_dd, r_cp), ">= 0.95x dd and cp", r_dd >= 0.95 and r_cp >= 0.95,
                               problem)

    def row_lowsplash(self):
        """Each measurement changes fresh pieces of the source; the copy not being measured is brought up to date
        outside the timing, so both tools always start from a copy of the source before the change."""
        src = self.src("large")
        rsync_target = self.dst("cmp-cp-large")
        engine_target = self.dst("large")
        if not os.path.isdir(rsync_target):
            subprocess.run(["cp", "-a", src, rsync_target], check=True)
        if not self.engine_missing and not os.path.isdir(engine_target):
            self.run_engine("large", [], "warm")
        for cache in self.s.caches:
            changes = change_pieces(src, self.data, self.rng)
            self.cache.prepare(cache, src, rsync_target)
            rsync = self.measure(["rsync", "--inplace", "--no-whole-file", "-a", src + "/", rsync_target + "/"])
            changed = len(changes) * PIECE
            problem = check_same_files(src, rsync_target) if rsync.rc == 0 else "exit %d" % rsync.rc
            self.table.add("low splash", cache, "rsync --inplace", rsync, ratios="%.2fx changed" %
                           (rsync.written / changed), check=problem, note="%d pieces changed" % len(changes))
            if self.engine_missing:
                self.table.add("low splash", cache, "engine", note="waiting for the engine")
                continue
            apply_changes(src, engine_target, changes)
            for config, args in self.s.engine_configs():
                changes = change_pieces(src, self.data, self.rng)
                changed = len(changes) * PIECE
                run = self.run_engine("large", args + ["--low-splash"], cache, fresh=False)
                apply_changes(src, rsync_target, changes)
                problem = self.engine_failed(run) or check_same_files(src, engine_target)
                ratio = run.written / changed
                self.table.add("low splash", cache, "engine " + config, run, ratios="%.2fx changed, %.2fx rsync time" %
                               (ratio, rsync.seconds / run.seconds), target="written <= 1.1x changed",
                               met=ratio <= 1.1, check=problem, note="%d pieces changed" % len(changes))

    def row_sparse(self):
        src = self.src("sparse")
        for cache in self.s.caches:
            target = self.dst("cmp-cp-sparse")
            self.fresh(target)
            self.cache.prepare(cache, src)
            cp = self.measure(["cp", "-a", "--sparse=auto", src, target])
            problem = check_sparse(src, target) if cp.rc == 0 else "exit %d" % cp.rc
            self.table.add("sparse", cache, "cp -a --sparse=auto", cp, "%.0f MiB/s" % (self.s.sparse_mib / cp.seconds),
                           note="holes kept" if not problem else "", check=problem)
            self.fresh(target)
            for config, args in self.engine_rows("sparse", cache):
                run = self.run_engine("sparse", args, cache)
                problem = self.engine_failed(run) or check_sparse(src, self.dst("sparse"))
                self.table.add("sparse", cache, "engine " + config, run,
                               "%.0f MiB/s" % (self.s.sparse_mib / run.seconds), "%.2fx cp" % (cp.seconds / run.seconds),
                               check=problem, note="holes kept" if not problem else "")

    def row_memory(self):
        """The peak resident size of the first copies of the tree and of an unchanged rerun onto the copy (whose
        listings the first rerun keeps, as every later one reads them): flat, whatever the size of the tree."""
        if self.engine_missing:
            self.table.add("memory", "-", "engine", note="waiting for the engine")
            return
        src = self.src("tree")
        problem = None
        run = None
        if not self.tree_rss:
            # Alone (the million-file run), one default copy is enough: the comparators add an hour and no figure.
            run = self.run_engine("tree", [], "warm", cores=self.s.cores)
            problem = self.engine_failed(run) or check_tree(src, self.dst("tree"))
            self.tree_rss.append(run.rss_kib)
        peak = max(self.tree_rss) / 1024.0
        # The copy made here shows its own time and check; the tree row's copies already showed theirs.
        self.table.add("memory", "warm" if run else "-", "engine first copy, %d files" % self.s.files, run,
                       "%.0f MiB peak" % peak, target="< 64 MiB", met=peak < 64, check=problem)
        # The first rerun writes the listings' index that each later one reads whole: the second is measured.
        reruns = [self.run_engine("tree", [], "warm", fresh=False, cores=self.s.cores) for _ in range(2)]
        rerun = reruns[-1]
        problem = next((self.engine_failed(r) for r in reruns if self.engine_failed(r)), None) or \
            check_tree(src, self.dst("tree"))
        peak = rerun.rss_kib / 1024.0
        self.table.add("memory", "warm", "engine rerun, %d files" % self.s.files, rerun, "%.0f MiB peak" % peak,
                       target="< 64 MiB", met=peak < 64, check=problem)

    def row_scan(self):
        """The catalog scanner over S: (the tree, probe and whatever else the chosen rows made there), live, against
        find listing the same entries with their status; the index must name each entry find names, with its type,
        size and write time."""
        if self.engine_missing:
            self.table.add("scan", "-", "engine", note="waiting for the engine")
            return
        top = self.s.src
        index = os.path.join(self.s.root, "drives", "C", "scan.idx")
        found = os.path.join(self.s.root, "find.txt")
        outcomes = os.path.join(self.s.root, "vss", "async.conf")
        # The stand-in's snapshot of a folder volume is a whole copy of it: the scan reads the live volume (the
        # snapshot set fails at its first step, as the scanner allows), as one made by Windows in an instant would.
        os.makedirs(os.path.dirname(outcomes), exist_ok=True)
        with open(outcomes, "w") as f:
            f.write("GatherWriterMetadata=0x80042302\n")
        try:
            for cache in self.s.caches:
                # Rounds of find and the scanner in turn, as the tree rows take them: the median run of each, the
                # median of the rounds' ratios.
                rounds = self.s.cold_rounds if cache == "cold" else self.s.rounds
                finds, runs, problem = [], [], None
                for _ in range(rounds):
                    self.cache.prepare(cache, top)
                    finds.append(self.measure(["sh", "-c", "find '%s' -mindepth 1 -printf '%%y %%s %%T@ %%P\\n' > '%s'"
                                               % (top, found)], cores=self.s.cores))
                    entries = sum(1 for _ in open(found))
                    self.fresh(index)
                    self.cache.prepare(cache, top)
                    runs.append(self.measure([self.engine, "scanfs", "--volume", "S:", "--out", "C:\\scan.idx"],
                                             cores=self.s.cores))
                    problem = problem or self.engine_failed(runs[-1]) or check_scan(index, found)
                median = ", median of %d" % rounds if rounds > 1 else ""
                find = median_run(finds)
                self.table.add("scan", cache, "find -printf", find, "%.0f entries/s" % (entries / find.seconds),
                               check=None if find.rc == 0 else "exit %d" % find.rc,
                               note="%d entries%s" % (entries, median))
                run = median_run(runs)
                ratio = statistics.median(f.seconds / r.seconds for f, r in zip(finds, runs))
                self.table.add("scan", cache, "engine scanfs", run, "%.0f entries/s" % (entries / run.seconds),
                               "%.2fx find" % ratio, ">= 1x find", ratio >= 1, problem, note="ok" + median)
        finally:
            os.unlink(outcomes)
            for path in (index, found):
                if os.path.exists(path):
                    os.unlink(path)

    def make_device_disks(self):
        """The source disk (an MBR with two partitions and random bytes throughout) and a target of the same size,
        as loop devices when running as root (detached again at the end), else as the image files themselves."""
        size = self.s.device_mib * MIB
        images = [os.path.join(self.s.dir, "device-source.img"), os.path.join(self.s.dir, "device-target.img")]
        with open(images[0], "wb") as f:
            for _ in range(self.s.device_mib):
                f.write(self.data.take(MIB))
        subprocess.run(["sfdisk", "-q", images[0]], input="label: dos\n,%dMiB,7\n,,83\n" % (self.s.device_mib // 2),
                       text=True, check=True, capture_output=True)
        with open(images[1], "wb") as f:
            f.truncate(size)
        self.device_images = images
        self.device_loops = []
        if os.geteuid() == 0 and shutil.which("losetup"):
            for image in images:
                r = subprocess.run(["losetup", "-f", "--show", image], stdout=subprocess.PIPE, text=True)
                if r.returncode != 0:
                    break
                self.device_loops.append(r.stdout.strip())
            if len(self.device_loops) != 2:
                self.detach_device_loops()
        disks = self.device_loops or images
        with open(os.path.join(self.s.root, "disks", "physical-drives.txt"), "w") as f:
            f.write("5=%s\n6=%s\n" % tuple(disks))
        return disks

    def detach_device_loops(self):
        for loop in getattr(self, "device_loops", []):
            subprocess.run(["losetup", "-d", loop])
        self.device_loops = []

    def row_device(self):
        s = self.s
        os.makedirs(os.path.join(s.root, "disks"), exist_ok=True)
        source, target = self.make_device_disks()
        kind = "loop devices" if self.device_loops else "image files"
        try:
            for cache in s.caches:
                self.cache.prepare(cache, *self.device_images)
                dd = self.measure(["dd", "if=" + source, "of=" + target, "bs=4M", "iflag=direct", "oflag=direct",
                                   "conv=notrunc", "status=none"])
                problem = None if dd.rc == 0 else "exit %d" % dd.rc
                self.table.add("device", cache, "dd bs=4M direct", dd, "%.0f MiB/s" % (s.device_mib / dd.seconds),
                               check=problem, note=kind)
                if self.engine_missing:
                    self.table.add("device", cache, "engine", note="waiting for the engine")
                    continue
                for config, args in s.engine_configs():
                    with open(target, "r+b") as f:  # the engine's copy must not find dd's bytes there already
                        f.write(b"\0" * MIB)
                    self.cache.prepare(cache, *self.device_images)
                    run = self.measure([self.engine, "velmor", "--block-device-copy", "--source",
                                        "\\\\.\\PhysicalDrive5", "--target", "\\\\.\\PhysicalDrive6"] + args +
                                       s.engine_args)
                    problem = self.engine_failed(run)
                    if not problem and subprocess.run(["cmp", "-s", source, target]).returncode != 0:
                        problem = "cmp: the target disk differs from the source"
                    ratio = dd.seconds / run.seconds
                    self.table.add("device", cache, "engine " + config, run, "%.0f MiB/s" % (s.device_mib / run.seconds),
                                   "%.2fx dd" % ratio, ">= 0.95x dd", ratio >= 0.95, problem, note=kind)
        finally:
            self.detach_device_loops()
            for image in self.device_images:
                os.unlink(image)

    def run(self):
        rows = {"tree": self.row_tree, "tree2": self.row_tree2, "empty": self.row_empty, "empty2": self.row_empty2,
                "rerun": self.row_rerun, "large": self.row_large, "lowsplash": self.row_lowsplash,
                "sparse": self.row_sparse, "memory": self.row_memory, "scan": self.row_scan,
                "device": self.row_device}
        self.set_up()
        for name in self.s.rows:
            rows[name]()
            if name == "tree":
                self.row_kill()
        if self.cache.method:
            self.notes.append("cold runs: page cache emptied with %s%s" % (
                self.cache.method, ", then the programs' executables and libraries read back (%d files)" %
                len(self.cache.programs) if self.cache.method == "drop_caches" else ""))
        return self.report()

    def report(self):
        s = self.s
        lines = ["copy engine against cp, rsync and dd: %d files in the tree (%d names), %d x %d MiB large, "
                 "%d MiB sparse; %s" % (s.files, self.tree_names, s.large_count, s.large_mib, s.sparse_mib,
                                        time.strftime("%Y-%m-%d %H:%M:%S UTC", time.gmtime())),
                 "", self.table.text(), ""]
        lines += ["note: " + n for n in self.notes]
        lines += ["missed: " + m for m in self.table.misses] or ["missed: none"]
        lines += ["FAILED: " + f for f in self.table.failures]
        text = "\n".join(lines) + "\n"
        print(text)
        os.makedirs(os.path.dirname(os.path.abspath(s.out)), exist_ok=True)
        with open(s.out, "w") as f:
            f.write(text)
        print("saved to %s" % os.path.abspath(s.out))
        if not s.keep:
            shutil.rmtree(s.root, ignore_errors=True)
        return 1 if self.table.failures else 0


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--bin", default="build/release/bin")
    args = parser.parse_args()
    for tool in ("rsync", "setfacl", "cmp", "dd", "du", "sfdisk"):
        if not shutil.which(tool):
            sys.exit("%s is missing: run scripts/install-deps.sh bench" % tool)
    return Bench(Settings(os.path.abspath(args.bin))).run()


if __name__ == "__main__":
    sys.exit(main())
