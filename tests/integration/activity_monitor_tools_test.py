#!/usr/bin/env python3
"""The activity monitor's console tools: client's command dispatch without a service, grelmo on bitmap files made
here, and change tracking end to end: ebrservice with the minifilter stand-in, driven by client, its bitmaps copied
out with client and read back with grelmo, compared byte for byte with the service's own files."""
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import sys
import unittest
import uuid
from xml.etree import ElementTree

from zurtest import (SEED, fill_up, process_ended, program, small_file_system, stop_ebrservice, temporary_folder,
                     wait_until)

VOLUME = "5a1c0c5e-0000-4000-8000-00000000000c"
EPOCH_DIFFERENCE = 11644473600


def file_time(seconds, milliseconds=0):
    return (seconds + EPOCH_DIFFERENCE) * 10000000 + milliseconds * 10000


def seeded_root(prefix):
    """A platform root as the seeding tool makes it (its C: a volume of the host), and the environment that names
    it."""
    root = temporary_folder(prefix)
    subprocess.run([SEED, root], check=True, stdout=subprocess.DEVNULL)
    env = dict(os.environ, ZUROZIRA_PLATFORM_ROOT=root)
    env.pop("ZUROZIRA_SERVICE_NAME", None)
    return root, env


def volume_of_c(root):
    """The GUID (lower case, no braces) that the root's volumes.xml gives drive C."""
    volumes = ElementTree.parse(os.path.join(root, "volumes.xml")).getroot()
    guids = [v.get("guid") for v in volumes.iter("volume") if (v.get("letter") or "").upper() == "C"]
    if len(guids) != 1 or not re.fullmatch(r"\{[0-9a-fA-F-]{36}\}", guids[0] or ""):
        raise AssertionError("volumes.xml does not give drive C one volume GUID: %s" % guids)
    return guids[0][1:-1].lower()


def run_tool(name, args, env, cwd=None):
    """A tool's exit code (its low byte, as the process ends with it) and its standard output."""
    r = subprocess.run([program(name)] + list(args), env=env, cwd=cwd, capture_output=True, timeout=120)
    return r.returncode, r.stdout.decode("utf-8")


class ClientDispatch(unittest.TestCase):
    """The command words, counts and help, with no service listening on the root."""

    def setUp(self):
        self.root, self.env = seeded_root("zur-client-dispatch-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_command_words_counts_and_help(self):
        unavailable = "RpcBindingFromStringBinding failed 1722 (0x6ba)\n"
        summary = "available commands are:\n" + "".join("\t%s - " % name + "%s\n" % text for name, text in [
            ("copy", "copies the specified bitmap to a local destination (must be a fully qualified path name)"),
            ("deletebitmap", "deletes the specified bitmap"),
            ("getfid", "retrieves the volume GUID and file ID for the specified file (must be a fully qualified "
                       "path name)"),
            ("help", "this provides a summary, or detailed syntax listings of commands"),
            ("listbitmaps", "this lists bitmaps for the given volume/file combination"),
            ("listfiles", "this lists tracked files, for the given volume if provided a volume guid"),
            ("ping", "checks to see if service is running"),
            ("sync", "synchronizes the kernel driver message queue"),
            ("track", "checks, enables, or disables tracking on the specific file (filename must be a fully "
                      "qualified path name)"),
            ("info", "dumps driver info into the log")])
        cases = [
            ([], "%s: usage <command> [parameters]\n" % program("client"), 255),
            # A usage error or a word that selects no command is a failure (87, ERROR_INVALID_PARAMETER).
            (["ping", "x"], "Command Usage Error\nping <no arguments>\n", 87),
            (["listfiles", "a", "b"], "Command Usage Error\nlistfiles [<volume guid>]\n", 87),
            (["copy", "1"], "Command Usage Error\ncopy <bitmapid> <filename>\n", 87),
            (["help", "listb"], "", 0),
            (["help", "listbitmaps"], "listbitmaps <volume guid> <file id>", 0),
            (["HELP", "Ping"], "ping <no arguments>", 0),
            (["help"], summary, 0),
            # A word that selects no command: help with the whole line prints nothing for one word, the summary
            # for more.
            (["bogus"], "Invalid Arguments\n", 87),
            (["bogus", "x"], "Invalid Arguments\n" + summary, 87),
            (["trakc", "start"], "Invalid Arguments\n" + summary, 87),
            # The command name begins the word, in any case: both words select listfiles.
            (["LISTFILES", "not-a-guid"], "not-a-guid is not a valid volume GUID\n", 1705 & 255),
            (["listfilesx", "not-a-guid"], "not-a-guid is not a valid volume GUID\n", 1705 & 255),
            # Words are UTF-8 both ways.
            (["listfiles", "gr\u00fc\u00dfe"], "gr\u00fc\u00dfe is not a valid volume GUID\n", 1705 & 255),
            (["listfiles"], unavailable + "Cannot connect\n", 1722 & 255),
            (["ping"], unavailable + "Cannot connect\n", 1722 & 255),
            (["sync"], unavailable + "Cannot connect\n", 1722 & 255),
            (["copy", "1", "b.bin"], unavailable + "Cannot connect\n", 1722 & 255),
            (["track", "query", "C:\\x"], unavailable + "connect failed 1722\n", 1722 & 255),
        ]
        for args, expected, code in cases:
            with self.subTest(args=args):
                self.assertEqual(run_tool("client", args, self.env, cwd=self.root), (code, expected))
        # Nothing was created by the copy that could not connect.
        self.assertFalse(os.path.exists(os.path.join(self.root, "b.bin")))


    def test_a_service_of_another_user_is_refused(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to listen as another user")
        # Whoever listens on the service's socket as another user is not taken for the service: the client stops
        # at the authentication, before it sends any call.
        folder = os.path.join(self.root, "activity_monitor")
        os.makedirs(folder, exist_ok=True)
        os.chown(folder, 65534, 65534)
        os.chmod(self.root, 0o711)
        listening, tell = os.pipe()
        pid = os.fork()
        if pid == 0:
            try:
                os.close(listening)
                os.setgid(65534)
                os.setuid(65534)
                server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
                server.bind(os.path.join(folder, "rpc.sock"))
                server.listen(4)
                os.write(tell, b"l")
                while True:
                    connection, _ = server.accept()
                    try:
                        connection.sendall(struct.pack("<IHHI", 4, 1, 0, 0))
                        if connection.recv(100):
                            os.write(tell, b"c")
                    except OSError:
                        pass  # the client hung up without reading the verdict
                    connection.close()
            finally:
                os._exit(0)
        os.close(tell)
        self.addCleanup(os.close, listening)
        self.addCleanup(os.waitpid, pid, 0)
        self.addCleanup(os.kill, pid, signal.SIGKILL)
        self.assertEqual(os.read(listening, 1), b"l")
        self.assertEqual(run_tool("client", ["ping"], self.env),
                         (5, "RpcBindingSetAuthInfo failed 5 (0x5)\nCannot connect\n"))
        self.assertEqual(run_tool("client", ["track", "start", "C:\\x"], self.env),
                         (5, "RpcBindingSetAuthInfo failed 5 (0x5)\nconnect failed 5\n"))
        # No call reached it.
        os.kill(pid, signal.SIGKILL)
        self.assertEqual(os.read(listening, 16), b"")

def bitmap_image(bits, block_size=65536, version=22, bitmap_size=None, bitmap_id=0x1234, creation=0, **fields):
    """A change bitmap file: the 512-byte header (the named fields set) and the bit bytes."""
    header = bytearray(512)
    header[0:4] = b"EBRb"
    struct.pack_into("<HH", header, 4, 512, version)
    header[8:24] = uuid.UUID(VOLUME).bytes_le
    struct.pack_into("<QQQQ", header, 24, fields.get("file_id", 0xa72662), fields.get("opened", 0),
                     fields.get("closed", 0), fields.get("updated", 0))
    struct.pack_into("<IBBBB", header, 56, block_size, fields.get("closed_clean", 1), fields.get("deleted", 0),
                     fields.get("size_changed", 0), fields.get("untracked", 0))
    struct.pack_into("<I", header, 64, len(bits) if bitmap_size is None else bitmap_size)
    struct.pack_into("<QQQ", header, 72, fields.get("tracked_size", len(bits) * 8 * block_size), bitmap_id, creation)
    return bytes(header) + bytes(bits)


class GrelmoPrint(unittest.TestCase):
    def setUp(self):
        self.folder = temporary_folder("zur-grelmo-")
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.env = dict(os.environ, TZ="UTC")
        self.env.pop("ZUROZIRA_PLATFORM_ROOT", None)

    def grelmo(self, content, env=None):
        with open(os.path.join(self.folder, "b.bin"), "wb") as f:
            f.write(content)
        # The tools take Windows paths: a relative one lies in the working folder.
        code, out = run_tool("grelmo", ["b.bin"], env or self.env, cwd=self.folder)
        # The file is only read.
        with open(os.path.join(self.folder, "b.bin"), "rb") as f:
            self.assertEqual(f.read(), content)
        return "b.bin", code, out

    def test_the_whole_print_of_a_bitmap_with_one_run_of_modified_blocks(self):
        opened = file_time(1767323045, 678)  # 2026-01-02 03:04:05.678 UTC
        content = bitmap_image([6, 0], bitmap_id=0xa727a6, creation=file_time(1767323000), opened=opened,
                               closed=0, updated=opened + 10000, closed_clean=0, untracked=1)
        _, code, out = self.grelmo(content)
        self.assertEqual(code, 0)
        self.assertEqual(out, (
            "Bitmap Information:\n"
            "\t        BitmapSize: 0x2\n"
            "\t         BlockSize: 0x10000\n"
            "\t       ClosedClean: no\n"
            "\t       Volume GUID: %s\n"
            "\t           File Id: 0x0000000000a72662\n"
            "\t       Header Size: 0x200\n"
            "\t  Last Time Closed: 1601-01-01 00:00:00.000 (0x0000000000000000)\n"
            "\t  Last Time Opened: 2026-01-02 03:04:05.678 (0x%016x)\n"
            "\t Last Time Updated: 2026-01-02 03:04:05.679 (0x%016x)\n"
            "\t   FileSizeChanged: no\n"
            "\t   TrackedFileSize: 0x0000000000100000\n"
            "\t  UntrackedChanges: yes\n"
            "\t     BitmapDeleted: no\n"
            "\t          BitmapId: 0x0000000000a727a6\n"
            "\t     Creation Time: 2026-01-02 03:03:20.000 (0x%016x)\n"
            "dump coalesced bitmap information:\n"
            "[0x0000000000000000 - 0x000000000000ffff] is unchanged\n"
            "[0x0000000000010000 - 0x000000000002ffff] is modified\n"
            "[0x0000000000030000 - 0x00000000000fffff] is unchanged\n"
            "bitmap dump complete\n") % (VOLUME, opened, opened + 10000, file_time(1767323000)))

    def test_times_are_shown_in_the_local_zone(self):
        opened = file_time(1767323045, 678)
        _, _, out = self.grelmo(bitmap_image([0], opened=opened), dict(self.env, TZ="XST-2"))
        self.assertIn("\t  Last Time Opened: 2026-01-02 05:04:05.678 (0x%016x)\n" % opened, out)

    def test_runs_and_what_is_left_out(self):
        cases = [
            # No bit set: the header, then this line without a line end.
            ("clear", bitmap_image([0, 0, 0]), lambda out: out.endswith("\t          BitmapId: 0x0000000000001234\n"
                                                                       "no modifications recorded")),
            # A run reaching the last bit, and one of a single bit at the first.
            ("edges", bitmap_image([0x01, 0x80], block_size=4096), lambda out: out.endswith(
                "[0x0000000000000000 - 0x0000000000000fff] is modified\n"
                "[0x0000000000001000 - 0x000000000000efff] is unchanged\n"
                "[0x000000000000f000 - 0x000000000000ffff] is modified\n"
                "bitmap dump complete\n")),
            ("size changed", bitmap_image([0xff], size_changed=1), lambda out: out.endswith(
                "caution: file size changed during life of bitmap\n"
                "dump coalesced bitmap information:\n"
                "[0x0000000000000000 - 0x000000000007ffff] is modified\n"
                "bitmap dump complete\n")),
            # A file of version 21 has neither a BitmapId nor a creation time.
            ("version 21", bitmap_image([1], version=21, bitmap_id=0, creation=0),
             lambda out: "BitmapId" not in out and "Creation Time" not in out and "BitmapDeleted: no\n" in out),
            ("empty", bitmap_image([]), lambda out: out.endswith(
                "\t     BitmapDeleted: no\n\t          BitmapId: 0x0000000000001234\n"
                "zero length bitmap, no data to display\n")),
            # Another kind of file, long enough for its own size, is printed as a bitmap.
            ("not a bitmap", b"\xff" * 64 + struct.pack("<I", 4) + b"\xff" * 444 + b"\x00" * 4,
             lambda out: out.startswith("Bitmap Information:\n\t        BitmapSize: 0x4\n")
             and out.endswith("no modifications recorded")),
        ]
        for name, content, check in cases:
            with self.subTest(name):
                _, code, out = self.grelmo(content)
                self.assertEqual(code, 0, out)
                self.assertTrue(check(out), out)

    def test_files_that_cannot_be_printed(self):
        cases = [
            ("short of its bits", bitmap_image([0] * 100)[:611], 100, 611),
            ("a size past any file", bitmap_image([], bitmap_size=0xffffffff), 0xffffffff, 512),
            ("short of its size field", b"EBRb", 0, 4),
        ]
        for name, content, size, length in cases:
            with self.subTest(name):
                path, code, out = self.grelmo(content)
                self.assertEqual(code, 1)
                self.assertEqual(out, "Bitmap %s is corrupted: header(512) + bitmap size(%d) > file size (%d)\n"
                                      "Unable to open %s (not a bitmap file?)\n" % (path, size, length, path))
        # Blocks of no bytes would print offsets that wrap round: the file is refused, set bits or none.
        for bits in ([6, 0], [0]):
            with self.subTest("block size 0", bits=bits):
                path, code, out = self.grelmo(bitmap_image(bits, block_size=0))
                self.assertEqual((code, out), (1, "Bitmap %s is corrupted: block size 0\n"
                                                  "Unable to open %s (not a bitmap file?)\n" % (path, path)))
        # A named pipe is not waited on, nor is a link followed.
        os.mkfifo(os.path.join(self.folder, "pipe"))
        os.symlink("b.bin", os.path.join(self.folder, "link"))
        for name in ("pipe", "link"):
            with self.subTest(name):
                code, out = run_tool("grelmo", [name], self.env, cwd=self.folder)
                self.assertEqual(code, 1)
                self.assertRegex(out, r"^CreateFileMapping\(%s\) failed: .*\n"
                                      r"Unable to open %s \(not a bitmap file\?\)\n$" % (name, name))
        missing = "n\u00f6ne.bin"
        code, out = run_tool("grelmo", [missing], self.env, cwd=self.folder)
        self.assertEqual(code, 1)
        self.assertRegex(out, r"^Failed to open bitmap %s: .*\nUnable to open %s \(not a bitmap file\?\)\n$" % (
            missing, missing))

    def test_a_wrong_number_of_arguments_prints_the_usage(self):
        usage = ("usage: %s <file name>\nthis utility attempts to interpret the contents of the given file as a "
                 "bitmap file.\nIf it is not a bitmap file, it will fail\n" % program("grelmo"))
        for args in ([], ["a", "b"]):
            with self.subTest(args=args):
                self.assertEqual(run_tool("grelmo", args, self.env), (1, usage))


class ChangeTrackingEndToEnd(unittest.TestCase):
    """ebrservice in a console with the minifilter stand-in (whose watch needs root), driven by the tools."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the minifilter stand-in watches files as root only")
        self.root, self.env = seeded_root("zur-tracking-tools-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.volume = volume_of_c(self.root)
        self.data = os.path.join(self.root, "drives", "C", "data")
        os.makedirs(self.data)
        self.work = os.path.join(self.root, "work")
        os.makedirs(self.work)

    def start_ebrservice(self):
        """ebrservice in a console, with the driver's service it starts; both stopped at the end."""
        # Its console output is kept beside the root, for the failure messages: one file per run.
        self.runs = getattr(self, "runs", 0) + 1
        self.service_output = os.path.join(self.root, "ebrservice.%d.out" % self.runs)
        with open(self.service_output, "wb") as output:
            service = subprocess.Popen([program("ebrservice"), "-debug"], env=self.env, stdout=output,
                                       stderr=subprocess.STDOUT)

        self.addCleanup(stop_ebrservice, service, self.root)
        # The interface may answer before the driver's port is connected; the driver's information comes only
        # once it is.
        self.assertTrue(wait_until(lambda: service.poll() is not None or self.client("info")[0] == 0, 60),
                        "ebrservice does not reach its driver")
        self.assertIsNone(service.poll(), self.service_log())
        return service

    @staticmethod
    def stop_service_only(service):
        """Ends ebrservice with Ctrl-C, leaving the driver's stand-in running."""
        service.send_signal(signal.SIGINT)
        service.wait(timeout=60)

    def service_log(self):
        with open(self.service_output, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def client(self, *args):
        return run_tool("client", args, self.env, cwd=self.work)

    def host_path(self, windows_path):
        """The Linux path of a path on C:, long form or not."""
        path = windows_path[4:] if windows_path.startswith("\\\\?\\") else windows_path
        self.assertTrue(path.startswith("C:\\"), path)
        return os.path.join(self.root, "drives", "C", *path[3:].split("\\"))

    def bitmaps_of(self, path):
        """(BitmapId, bitmap file's Linux path) of each bitmap listbitmaps shows for the file."""
        code, out = self.client("listbitmaps", path)
        self.assertEqual(code, 0, out)
        found = []
        for block in out.split("\n\n"):
            lines = block.split("\n")
            if lines[0].startswith("Bitmap 0x"):
                found.append((int(lines[0][9:-1], 16), self.host_path(lines[1].split("Name: ", 1)[1])))
        return found, out

    def test_tracked_writes_reach_the_copied_bitmap(self):
        source = os.path.join(self.data, "f.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(1048576))
        file_id = os.stat(source).st_ino
        self.start_ebrservice()

        code, out = self.client("track", "start", "C:\\data\\f.bin")
        self.assertEqual(code, 0, out)
        started = ("command = start file = C:\\data\\f.bin\ntrack start\nservice running\n"
                   "file name is C:\\data\\f.bin\nlength is 28\n"
                   "C:\\data\\f.bin (Volume GUID %s, FID = 0x%016x): tracking started, bitmap ID is 0x" % (
                       self.volume, file_id))
        self.assertTrue(out.startswith(started), out)
        bitmap_id = int(out[len(started):].strip(), 16)

        self.replay_write("C:\\data\\f.bin", 65536, 131072)
        self.assertEqual(self.client("ping"), (0, ""))
        self.assertEqual(self.client("info"), (0, ""))

        self.assertEqual(self.client("listfiles"),
                         (0, "C:\\data\\f.bin: File ID 0x%016x, Volume Guid %s\n" % (file_id, self.volume)))
        self.assertEqual(self.client("listfiles", self.volume), (0, "C:\\data\\f.bin: File ID 0x%016x\n" % file_id))
        # The fixed GUID of the grelmo prints is no volume of this root.
        self.assertEqual(self.client("listfiles", VOLUME), (0, "no tracked files found\n"))
        self.assertEqual(self.client("getfid", "C:\\data\\f.bin"),
                         (0, "C:\\data\\f.bin: FID = 0x%016x, Volume GUID = %s\n" % (file_id, self.volume)))

        bitmaps, out = self.bitmaps_of("C:\\data\\f.bin")
        self.assertEqual([b[0] for b in bitmaps], [bitmap_id], out)
        self.assertIn("\t    BlockSize: 0x1000\n\t         Size: 0x220\n\n", out)
        self.assertEqual(self.client("listbitmaps", self.volume, "%x" % file_id)[1], out)
        service_file = bitmaps[0][1]

        # The copy replaces what the target held, and is the service's file byte for byte.
        target = os.path.join(self.work, "b.bin")
        with open(target, "wb") as f:
            f.write(b"x" * 100000)
        self.assertEqual(self.client("copy", "%x" % bitmap_id, "b.bin"), (0, ""))
        cmp = subprocess.run(["cmp", service_file, target], capture_output=True, text=True)
        self.assertEqual(cmp.returncode, 0, cmp.stdout + cmp.stderr)
        code, out = run_tool("grelmo", ["b.bin"], self.env, cwd=self.work)
        self.assertEqual(code, 0, out)
        self.assertTrue(out.endswith("dump coalesced bitmap information:\n"
                                     "[0x0000000000000000 - 0x000000000000ffff] is unchanged\n"
                                     "[0x0000000000010000 - 0x000000000002ffff] is modified\n"
                                     "[0x0000000000030000 - 0x00000000000fffff] is unchanged\n"
                                     "bitmap dump complete\n"), out)

        query = ("command = query file = C:\\data\\f.bin\nservice running\nfile name is C:\\data\\f.bin\n"
                 "length is 28\n")
        self.assertEqual(self.client("track", "query", "C:\\data\\f.bin"),
                         (0, query + "File C:\\data\\f.bin has 1 bitmaps\n"))
        self.assertEqual(self.client("track", "stop", "C:\\data\\f.bin"),
                         (0, "command = stop file = C:\\data\\f.bin\ntrack stop\nservice running\n"
                             "track stop file C:\\data\\f.bin\n"))
        self.assertEqual(self.client("track", "query", "C:\\data\\f.bin"),
                         (0, query + "File C:\\data\\f.bin is not tracked\n"))
        # The clean-up thread removes the untracked file's folder on its next pass.
        file_folder = os.path.dirname(service_file)
        if not wait_until(lambda: not os.path.exists(file_folder), 90):
            self.fail("%s is left: %s" % (file_folder, os.listdir(file_folder)))

        # A bitmap deleted by its id is gone from the list and from the disk.
        code, out = self.client("track", "start", "C:\\data\\f.bin", "65536")
        self.assertEqual(code, 0, out)
        bitmaps, out = self.bitmaps_of("C:\\data\\f.bin")
        self.assertEqual(len(bitmaps), 1, out)
        self.assertIn("\t    BlockSize: 0x10000\n\t         Size: 0x202\n\n", out)
        bitmap_id, service_file = bitmaps[0]
        self.assertEqual(self.client("deletebitmap", "%x" % bitmap_id),
                         (0, "request to delete bitmap 0x%016x\n" % bitmap_id))
        self.assertFalse(os.path.exists(service_file))
        self.assertEqual(self.client("listbitmaps", "C:\\data\\f.bin"), (0, "No bitmaps available (259)\n"))

        small = os.path.join(self.data, "small.bin")
        with open(small, "wb") as f:
            f.write(b"s" * 4095)
        code, out = self.client("track", "start", "C:\\data\\small.bin")
        self.assertEqual(code, 122, out)
        self.assertTrue(out.endswith("C:\\data\\small.bin: tracking was not started, error 122\n"), out)

    def replay_write(self, path, offset, length):
        """A write of the file through the driver's stand-in, which reports it as the driver would."""
        r = subprocess.run([program("zur-minifilter"), "write", path, str(offset), str(length)],
                           input=os.urandom(length), env=self.env, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(self.client("sync"), (0, ""))

    def assert_write_recorded_in_unreliable_bitmap(self, bitmap_id):
        """A write of C:\\data\\f.bin reaches the bitmap, which tells that changes may have gone unseen."""
        self.replay_write("C:\\data\\f.bin", 65536, 131072)
        out = self.copy_of("%x" % bitmap_id)
        self.assertIn("\t  UntrackedChanges: yes\n", out)
        self.assertIn("[0x0000000000010000 - 0x000000000002ffff] is modified\n", out)

    def minifilter(self, *args):
        r = subprocess.run([program("zur-minifilter")] + list(args), env=self.env, capture_output=True)
        self.assertEqual(r.returncode, 0, r.stderr)

    def driver_pid(self):
        """The process of the driver's stand-in, as the service control manager recorded it."""
        with open(os.path.join(self.root, "services", "talvoroactivitymonitor.status")) as f:
            return [int(line.split("=")[1]) for line in f if line.startswith("processId=")][0]

    def port_answers(self):
        """Whether a driver's port takes a connection."""
        probe = socket.socket(socket.AF_UNIX, socket.SOCK_SEQPACKET)
        try:
            probe.connect(os.path.join(self.root, "activity_monitor", "port", "TalvoroActivityFilterPort"))
            return True
        except OSError:
            return False
        finally:
            probe.close()

    def end_driver(self):
        """The driver ends at once. Its port may outlive the process a moment (the kernel closes a killed process's
        files as its last thread ends): a driver started before then would find it answering."""
        driver = self.driver_pid()
        os.kill(driver, signal.SIGKILL)
        self.assertTrue(wait_until(lambda: process_ended(driver) and not self.port_answers(), 30))

    def start_driver_again(self):
        """A new driver; the service connects to it by itself."""
        restarted = subprocess.Popen([program("zur-minifilter"), "serve"], env=self.env, stdout=subprocess.DEVNULL)
        self.addCleanup(restarted.wait)
        self.addCleanup(restarted.terminate)
        self.assertTrue(wait_until(lambda: self.client("sync")[0] == 0, 60), self.service_log())

    def copy_of(self, bitmap_id, name="b.bin"):
        """grelmo's print of a copy of the bitmap made with client."""
        self.assertEqual(self.client("copy", bitmap_id, name), (0, ""))
        code, out = run_tool("grelmo", [name], self.env, cwd=self.work)
        self.assertEqual(code, 0, out)
        return out

    def test_starts_and_stops_during_a_start_are_refused_and_delete_nothing(self):
        source = os.path.join(self.data, "f.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(65536))
        self.start_ebrservice()
        # The first start waits for the driver's verification, which the stand-in holds back.
        self.minifilter("hold")
        first = subprocess.Popen([program("client"), "track", "start", "C:\\data\\f.bin"], env=self.env,
                                 cwd=self.work, stdout=subprocess.PIPE)
        self.addCleanup(first.communicate)
        self.assertTrue(wait_until(lambda: "f.bin" in self.client("listfiles")[1], 60), self.service_log())
        # Meanwhile every other start or stop of the file is refused, and touches nothing: a bitmap made now would
        # never be verified, and the first start's time-out would delete every bitmap of the file.
        others = [subprocess.Popen([program("client"), "track", word, "C:\\data\\f.bin"], env=self.env,
                                   cwd=self.work, stdout=subprocess.PIPE) for word in ["start"] * 7 + ["stop"]]
        for other in others:
            out = other.communicate(timeout=120)[0].decode("utf-8")
            self.assertEqual(other.returncode, 170, out)
            self.assertRegex(out, r"C:\\data\\f\.bin: tracking was not (started|stopped), error 170\n$")
        self.minifilter("release")
        out = first.communicate(timeout=120)[0].decode("utf-8")
        self.assertEqual(first.returncode, 0, out)
        bitmap_id = int(out.rsplit("bitmap ID is 0x", 1)[1], 16)
        bitmaps, out = self.bitmaps_of("C:\\data\\f.bin")
        self.assertEqual([b[0] for b in bitmaps], [bitmap_id], out)
        self.assertTrue(os.path.exists(bitmaps[0][1]))
        # Once the start is done, the next one makes a bitmap of its own beside it.
        code, out = self.client("track", "start", "C:\\data\\f.bin")
        self.assertEqual(code, 0, out)
        self.assertEqual(len(self.bitmaps_of("C:\\data\\f.bin")[0]), 2)

    def track_f_beside_g(self):
        """Writes 1 MiB each to f.bin and g.bin, starts the service and the tracking of f.bin: the service and the
        bitmap's id."""
        for name in ("f.bin", "g.bin"):
            with open(os.path.join(self.data, name), "wb") as f:
                f.write(os.urandom(1048576))
        service = self.start_ebrservice()
        code, out = self.client("track", "start", "C:\\data\\f.bin")
        self.assertEqual(code, 0, out)
        return service, int(out.rsplit("bitmap ID is 0x", 1)[1], 16)

    def test_a_list_that_did_not_load_is_kept_and_its_files_marked_unreliable(self):
        service, bitmap_id = self.track_f_beside_g()
        self.stop_service_only(service)

        # The next start cannot enumerate the list's values.
        faults = os.path.join(self.root, "faults.txt")
        with open(faults, "w") as f:
            f.write("RegEnumValueW 1117\n")
        try:
            service = self.start_ebrservice()
        finally:
            os.remove(faults)
        # The list is not rewritten from what the service holds: no file starts or stops being tracked.
        code, out = self.client("track", "start", "C:\\data\\g.bin")
        self.assertEqual(code, 1627 & 255, out)
        self.assertTrue(out.endswith("C:\\data\\g.bin: tracking was not started, error 1627\n"), out)
        self.assertIn("The tracked file list could not be read", self.service_log())
        code, out = self.client("track", "stop", "C:\\data\\f.bin")
        self.assertEqual(code, 1627 & 255, out)
        # The driver still tracks the file, whose bitmap is marked unreliable: the next backup copies it whole.
        self.assert_write_recorded_in_unreliable_bitmap(bitmap_id)

        # Nor does the list pass for empty: the files the driver tracks cannot be listed.
        self.assertEqual(self.client("listfiles"), (1627 & 255, "ListFiles failed 1627 (0x65b)\n"))
        self.stop_service_only(service)

        # Read whole again, the list is what it was.
        self.start_ebrservice()
        code, out = self.client("listfiles")
        self.assertEqual((code, out.count("\n"), out.split(":", 2)[:2]), (0, 1, ["C", "\\data\\f.bin"]), out)

    def test_a_change_of_the_list_that_cannot_be_saved_fails_and_changes_nothing(self):
        # The registry's folder on a small file system of its own, which the test fills up once a file is tracked:
        # from then on no change of the tracked file list can be written.
        registry = os.path.join(self.root, "registry")
        self.addCleanup(subprocess.run, small_file_system(registry, "size=1m,mode=0700"), check=True)
        service, bitmap_id = self.track_f_beside_g()
        listed = self.client("listfiles")
        self.assertEqual(listed[0], 0, listed[1])

        filler = fill_up(registry)
        # Neither a stop nor a start can be saved: each fails, says so and exits with the disk's error (112), and
        # the list stays what it was, in the service and in the registry.
        code, out = self.client("track", "stop", "C:\\data\\f.bin")
        self.assertEqual(code, 112, out)
        self.assertTrue(out.endswith("C:\\data\\f.bin: tracking was not stopped, error 112\n"), out)
        code, out = self.client("track", "start", "C:\\data\\g.bin")
        self.assertEqual(code, 112, out)
        self.assertTrue(out.endswith("C:\\data\\g.bin: tracking was not started, error 112\n"), out)
        self.assertEqual(self.client("listfiles"), listed)
        self.assertEqual([b[0] for b in self.bitmaps_of("C:\\data\\f.bin")[0]], [bitmap_id])
        self.assertEqual(self.client("listbitmaps", "C:\\data\\g.bin"), (0, "No bitmaps available (259)\n"))
        self.assertIn("C:\\data\\f.bin stays tracked: the tracked file list cannot be saved without it (112)",
                      self.service_log())
        self.assertIn("C:\\data\\g.bin is not tracked: the tracked file list cannot be saved with it (112)",
                      self.service_log())
        # Tracking goes on: a write reaches the bitmap.
        self.replay_write("C:\\data\\f.bin", 65536, 131072)
        self.assertIn("[0x0000000000010000 - 0x000000000002ffff] is modified\n", self.copy_of("%x" % bitmap_id))

        # The next start finds what the client was told.
        os.remove(filler)
        self.stop_service_only(service)
        self.start_ebrservice()
        self.assertEqual(self.client("listfiles"), listed)

    def test_a_ctrl_c_during_the_start_ends_the_service(self):
        self.stop_service_only(self.start_ebrservice())
        with open(os.path.join(self.root, "services", "talvoroactivitymonitor.status")) as f:
            driver = [int(line.split("=")[1]) for line in f if line.startswith("processId=")][0]
        # The driver does not answer for now: the next start waits in its connection to it.
        os.kill(driver, signal.SIGSTOP)
        self.addCleanup(os.kill, driver, signal.SIGCONT)
        output = os.path.join(self.root, "ebrservice.early.out")
        with open(output, "wb") as f:
            service = subprocess.Popen([program("ebrservice"), "-debug"], env=self.env, stdout=f,
                                       stderr=subprocess.STDOUT)
        self.addCleanup(stop_ebrservice, service, self.root)

        def text():
            with open(output, "rb") as f:
                return f.read().decode("utf-8", "replace")
        self.assertTrue(wait_until(lambda: "InitBitmapManager: initializing cache" in text(), 60), text())
        # A Ctrl-C before the connection is made: the stop waits for the start to give up, then tears down all it
        # made, and the program ends at once, cleanly.
        service.send_signal(signal.SIGINT)
        self.assertTrue(wait_until(lambda: "Stopping Talvoro Activity Monitoring Service" in text(), 60), text())
        os.kill(driver, signal.SIGCONT)
        try:
            code = service.wait(timeout=30)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
            self.fail("ebrservice did not end after a Ctrl-C: %s" % text())
        self.assertEqual(code, 0, text())
        self.assertNotIn("terminate called", text())

    def track_a_new_file(self):
        """Writes 1 MiB to f.bin, starts the service and tracking of f.bin: its path and the client's output."""
        source = os.path.join(self.data, "f.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(1048576))
        self.start_ebrservice()
        code, out = self.client("track", "start", "C:\\data\\f.bin")
        self.assertEqual(code, 0, out)
        return source, out

    def test_after_a_driver_restart_the_service_reconnects_and_marks_the_gap(self):
        _, out = self.track_a_new_file()
        bitmap_id = int(out.rsplit("bitmap ID is 0x", 1)[1], 16)

        # The driver ends at once, and is started again.
        self.end_driver()
        self.start_driver_again()

        # Writes through the new driver are recorded, and the bitmap tells that changes may have gone unseen.
        self.assert_write_recorded_in_unreliable_bitmap(bitmap_id)
        # A bitmap made after the reconnection starts reliable.
        code, out = self.client("track", "start", "C:\\data\\f.bin")
        self.assertEqual(code, 0, out)
        self.assertIn("\t  UntrackedChanges: no\n", self.copy_of(out.rsplit("bitmap ID is 0x", 1)[1].strip(), "c.bin"))

    def test_a_bitmap_made_while_the_driver_is_gone_says_it_may_have_missed_changes(self):
        source, out = self.track_a_new_file()
        self.end_driver()
        # The service has taken up the loss (and marked the bitmaps it had) before the next bitmap is made.
        self.assertTrue(wait_until(lambda: "Lost the connection to the filter driver" in self.service_log(), 60),
                        self.service_log())
        code, out = self.client("track", "start", "C:\\data\\f.bin")
        self.assertEqual(code, 0, out)
        bitmap_id = out.rsplit("bitmap ID is 0x", 1)[1].strip()
        # A write that no driver sees.
        with open(source, "r+b") as f:
            f.seek(65536)
            f.write(os.urandom(16384))
        self.start_driver_again()
        self.assertIn("\t  UntrackedChanges: yes\n", self.copy_of(bitmap_id))

    def test_a_ctrl_c_ends_the_calls_that_wait_for_the_driver(self):
        with open(os.path.join(self.data, "f.bin"), "wb") as f:
            f.write(os.urandom(65536))
        service = self.start_ebrservice()
        self.minifilter("hold")
        self.addCleanup(self.minifilter, "release")
        waiting = [subprocess.Popen([program("client")] + args, env=self.env, cwd=self.work, stdout=subprocess.PIPE)
                   for args in (["track", "start", "C:\\data\\f.bin"], ["sync"])]
        for client in waiting:
            self.addCleanup(client.communicate)
        # The start waits for the driver's verification of the file it listed, the sync for the driver's answer.
        self.assertTrue(wait_until(lambda: "f.bin" in self.client("listfiles")[1] and
                                   "Synchronizing bitmaps to" in self.service_log(), 60), self.service_log())
        service.send_signal(signal.SIGINT)
        try:
            code = service.wait(timeout=120)
        except subprocess.TimeoutExpired:
            service.kill()
            service.wait()
            self.fail("ebrservice did not end after a Ctrl-C: %s" % self.service_log())
        self.assertEqual(code, 0, self.service_log())
        # The stop ended both waits rather than waiting for their time-out (a minute), and neither call is taken for
        # done.
        log = self.service_log()
        self.assertIn("Verify file is tracked aborting due to service shutdown\n", log)
        self.assertIn("Synchronize aborting due to service shutdown\n", log)
        self.assertNotIn("didn't receive any events", log)
        self.assertNotIn("Synchronize timed out", log)
        for client in waiting:
            out = client.communicate(timeout=60)[0].decode("utf-8")
            self.assertNotEqual(client.returncode, 0, out)

    def test_copies_to_names_at_the_limit_and_after_a_killed_copy(self):
        small = os.path.join(self.data, "small.bin")
        with open(small, "wb") as f:
            f.write(os.urandom(1048576))
        # 2 TiB in blocks of 4 KiB: a bitmap of 64 MiB, long enough to copy for a copy to be caught in the middle.
        big = os.path.join(self.data, "big.bin")
        with open(big, "wb") as f:
            f.truncate(2 << 40)
        self.start_ebrservice()
        ids = {}
        for name in ("small.bin", "big.bin"):
            code, out = self.client("track", "start", "C:\\data\\" + name)
            self.assertEqual(code, 0, out)
            (ids[name], _), = self.bitmaps_of("C:\\data\\" + name)[0]
        small_file = self.bitmaps_of("C:\\data\\small.bin")[0][0][1]

        def partials():
            return sorted(n for n in os.listdir(self.work) if n.endswith(".partial"))

        def written_partials():
            """The copies' files that hold data already: opened whole, held by their copy."""
            found = []
            for name in partials():
                try:
                    if os.path.getsize(os.path.join(self.work, name)) > 0:
                        found.append(name)
                except FileNotFoundError:
                    pass  # renamed meanwhile
            return found

        def same_as_small(name):
            cmp = subprocess.run(["cmp", small_file, os.path.join(self.work, name)], capture_output=True, text=True)
            self.assertEqual(cmp.returncode, 0, cmp.stdout + cmp.stderr)

        # Names up to the file system's limit: the file the copy writes first keeps within it too.
        for length in (211, 255):
            name = "n" * (length - 4) + ".bin"
            self.assertEqual(self.client("copy", "%x" % ids["small.bin"], name), (0, ""))
            same_as_small(name)
            os.remove(os.path.join(self.work, name))
        self.assertEqual(partials(), [])

        # A copy caught in the middle keeps its file beside the target; a second copy to the target meanwhile is
        # refused and leaves it alone.
        copier = None
        for _ in range(5):
            copier = subprocess.Popen([program("client"), "copy", "%x" % ids["big.bin"], "target.bin"], env=self.env,
                                      cwd=self.work, stdout=subprocess.DEVNULL)
            self.addCleanup(copier.wait)
            self.addCleanup(copier.kill)
            wait_until(lambda: written_partials() or copier.poll() is not None, 60, step=0.001)
            copier.send_signal(signal.SIGSTOP)
            if written_partials():
                break  # else the copy was done before it could be caught: once more
            copier.kill()
            if os.path.exists(os.path.join(self.work, "target.bin")):
                os.remove(os.path.join(self.work, "target.bin"))
        held = partials()
        self.assertEqual(len(held), 1)
        self.assertEqual(self.client("copy", "%x" % ids["small.bin"], "target.bin"),
                         (32, "Could not open target file target.bin (32)\n"))
        self.assertEqual(partials(), held)
        self.assertFalse(os.path.exists(os.path.join(self.work, "target.bin")))
        # Killed, the copy leaves its file; the next copy to the target takes it away.
        copier.kill()
        copier.wait()
        self.assertEqual(partials(), held)
        self.assertEqual(self.client("copy", "%x" % ids["small.bin"], "target.bin"), (0, ""))
        same_as_small("target.bin")
        self.assertEqual(partials(), [])

    def test_copies_and_queries_that_fail(self):
        # A file of 4 GiB in blocks of 4 KiB: a bitmap of 128 KiB, which comes in several pieces.
        big = os.path.join(self.data, "big.bin")
        with open(big, "wb") as f:
            f.truncate(4 << 30)
        self.start_ebrservice()
        code, out = self.client("track", "start", "C:\\data\\big.bin")
        self.assertIn("tracking started", out, self.service_log())
        (bitmap_id, service_file), = self.bitmaps_of("C:\\data\\big.bin")[0]

        code, out = self.client("copy", "%x" % bitmap_id, "C:\\none\\b.bin")
        self.assertEqual((code, out), (3, "Could not open target file C:\\none\\b.bin (3)\n"))
        self.assertFalse(os.path.exists(os.path.join(self.root, "drives", "C", "none")))

        # A named pipe as the target is not waited on, nor is a link followed out of the folder.
        os.mkfifo(os.path.join(self.work, "pipe"))
        outside = os.path.join(self.root, "outside.bin")
        with open(outside, "wb") as f:
            f.write(b"outside")
        os.symlink(outside, os.path.join(self.work, "link"))
        for name in ("pipe", "link"):
            with self.subTest(name):
                code, out = self.client("copy", "%x" % bitmap_id, name)
                self.assertNotEqual(code, 0, out)
                self.assertRegex(out, r"^Could not open target file %s \(\d+\)\n$" % name)
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"outside")

        # The second write fails: the copy ends with its error, and leaves neither a target nor a part of one; a
        # target that was there keeps what it held.
        with open(os.path.join(self.work, "kept.bin"), "wb") as f:
            f.write(b"kept")
        faults = os.path.join(self.root, "faults.txt")
        for name in ("short.bin", "kept.bin"):
            with open(faults, "w") as f:
                f.write("WriteFile 112 2\n")
            try:
                code, out = self.client("copy", "%x" % bitmap_id, name)
            finally:
                os.remove(faults)
            self.assertEqual((code, out), (112, "Copy encountered an error writing 112\n"))
        self.assertEqual(sorted(os.listdir(self.work)), ["kept.bin", "link", "pipe"])
        with open(os.path.join(self.work, "kept.bin"), "rb") as f:
            self.assertEqual(f.read(), b"kept")
        # Without the fault the same copy is whole.
        self.assertEqual(self.client("copy", "%x" % bitmap_id, "whole.bin"), (0, ""))
        cmp = subprocess.run(["cmp", service_file, os.path.join(self.work, "whole.bin")], capture_output=True,
                             text=True)
        self.assertEqual(cmp.returncode, 0, cmp.stdout + cmp.stderr)

        self.assertEqual(self.client("copy", "%x" % (bitmap_id + 1), "unknown.bin"),
                         (1168 & 255, "Copy failed 1168 (0x490)\n"))
        self.assertEqual(self.client("copy", "%x" % (bitmap_id + 1), "kept.bin"),
                         (1168 & 255, "Copy failed 1168 (0x490)\n"))
        self.assertEqual(sorted(os.listdir(self.work)), ["kept.bin", "link", "pipe", "whole.bin"])
        with open(os.path.join(self.work, "kept.bin"), "rb") as f:
            self.assertEqual(f.read(), b"kept")

        # The service's own bitmap, which it holds open without sharing write access, is not a target: the copy is
        # refused before anything is written, and the bitmap and the service go on as they were. (A write keeps the
        # bitmap mapped: it is recent.)
        self.replay_write("C:\\data\\big.bin", 0, 4096)
        listed = self.bitmaps_of("C:\\data\\big.bin")[1]
        service_name = listed.split("Name: ", 1)[1].split("\n", 1)[0]
        with open(service_file, "rb") as f:
            before = f.read()
        self.assertEqual(self.client("copy", "%x" % bitmap_id, service_name),
                         (32, "Could not open target file %s (32)\n" % service_name))
        self.assertEqual(self.client("ping"), (0, ""))
        with open(service_file, "rb") as f:
            self.assertEqual(f.read(), before)
        self.assertEqual(sorted(os.listdir(os.path.dirname(service_file))), [os.path.basename(service_file)])
        self.assertEqual(self.client("copy", "0", "zero.bin"), (87, "invalid file ID\n"))
        self.assertFalse(os.path.exists(os.path.join(self.work, "zero.bin")))

        # A command that failed says so in its exit code (the low byte of its status).
        summary_start = "Usage error\navailable commands are:\n\tcopy - "
        cases = [
            (["listbitmaps", "not-a-guid", "1"], "invalid volume guid\nlistbitmaps terminated with 1705 (0x6a9)\n",
             1705 & 255),
            (["listbitmaps", self.volume, "0"], "invalid file ID\nlistbitmaps terminated with 87 (0x57)\n", 87),
            (["listbitmaps", "C:\\data\\none.bin"], "GetFileIdByHandle(C:\\data\\none.bin) failed: ", 2),
            (["track", "query", "C:\\data\\big.bin", "1", "2"], summary_start, 87),
            (["track", "other", "C:\\data\\big.bin"], "command = other file = C:\\data\\big.bin\n", 87),
            (["track", "stop", "C:\\data\\none.bin"],
             "command = stop file = C:\\data\\none.bin\ntrack stop\nservice running\ntrack stop file "
             "C:\\data\\none.bin\nC:\\data\\none.bin: tracking was not stopped, error 2\n", 2),
        ]
        for args, expected, status in cases:
            with self.subTest(args=args):
                code, out = self.client(*args)
                self.assertEqual(code, status, out)
                self.assertEqual(out[:len(expected)], expected)

        # The identifiers of a file that does not exist cannot be read: nothing is asked about it.
        code, out = self.client("track", "query", "C:\\data\\none.bin")
        self.assertEqual(code, 2, out)
        self.assertRegex(out, r"\nGetFileIdByHandle\(C:\\data\\none\.bin\) failed: .*\[ERROR_FILE_NOT_FOUND\]\n"
                              r"GetFileIdentifiers failed: 2\n$")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
