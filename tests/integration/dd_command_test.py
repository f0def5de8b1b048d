#!/usr/bin/env python3
"""The dd tool through the real program: its arguments and exit codes, its output compared byte for byte with what
GNU dd writes for the same operands (every copy loop, sizes off the block and 4096 grids, skip, seek, append and
notrunc), low-splash onto identical and different outputs, and a copy ended by Ctrl+C."""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

from zurtest import AGENT as BIN

USAGE_FIRST = "Usage: zurozira dd if=<input file> of=<output file> [bs=BLOCKSIZE]\n"


def fresh_root(test):
    """A platform root with the folder C:\\data, removed after the test."""
    test.root = tempfile.mkdtemp(prefix="zur-dd-")
    test.data = os.path.join(test.root, "drives", "C", "data")
    os.makedirs(test.data)
    test.addCleanup(shutil.rmtree, test.root, True)


def env_for(root):
    env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=root)
    env.pop("ZUROZIRA_SERVICE_NAME", None)
    return env


def dd(test, *args):
    return subprocess.run([BIN, "dd"] + list(args), env=env_for(test.root), capture_output=True, text=True,
                          timeout=120)


def host(test, name):
    return os.path.join(test.data, name)


def write(test, name, data):
    with open(host(test, name), "wb") as f:
        f.write(data)
    return "C:\\data\\" + name


def read(test, name):
    with open(host(test, name), "rb") as f:
        return f.read()


def data_of(size, seed):
    """Bytes that differ from block to block, so that a misplaced block shows."""
    block = bytes((i * 131 + seed) & 0xFF for i in range(4099))
    return (block * (size // len(block) + 1))[:size]


class DdArguments(unittest.TestCase):
    setUp = fresh_root

    def test_zero_to_null_copies_count_blocks(self):
        r = dd(self, "if=/dev/zero", "of=/dev/null", "count=10")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("Completed copying 5242880 bytes (5 MB) in ", r.stdout)
        self.assertIn("Reading from /dev/zero, writing to /dev/null, block size 524288 bytes", r.stdout)
        self.assertIn("Using synchronous copy loop", r.stdout)

    def test_each_refusal_gives_its_code(self):
        src = write(self, "in", data_of(10000, 1))
        cases = [
            (["if=/dev/zero", "of=/dev/null", "bs=4k"], 1, "Error: Invalid value specified for bs: 4k\n", True),
            (["if=/dev/zero", "of=/dev/null", "count=1x"], 1, "Error: Invalid value specified for count: 1x\n", True),
            (["of=/dev/null"], 2, "Error: no input file was specified\n", True),
            (["if=/dev/zero"], 3, "Error: no output file was specified\n", True),
            (["if=/dev/zero", "of=/dev/null", "iflag=direct,fast"], 1, "Error: invalid iflag value fast\n", True),
            (["if=/dev/zero", "of=/dev/null", "conv=sync"], 1, "Error: invalid conv value sync\n", True),
            (["--help"], 1, "", True),
            (["if=/dev/zero", "of=C:\\data\\out", "conv=async"], 10,
             "Error: async is not supported when not reading from a file\n", False),
            (["if=/dev/one", "of=C:\\data\\out", "conv=lowsplash"], 11,
             "Error: lowsplash is not supported when not reading from a file\n", False),
            (["if=" + src, "of=/dev/null", "conv=async"], 12,
             "Error: async is not supported when not writing to a file\n", False),
            (["if=" + src, "of=/dev/null", "conv=lowsplash"], 13,
             "Error: lowsplash is not supported when not writing to a file\n", False),
            (["if=C:\\data\\missing", "of=/dev/null"], 4, "Error: failed to open input file C:\\data\\missing: ",
             False),
            (["if=" + src, "of=C:\\nowhere\\out"], 5, "Error: failed to open output file C:\\nowhere\\out: ", False),
            (["if=" + src, "of=\\\\.\\physicaldrive7"], 5,
             "Error: failed to open output file \\\\.\\physicaldrive7: ", False),
            (["if=/dev/zero", "of=/dev/null", "count=99999999999999999999"], 1, "stoull\n", False),
            # A folder is neither a file, a volume nor a drive, on either side.
            (["if=" + src, "of=C:\\data"], 5,
             "Error: failed to open output file C:\\data: Access is denied [ERROR_ACCESS_DENIED]\n", False),
            (["if=" + src, "of=C:\\data\\", "conv=notrunc"], 5,
             "Error: failed to open output file C:\\data\\: Access is denied [ERROR_ACCESS_DENIED]\n", False),
            (["if=" + src, "of=C:\\data", "conv=lowsplash,async"], 5,
             "Error: failed to open output file C:\\data: Access is denied [ERROR_ACCESS_DENIED]\n", False),
            (["if=C:\\data", "of=/dev/null"], 4, "Error: failed to open input file C:\\data: ", False),
        ]
        for args, code, line, usage in cases:
            with self.subTest(args=args):
                r = dd(self, *args)
                self.assertEqual(r.returncode, code, r.stderr)
                self.assertTrue(r.stderr.startswith(line), r.stderr)
                self.assertEqual(USAGE_FIRST in r.stderr, usage, r.stderr)
        self.assertFalse(os.path.exists(os.path.join(self.root, "disks", "7.img")))
        self.assertEqual(sorted(os.listdir(self.data)), ["in"])

    def test_block_size_suffixes(self):
        for text, size in [("4K", 4096), ("4kB", 4000), ("1M", 1048576), ("1MB", 1000000)]:
            with self.subTest(bs=text):
                r = dd(self, "if=/dev/one", "of=C:\\data\\out", "bs=" + text, "count=2")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("block size %d bytes" % size, r.stdout)
                self.assertEqual(read(self, "out"), b"\xff" * (2 * size))

    def test_unknown_operand_is_named(self):
        r = dd(self, "if=/dev/zero", "of=/dev/null", "bogus")
        self.assertEqual(r.returncode, 1)
        self.assertIn("Unrecognized option: bogus", r.stdout)

    def test_physical_drive_output_is_opened_as_it_is(self):
        disks = os.path.join(self.root, "disks")
        os.makedirs(disks)
        image = os.path.join(disks, "3.img")
        with open(image, "wb") as f:
            f.write(b"\x55" * (1 << 20))
        r = dd(self, "if=/dev/zero", "of=\\\\.\\PHYSICALDRIVE3", "bs=4K", "count=2", "seek=1")
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(image, "rb") as f:
            disk = f.read()
        self.assertEqual(len(disk), 1 << 20)  # not truncated, though notrunc was not given
        self.assertEqual(disk[:4096], b"\x55" * 4096)
        self.assertEqual(disk[4096:12288], b"\0" * 8192)
        self.assertEqual(disk[12288:], b"\x55" * ((1 << 20) - 12288))

    def test_snapshot_input_is_read_from_a_copy_that_goes_with_the_run(self):
        src = write(self, "in", data_of(300000, 7))
        for n, args in enumerate((["conv=vss"], ["iflag=vss"])):
            with self.subTest(args=args):
                out = "out%d" % n
                r = dd(self, "if=" + src, "of=C:\\data\\" + out, "bs=64K", *args)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(read(self, out), read(self, "in"))
                self.assertIn("HarddiskVolumeShadowCopy", r.stdout + r.stderr)
                devices = os.path.join(self.root, "devices")
                self.assertEqual(os.listdir(devices) if os.path.isdir(devices) else [], [])

    def test_snapshot_failure_ends_the_run_with_the_failed_call(self):
        src = write(self, "in", b"x" * 100)
        with open(os.path.join(self.root, "faults.txt"), "w") as f:
            f.write("StartSnapshotSet %d\n" % 0x80042316)
        r = dd(self, "if=" + src, "of=C:\\data\\out", "conv=vss")
        self.assertEqual(r.returncode, 11, r.stderr)
        self.assertIn("StartSnapshotSet failed: ", r.stderr)
        self.assertIn("Error: failed to create VSS snapshot for volume containing C:\\data\\in: ", r.stderr)
        self.assertFalse(os.path.exists(host(self, "out")))


def gnu_operands(operands, loop):
    """The operands for this tool with the loop's conversions, and as GNU dd spells them: low-splash never
    truncates, async changes nothing that is written."""
    out = []
    conv = list(loop)
    for word in operands:
        if word.startswith("conv="):
            conv += word[5:].split(",")
        else:
            out.append(word)
    gnu_conv = sorted({"notrunc" if c == "lowsplash" else c for c in conv if c != "async"})
    mine_conv = sorted(set(conv))
    return ((out + ["conv=" + ",".join(mine_conv)] if mine_conv else out),
            (out + ["conv=" + ",".join(gnu_conv)] if gnu_conv else out))


INPUT_SIZE = 1234567  # neither a multiple of the blocks below nor of 4096
# (operands, size of an existing output or None, whether low-splash applies: an output block longer than the
# input's last block is refused there)
GNU_CASES = [
    ([], None, True),
    (["bs=4000"], None, True),
    (["bs=100K", "count=5"], None, True),
    (["skip=3"], None, True),
    (["seek=2"], None, True),
    (["bs=4000", "skip=7", "seek=3"], None, True),
    (["conv=notrunc"], 300001, True),
    (["seek=2", "conv=notrunc"], 300001, True),
    (["oflag=append", "conv=notrunc"], 10001, True),
    (["oflag=append"], 10001, True),
    (["conv=notrunc"], 2000000, False),
    (["seek=1", "skip=2", "conv=notrunc"], 2000000, False),
]


def compare_with_gnu_dd(test, loops):
    source = write(test, "in", data_of(INPUT_SIZE, 3))
    old = data_of(2000000, 11)
    for operands, existing, low_splash in GNU_CASES:
        for loop in loops:
            if "lowsplash" in loop and not low_splash:
                continue
            mine, gnu = gnu_operands(["bs=64K"] + operands, loop)
            with test.subTest(operands=mine):
                for name in ("mine", "gnu"):
                    if os.path.exists(host(test, name)):
                        os.unlink(host(test, name))
                    if existing is not None:
                        write(test, name, old[:existing])
                r = dd(test, "if=" + source, "of=C:\\data\\mine", *mine)
                test.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                subprocess.run(["dd", "if=" + host(test, "in"), "of=" + host(test, "gnu")] + gnu, check=True,
                               capture_output=True)
                c = subprocess.run(["cmp", host(test, "mine"), host(test, "gnu")], capture_output=True, text=True)
                test.assertEqual(c.returncode, 0, c.stdout + c.stderr)


# Two classes, so that each has a time budget of its own.
class DdMatchesGnuDd(unittest.TestCase):
    setUp = fresh_root

    def test_synchronous_and_asynchronous_loops(self):
        compare_with_gnu_dd(self, [[], ["async"]])


class DdLowSplashMatchesGnuDd(unittest.TestCase):
    setUp = fresh_root

    def test_low_splash_loops(self):
        compare_with_gnu_dd(self, [["lowsplash"], ["async", "lowsplash"]])


class DdLowSplash(unittest.TestCase):
    setUp = fresh_root

    def test_writes_only_what_differs(self):
        block = 65536
        data = data_of(10 * block + 123, 5)
        source = write(self, "in", data)
        for loop in (["conv=lowsplash"], ["conv=lowsplash,async"]):
            with self.subTest(loop=loop):
                write(self, "out", data)
                r = dd(self, "if=" + source, "of=C:\\data\\out", "bs=64K", *loop)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Completed copying 0 bytes (0 MB) and skipped %d bytes" % len(data), r.stdout)

                changed = bytearray(data)
                changed[3 * block + 1] ^= 0xFF
                changed[9 * block] ^= 0xFF
                write(self, "out", bytes(changed))
                r = dd(self, "if=" + source, "of=C:\\data\\out", "bs=64K", *loop)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("Completed copying %d bytes (0 MB) and skipped %d bytes" %
                              (2 * block, len(data) - 2 * block), r.stdout)
                self.assertEqual(read(self, "out"), data)


class DdCancel(unittest.TestCase):
    setUp = fresh_root

    def test_interrupt_ends_the_copy_with_its_statistics(self):
        # Without a count the copy runs until it is interrupted; /dev/null keeps it off the disk meanwhile.
        p = subprocess.Popen([BIN, "dd", "if=/dev/zero", "of=/dev/null", "bs=4K"], env=env_for(self.root),
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.addCleanup(p.stderr.close)
        self.addCleanup(p.stdout.close)
        self.addCleanup(lambda: p.poll() is None and p.kill())
        started = threading.Event()
        err = []

        def drain():
            while True:
                chunk = p.stderr.read1(4096)
                if not chunk:
                    return
                err.append(chunk)
                if b"Copied" in b"".join(err):
                    started.set()

        reader = threading.Thread(target=drain, daemon=True)
        reader.start()
        self.assertTrue(started.wait(60), b"".join(err))
        p.send_signal(signal.SIGINT)
        out = p.stdout.read().decode()
        self.assertEqual(p.wait(60), 130, out)
        reader.join(60)
        self.assertIn("Copy canceled", out)
        self.assertRegex(out, r"Completed copying [1-9]\d* bytes \(\d+ MB\) in ")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
