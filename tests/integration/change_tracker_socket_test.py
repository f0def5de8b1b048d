#!/usr/bin/env python3
"""The copy engine's incremental copy of a tracked file, its change bitmap fetched from the activity monitor's
stand-in over the local socket: the blocks the bitmap marks are what is copied, and the target ends equal to the
source. The bitmaps that other cluster nodes recorded for the file, left in the job's bitmap folder, are merged in;
a node that gave none makes the copy a full one."""
import os
import random
import socket
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time
import unittest
import uuid

from zurtest import AGENT, BIN_DIR, SEED, stop_ebrservice

MONITOR = os.path.join(BIN_DIR, "zur-activity-monitor")
EBRSERVICE = os.path.join(BIN_DIR, "ebrservice")
MINIFILTER = os.path.join(BIN_DIR, "zur-minifilter")
GRAIN = 65536
BLOCKS = 16
LAST_BACKUP = 1700000000
VOLUME = "5a1c0c5e-0000-4000-8000-00000000000c"


def file_time(seconds):
    return (seconds + 11644473600) * 10000000


def bitmap_file(bitmap_id, created, file_id, marked, volume=None):
    bits = bytearray((BLOCKS + 7) // 8)
    for block in marked:
        bits[block // 8] |= 1 << (block % 8)
    header = bytearray(512)
    header[0:4] = b"EBRb"
    struct.pack_into("<HH", header, 4, 512, 22)
    if volume:
        header[8:24] = uuid.UUID(volume).bytes_le
    struct.pack_into("<Q", header, 24, file_id)
    struct.pack_into("<I", header, 56, GRAIN)
    struct.pack_into("<I", header, 64, len(bits))
    struct.pack_into("<QQQ", header, 72, BLOCKS * GRAIN, bitmap_id, created)
    return bytes(header) + bytes(bits)


class ChangeTrackerSocket(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="zur-change-tracker-")
        self.addCleanup(shutil.rmtree, self.root, True)
        subprocess.run([SEED, self.root], check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(self.root, "volumes.xml"), "w") as f:
            f.write('<volumes><volume guid="{5a1c0c5e-0000-4000-8000-00000000000c}" letter="C" folder="drives/C"/>'
                    '</volumes>\n')
        data = os.path.join(self.root, "drives", "C", "data")
        self.src = os.path.join(data, "src")
        self.stage = os.path.join(data, "stage")
        os.makedirs(self.src)
        os.makedirs(self.stage)
        self.env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=self.root)
        self.env.pop("ZUROZIRA_SERVICE_NAME", None)

    def start_monitor(self):
        monitor = subprocess.Popen([MONITOR], env=self.env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

        def stop():
            monitor.send_signal(signal.SIGTERM)
            try:
                monitor.wait(timeout=30)
            except subprocess.TimeoutExpired:
                monitor.kill()
                monitor.wait()
            monitor.stdout.close()
            monitor.stderr.close()

        self.addCleanup(stop)
        self.assertEqual(monitor.stdout.readline(), "listening\n", monitor.stderr.read() if monitor.poll() else "")
        return monitor

    def prepare(self, marked):
        """The source with the marked blocks rewritten since the last backup, the target as that backup left it, and
        the source's bitmaps in the activity monitor's folder (the older one marking those blocks); the marked blocks
        and the source's file id."""
        rnd = random.Random(129)
        before = bytes(rnd.getrandbits(8) for _ in range(BLOCKS * GRAIN))
        source = bytearray(before)
        for block in marked:
            source[block * GRAIN:(block + 1) * GRAIN] = bytes(rnd.getrandbits(8) for _ in range(GRAIN))
        with open(os.path.join(self.src, "disk.vhdx"), "wb") as f:
            f.write(bytes(source))
        with open(os.path.join(self.stage, "disk.vhdx"), "wb") as f:
            f.write(before)
        return os.stat(os.path.join(self.src, "disk.vhdx")).st_ino

    def track(self, file_id, marked):
        folder = os.path.join(self.root, "activity_monitor")
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "old.bitmap"), "wb") as f:
            f.write(bitmap_file(7, file_time(LAST_BACKUP - 100), file_id, marked, VOLUME))
        with open(os.path.join(folder, "new.bitmap"), "wb") as f:
            f.write(bitmap_file(8, file_time(LAST_BACKUP + 100), file_id, [], VOLUME))
        with open(os.path.join(folder, "tracked.txt"), "w") as f:
            f.write("C:\\data\\src\\disk.vhdx\told.bitmap\tnew.bitmap\n")
        self.start_monitor()
        return folder

    def velmor(self, *extra):
        r = subprocess.run([AGENT, "velmor", "--source", "C:\\data\\src", "--target", "C:\\data\\stage",
                            "--last-backup-date", str(LAST_BACKUP)] + list(extra),
                           env=self.env, capture_output=True, text=True, timeout=240)
        if r.returncode == 46 and "is not available in this build" in r.stdout:
            self.skipTest("the file-system walk is not part of this build yet")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cmp = subprocess.run(["cmp", os.path.join(self.src, "disk.vhdx"), os.path.join(self.stage, "disk.vhdx")],
                             capture_output=True, text=True)
        self.assertEqual(cmp.returncode, 0, cmp.stdout + cmp.stderr)
        return r.stdout

    def test_the_incremental_copy_takes_exactly_the_marked_blocks(self):
        marked = {1, 5, 15}
        file_id = self.prepare(marked)
        folder = self.track(file_id, marked)
        self.assertEqual(os.stat(folder).st_mode & 0o777, 0o700)

        out = self.velmor()
        self.assertIn("Performing incremental copy for disk.vhdx", out)
        self.assertIn("BitmapId 0x0000000000000007", out)
        self.assertIn("; 3 bits set (", out)
        # Three blocks of sixteen were copied, and the target is the source again, byte for byte.
        self.assertIn("Copied 1 files (196608 bytes)", out)
        self.assertIn("Data Change: 18.75%", out)
        self.assertRegex(out, r"Target write times: \d+ ms total, 3 writes,")

    def other_node_bitmap(self, node, file_id, content):
        """A file of the job's bitmap folder as the backup leaves it for another node: that node's whole bitmap,
        or nothing when the node gave none."""
        bitmaps = os.path.join(self.root, "drives", "C", "data", "bitmaps")
        os.makedirs(bitmaps, exist_ok=True)
        with open(os.path.join(bitmaps, "%s.%s.%x.bitmap" % (node, VOLUME, file_id)), "wb") as f:
            f.write(content)

    def test_another_nodes_changes_are_copied_too(self):
        # Blocks 1, 5 and 15 were written on this node, 3 and 9 on another one.
        file_id = self.prepare({1, 3, 5, 9, 15})
        self.track(file_id, {1, 5, 15})
        self.other_node_bitmap("node2.corp.example", file_id, bitmap_file(31, file_time(LAST_BACKUP - 50), file_id,
                                                                          {3, 9}, "99999999-0000-0000-0000-000000000009"))
        out = self.velmor("--bitmap-dir", "C:\\data\\bitmaps")
        self.assertIn("Performing incremental copy for disk.vhdx", out)
        self.assertIn("; 5 bits set (", out)
        self.assertIn("Copied 1 files (327680 bytes)", out)

    def test_a_node_that_gave_no_bitmap_makes_the_copy_full(self):
        file_id = self.prepare({1, 3, 5, 9, 15})
        self.track(file_id, {1, 5, 15})
        self.other_node_bitmap("node2", file_id, b"")
        out = self.velmor("--bitmap-dir", "C:\\data\\bitmaps")
        self.assertIn("A bitmap from node node2 for VolumeGuid %s, FileId 0x%016x could not be retrieved" % (
            VOLUME, file_id), out)
        self.assertNotIn("Performing incremental copy for disk.vhdx", out)

    def start_ebrservice(self):
        """ebrservice in a console, with the driver (the seeded root's minifilter stand-in, started as its service);
        stopped again with Ctrl-C, and the driver's service after it."""
        service = subprocess.Popen([EBRSERVICE, "-debug"], env=self.env, stdout=subprocess.PIPE,
                                   stderr=subprocess.STDOUT, text=True)

        def stop():
            stop_ebrservice(service, self.root)
            service.stdout.close()

        self.addCleanup(stop)
        path = os.path.join(self.root, "activity_monitor", "rpc.sock")
        deadline = time.monotonic() + 60
        while True:
            self.assertIsNone(service.poll(), service.stdout.read() if service.poll() is not None else "")
            try:
                connection = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                connection.connect(path)
                return connection
            except OSError:
                connection.close()
                self.assertLess(time.monotonic(), deadline, "ebrservice does not listen")
                time.sleep(0.05)

    @staticmethod
    def read_frame(connection):
        def exactly(count):
            data = b""
            while len(data) < count:
                more = connection.recv(count - len(data))
                if not more:
                    raise EOFError("the service hung up")
                data += more
            return data
        length, kind, procedure = struct.unpack("<IHH", exactly(8))
        return kind, procedure, exactly(length)

    def start_tracking(self, connection, path, block_size):
        """StartTracking over the interface's socket: its status and BitmapId."""
        name = path.encode("utf-16-le")
        body = struct.pack("<I", len(name) // 2) + name + struct.pack("<I", block_size)
        connection.sendall(struct.pack("<IHH", len(body), 2, 4) + body)
        kind, procedure, body = self.read_frame(connection)
        self.assertEqual((kind, procedure, len(body)), (3, 4, 4 + 56))
        return struct.unpack_from("<I", body, 0)[0], struct.unpack_from("<Q", body, 4 + 24)[0]

    def test_ebrservice_bitmaps_make_the_incremental_copy_take_exactly_the_written_blocks(self):
        marked = {2, 7, 8, 15}
        # The target is the source as it was when tracking began; the bitmap is then the last backup's.
        rnd = random.Random(189)
        before = bytes(rnd.getrandbits(8) for _ in range(BLOCKS * GRAIN))
        source = os.path.join(self.src, "disk.vhdx")
        for path in (source, os.path.join(self.stage, "disk.vhdx")):
            with open(path, "wb") as f:
                f.write(before)
        # Tracking began at the backup before; the last backup started the file's next bitmap, the one the next
        # backup starts from. The copy takes what the older bitmap marks.
        connection = self.start_ebrservice()
        with connection:
            kind, _, body = self.read_frame(connection)
            self.assertEqual((kind, body), (1, struct.pack("<I", 0)))
            status, bitmap_id = self.start_tracking(connection, "C:\\data\\src\\disk.vhdx", GRAIN)
            self.assertEqual(status, 0)
            last_backup = int(time.time()) + 1
            while time.time() < last_backup + 1:
                time.sleep(0.1)
            status, _ = self.start_tracking(connection, "C:\\data\\src\\disk.vhdx", GRAIN)
            self.assertEqual(status, 0)
        # Writes replayed through the driver: a whole block, a run across two blocks, and a last short one.
        writes = [(2 * GRAIN, GRAIN), (8 * GRAIN - 10, 20), (15 * GRAIN + 100, 7)]
        for offset, length in writes:
            data = bytes(rnd.getrandbits(8) for _ in range(length))
            r = subprocess.run([MINIFILTER, "write", "C:\\data\\src\\disk.vhdx", str(offset), str(length)],
                               input=data, env=self.env, capture_output=True)
            self.assertEqual(r.returncode, 0, r.stderr)

        r = subprocess.run([AGENT, "velmor", "--source", "C:\\data\\src", "--target", "C:\\data\\stage",
                            "--last-backup-date", str(last_backup)],
                           env=self.env, capture_output=True, text=True, timeout=240)
        if r.returncode == 46 and "is not available in this build" in r.stdout:
            self.skipTest("the file-system walk is not part of this build yet")
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        cmp = subprocess.run(["cmp", source, os.path.join(self.stage, "disk.vhdx")], capture_output=True, text=True)
        self.assertEqual(cmp.returncode, 0, cmp.stdout + cmp.stderr)
        out = r.stdout
        self.assertIn("Performing incremental copy for disk.vhdx", out)
        self.assertIn("BitmapId 0x%016x" % bitmap_id, out)
        self.assertIn("; %d bits set (" % len(marked), out)
        self.assertIn("Copied 1 files (%d bytes)" % (len(marked) * GRAIN), out)

if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
