#!/usr/bin/env python3
"""The agent program's command line as a whole program: version and usage, the service's install, start, stop and
remove through the platform's service control manager, the sub-command dispatch, and the diff and vhdx tools."""
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest
import uuid

from zurtest import AGENT as BIN
USAGE = "\nUsage: zurozira [version]\n"


def run(args, root, timeout=60, program=BIN):
    env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=root)
    env.pop("ZUROZIRA_SERVICE_NAME", None)
    return subprocess.run([program] + args, env=env, capture_output=True, text=True, timeout=timeout)


# --- A minimal VHDX writer: header section, region table, metadata and block allocation table. ---

def crc32c(data):
    table = crc32c.table
    crc = 0xFFFFFFFF
    for b in data:
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8)
    return crc ^ 0xFFFFFFFF


def _table():
    t = []
    for i in range(256):
        c = i
        for _ in range(8):
            c = (c >> 1) ^ 0x82F63B78 if c & 1 else c >> 1
        t.append(c)
    return t


crc32c.table = _table()
MiB = 1024 * 1024
BAT_GUID = uuid.UUID("2DC27766-F623-4200-9D64-115E9BFD4A08").bytes_le
METADATA_GUID = uuid.UUID("8B7CA206-4790-4B9A-B8FE-575F050F886E").bytes_le
FILE_PARAMETERS = uuid.UUID("CAA16737-FA36-4D43-B3B6-33F0AA44E76B").bytes_le
DISK_SIZE = uuid.UUID("2FA54224-CD1B-4876-B211-5DBED83BF4B8").bytes_le
SECTOR_SIZE = uuid.UUID("8141BF1D-A96F-4709-BA47-F233A8FAAB5F").bytes_le


def with_checksum(block):
    block = bytearray(block)
    block[4:8] = b"\0\0\0\0"
    block[4:8] = struct.pack("<I", crc32c(bytes(block)))
    return bytes(block)


def write_vhdx(path, virtual_size, block_size, bat_entries):
    """bat_entries: {payload block index: (state, file offset in MiB)}."""
    bat_offset, metadata_offset = 1 * MiB, 2 * MiB
    chunk_ratio = (1 << 23) * 512 // block_size
    with open(path, "wb") as f:
        f.truncate(8 * MiB)
        f.write(b"vhdxfile")
        for n, off in enumerate((64 * 1024, 128 * 1024)):
            header = bytearray(4096)
            header[0:4] = b"head"
            struct.pack_into("<Q", header, 8, n + 1)
            struct.pack_into("<HHIQ", header, 64, 0, 1, MiB, 3 * MiB)
            f.seek(off)
            f.write(with_checksum(header))
        region = bytearray(64 * 1024)
        region[0:4] = b"regi"
        struct.pack_into("<I", region, 8, 2)
        region[16:32] = BAT_GUID
        struct.pack_into("<QII", region, 32, bat_offset, MiB, 1)
        region[48:64] = METADATA_GUID
        struct.pack_into("<QII", region, 64, metadata_offset, MiB, 1)
        for off in (192 * 1024, 256 * 1024):
            f.seek(off)
            f.write(with_checksum(region))
        meta = bytearray(64 * 1024 + 4096)
        meta[0:8] = b"metadata"
        struct.pack_into("<H", meta, 10, 3)
        items = [(FILE_PARAMETERS, struct.pack("<II", block_size, 0)), (DISK_SIZE, struct.pack("<Q", virtual_size)),
                 (SECTOR_SIZE, struct.pack("<I", 512))]
        data_at = 64 * 1024
        for i, (guid, value) in enumerate(items):
            e = 32 + 32 * i
            meta[e:e + 16] = guid
            struct.pack_into("<III", meta, e + 16, data_at, len(value), 0)
            meta[data_at:data_at + len(value)] = value
            data_at += len(value)
        f.seek(metadata_offset)
        f.write(meta)
        for block, (state, mib) in bat_entries.items():
            index = block + block // chunk_ratio
            f.seek(bat_offset + 8 * index)
            f.write(struct.pack("<Q", state | (mib << 20)))


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="command_line_test.")
        self.data = os.path.join(self.root, "drives", "C", "data")
        os.makedirs(self.data)

    def tearDown(self):
        # A service process still running from a failed test is stopped before its root goes.
        status = os.path.join(self.root, "services", "zurozira.status")
        if os.path.exists(status):
            fields = dict(l.split("=", 1) for l in open(status).read().split())
            pid = int(fields.get("processId", "0"))
            if fields.get("state") != "1" and pid > 0:
                try:
                    os.kill(pid, 15)
                except OSError:
                    pass
        shutil.rmtree(self.root, ignore_errors=True)

    def service_fields(self, suffix):
        with open(os.path.join(self.root, "services", "zurozira" + suffix)) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if line.strip() and not line.startswith("#"))

    def test_version_and_usage(self):
        for args in (["-v"], ["--version"], ["-version"], ["version"]):
            r = run(args, self.root)
            self.assertEqual(r.returncode, 0, args)
            self.assertRegex(r.stdout, r"^ZurOzira version \d+\.\d+\.\d+\.\d+\n$", args)
        for args in (["-h"], ["--help"], ["help"]):
            r = run(args, self.root)
            self.assertEqual((r.returncode, r.stderr, r.stdout), (0, USAGE, ""), args)

    def test_output_to_a_closed_pipe_does_not_kill_the_program(self):
        # Windows reports a write to a pipe without a reader as a failed write; the program must not die of it.
        read_end, write_end = os.pipe()
        os.close(read_end)
        try:
            env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=self.root)
            r = subprocess.run([BIN, "-v"], stdout=write_end, stderr=subprocess.DEVNULL, env=env, timeout=60)
        finally:
            os.close(write_end)
        self.assertEqual(r.returncode, 0)

    def test_rejected_command_lines(self):
        cases = [
            (["-h", "-v"], 'No other argument is allowed along with "version" argument.'),
            (["Install"], "Found an unknown non-option argument(Install) we couldn't handle."),
            (["install", "remove"], 'Please specify either "install" or "remove". '),
            (["--bogus"], "Found an unknown option (bogus) we couldn't handle"),
            (["frobnicate"], "Found an unknown non-option argument(frobnicate) we couldn't handle."),
        ]
        for args, message in cases:
            r = run(args, self.root)
            self.assertEqual(r.returncode, 1, args)
            self.assertIn(message, r.stderr, args)
            self.assertTrue(r.stderr.endswith(USAGE), args)

    def test_console_start_without_service_manager(self):
        r = run([], self.root)
        self.assertEqual(r.returncode, 0)
        self.assertIn("Couldn't start service %s, exiting" % BIN, r.stderr)

    def test_service_install_start_stop_remove(self):
        r = run(["install"], self.root)
        self.assertEqual((r.returncode, r.stdout), (0, "Installing the server %s\n" % BIN))
        conf = self.service_fields(".conf")
        self.assertEqual(conf["name"], "ZurOzira")
        self.assertEqual(conf["displayName"], "Talvoro Zor Host Agent")
        self.assertEqual(conf["description"], "Talvoro Data Protection Service")
        self.assertEqual(conf["binaryPath"], '"%s"' % os.path.realpath(BIN))
        self.assertEqual((conf["startType"], conf["errorControl"], conf["serviceType"]), ("2", "0", "16"))
        self.assertEqual((conf["failureActions"], conf["failureResetPeriod"]), ("1/60000", "4294967295"))
        self.assertEqual(os.stat(os.path.join(self.root, "services", "zurozira.conf")).st_mode & 0o777, 0o600)

        # Installing again fails, and refreshes the description and recovery settings.
        with open(os.path.join(self.root, "services", "zurozira.conf")) as f:
            text = f.read()
        with open(os.path.join(self.root, "services", "zurozira.conf"), "w") as f:
            f.write(text.replace("failureActions=1/60000", "failureActions=").replace(
                "description=Talvoro Data Protection Service", "description=old"))
        r = run(["install"], self.root)
        self.assertEqual((r.returncode, r.stdout), (255, "Installing the server %s\n" % BIN))
        conf = self.service_fields(".conf")
        self.assertEqual((conf["failureActions"], conf["description"]), ("1/60000", "Talvoro Data Protection Service"))

        r = run(["start"], self.root)
        self.assertEqual((r.returncode, r.stdout), (0, "Starting %s as a daemon\n" % BIN))
        status = self.service_fields(".status")
        self.assertIn(status["state"], ("1", "4"))  # running, or stopped after its start-up
        if status["state"] == "4":
            # The agent runs: stop it through the manager.
            r = run(["stop"], self.root)
            self.assertEqual((r.returncode, r.stdout), (0, "Stopping daemon %s\n" % BIN))
            status = self.service_fields(".status")
            self.assertEqual(status["state"], "1")
        else:
            # The service process ran and ended its start-up with a failure the manager can see.
            self.assertNotEqual(status["win32ExitCode"], "0")
            self.assertNotEqual(status["processId"], "0")
            r = run(["stop"], self.root)
            self.assertEqual((r.returncode, r.stdout), (255, "Stopping daemon %s\n" % BIN))

        r = run(["remove"], self.root)
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertFalse(os.path.exists(os.path.join(self.root, "services", "zurozira.conf")))
        self.assertEqual(run(["remove"], self.root).returncode, 255)
        self.assertEqual(run(["start"], self.root).returncode, 255)
        r = run(["stop"], self.root)
        self.assertEqual((r.returncode, r.stdout), (255, "Stopping daemon %s\n" % BIN))

    def test_decode_names_the_word_as_program(self):
        r = run(["decode", "install"], self.root)
        self.assertEqual((r.returncode, r.stdout), (0, "Installing the server decode\n"))

    def test_scanfs_says_what_is_missing(self):
        r = run(["scanfs"], self.root)
        self.assertEqual(r.returncode, 1)
        self.assertTrue(r.stderr.startswith("No volumes or disks were specified\nUsage: scanfs "), r.stderr)

    def test_dd_is_dispatched_without_regard_to_case(self):
        for word in ("dd", "DD"):
            r = run([word], self.root)
            self.assertEqual(r.returncode, 2, word)
            self.assertTrue(r.stderr.startswith("Error: no input file was specified\nUsage: zurozira dd "), r.stderr)

    def test_fetchlunid(self):
        r = run(["fetchlunid"], self.root)
        self.assertEqual((r.returncode, r.stdout), (1, "Usage: fetchlunid <device_name>\n"))
        self.assertIn("Device name is missing.", r.stderr)
        r = run(["fetchlunid", "a", "b"], self.root)
        self.assertEqual((r.returncode, r.stdout), (1, "Usage: fetchlunid <device_name>\n"))
        self.assertIn("Incorrect usage.", r.stderr)
        # This platform reads no LUN identifier by device name: the query succeeds and prints nothing.
        r = run(["FetchLunId", "\\\\.\\PhysicalDrive1"], self.root)
        self.assertEqual((r.returncode, r.stdout), (0, ""))

    def test_upgrade_checks_its_arguments(self):
        os.makedirs(os.path.join(self.root, "drives", "C", "cfg"))
        open(os.path.join(self.data, "installer.msi"), "w").close()
        self.assertEqual(run(["upgrade", "a", "b"], self.root).returncode, 1)
        r = run(["upgrade", "C:\\data", "C:\\cfg", "C:\\data\\installer.msi"], self.root)
        # The upgrader copy is element 0, the program itself; it is not a Windows path under the root.
        self.assertEqual(r.returncode, 2)
        with open(os.path.join(self.data, "upgrade.log")) as f:
            log = f.read()
        self.assertIn("Upgrade started:", log)
        self.assertIn("Upgrader binary file '%s' does not exist" % BIN, log)

    def test_diff(self):
        size = 10 * MiB
        base = bytes(i * 7 & 0xFF for i in range(256)) * (size // 256)
        changed = bytearray(base)
        for at in (5000, 9000, 20000):
            changed[at] ^= 0x5A
        for name, data in (("a.bin", base), ("b.bin", changed), ("c.bin", base)):
            with open(os.path.join(self.data, name), "wb") as f:
                f.write(data)
        r = run(["diff", "C:\\data\\a.bin", "C:\\data\\b.bin"], self.root)
        self.assertEqual((r.returncode, r.stdout), (0, "4096 8192\n16384 4096\n"))
        r = run(["diff", "C:\\data\\a.bin", "C:\\data\\c.bin"], self.root)
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        r = run(["diff", "C:\\data\\a.bin", "C:\\data\\b.bin", "0", "8192"], self.root)
        self.assertEqual((r.returncode, r.stdout), (0, ""))
        self.assertIn("%12x: %02x    %02x\n" % (5000, base[5000], changed[5000]), r.stderr)
        self.assertNotIn("4e20:", r.stderr)
        r = run(["diff", "C:\\data\\a.bin", "C:\\data\\missing.bin"], self.root)
        self.assertEqual(r.returncode, 1)
        self.assertIn("Failed to open C:\\data\\missing.bin: ", r.stderr)
        r = run(["diff", "C:\\data\\a.bin"], self.root)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr, "diff <file1> <file2> [offset [length]]\n")

    def test_vhdx_offsets(self):
        path = os.path.join(self.data, "disk.vhdx")
        # 8 MiB disk of 2 MiB blocks: block 0 fully present at 4 MiB, block 1 zero, block 2 partially present at 6 MiB.
        write_vhdx(path, 8 * MiB, 2 * MiB, {0: (6, 4), 1: (2, 0), 2: (7, 6)})
        r = run(["vhdx", "v2p", "C:\\data\\disk.vhdx", str(100)], self.root)
        self.assertEqual(r.returncode, 0)
        self.assertEqual(r.stderr, "block state: FullyPresent\nphysical offset: %d\nblock size: %d\n"
                         "start of block containing virtual offset: 0\nblock start physical offset: %d\n"
                         % (4 * MiB + 100, 2 * MiB, 4 * MiB))
        r = run(["VHD", "V2P", "C:\\data\\disk.vhdx", str(4 * MiB + 5)], self.root)
        self.assertIn("block state: PartiallyPresent\nphysical offset: %d\n" % (6 * MiB + 5), r.stderr)
        r = run(["vhdx", "v2p", "C:\\data\\disk.vhdx", str(3 * MiB)], self.root)
        self.assertIn("block state: Zero\n", r.stderr)
        r = run(["vhdx", "v2p", "C:\\data\\disk.vhdx", str(8 * MiB)], self.root)
        self.assertEqual((r.returncode, r.stderr),
                         (0, "getVirtualOffsetInfo(C:\\data\\disk.vhdx, %d) failed: BlockNotPresent\n" % (8 * MiB)))
        r = run(["vhdx", "p2v", "C:\\data\\disk.vhdx", str(6 * MiB + 1000)], self.root)
        self.assertEqual((r.returncode, r.stderr), (0, "Physical offset 6,292,456 -> virtual offset 4,195,304\n"))
        r = run(["vhdx", "p2v", "C:\\data\\disk.vhdx", str(1000)], self.root)
        self.assertEqual(r.stderr, "findVirtualOffset(C:\\data\\disk.vhdx, 1000) failed: Block is not present\n")
        with open(os.path.join(self.data, "plain.bin"), "wb") as f:
            f.write(b"\0" * 4096)
        # A file that is no VHDX is refused with the signature it holds and the one it lacks.
        refused = ("Vhdx::open: File C:\\data\\plain.bin does not appear to be a VHDX file: "
                   "signature is 0000000000000000 but must be 7668647866696c65\n")
        r = run(["vhdx", "v2p", "C:\\data\\plain.bin", "0"], self.root)
        self.assertEqual((r.returncode, r.stderr),
                         (0, refused + "getVirtualOffsetInfo(C:\\data\\plain.bin, 0) failed: Error\n"))
        r = run(["vhdx", "p2v", "C:\\data\\plain.bin", "0"], self.root)
        self.assertEqual(r.stderr, refused + "findVirtualOffset(C:\\data\\plain.bin, 0) failed: Generic failure\n")
        for args in (["vhdx", "x2y", "C:\\data\\disk.vhdx", "0"], ["vhdx", "v2p", "C:\\data\\disk.vhdx"]):
            r = run(args, self.root)
            self.assertEqual((r.returncode, r.stderr), (1, "vhdx <v2p|p2v> <file> <offset>\n"), args)


if __name__ == "__main__":
    if not os.path.isfile(BIN):
        sys.exit("ZurOzira not found; set ZUR_BIN_DIR")
    unittest.main()
