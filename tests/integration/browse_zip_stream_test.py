#!/usr/bin/env python3
"""File-level restore over the wire, on the loop tier: a mount job mounts the staging volume of disk 2 (a real MBR,
one ext4 partition holding the fixture tree); restore-file jobs over that mount browse it with getdirinfo and
getsummary and have chosen files streamed back as one ZIP archive, on the session or into a file on this host. Paths
that would leave the image fail their job with nothing sent. A browse job leaves the mount as it found it; the unmount
job at the end takes it away, with its loop device.

The fixture holds a 4.5 GiB sparse file, so the archive needs ZIP64. Every archive passes every ZIP reader
(zip_readers.py). Needs root, loop devices, mkfs.ext4 and the readers; skipped otherwise.
"""
import os
import shutil
import socket
import struct
import subprocess
import tempfile
import unittest
import xml.etree.ElementTree as ET
import zipfile

import staging_mount_test as staging
import zip_readers
from loop_host import LoopHost, loop_devices_of, reply_of, skip_reason, step, well_formed
from zurtest import CONTROL, frame, make_client_keys, messages_until_closed, read_frame, run

IMAGE = "Image_184"
ARCHIVE_PIECE = 1
SPARSE = "sparse 4.5G.img"
SPARSE_BYTES = 4608 * (1 << 20)
SPARSE_CRC = 0xE90177C6
OUTSIDE_LINK = "outside link"
MANY = "300 files"
# Last written after 2107, past what a DOS date holds: its entry carries the form's last moment.
FUTURE = "far future.txt"
FUTURE_SECONDS = 4431024000  # 2110-06-01
LAST_DOS_TIME = (2107, 12, 31, 23, 59, 58)
ZIP64_EXTRA = 0x0001


def make_fixture(folder):
    """Nested folders, names with blanks and non-ASCII letters, an empty file, 100 KiB of random bytes, a 4.5 GiB
    sparse file, a folder of 300 small files, a file last written in 2110 and a link to a file outside the image."""
    deep = os.path.join(folder, "Jahres Übersicht", "naïve café", "tiefer")
    os.makedirs(deep)
    with open(os.path.join(deep, "crème brûlée.txt"), "w") as f:
        f.write("Großmutter\n" * 50)
    os.makedirs(os.path.join(folder, "docs", "empty folder"))
    with open(os.path.join(folder, "docs", "report.txt"), "w") as f:
        f.write("quarterly figures\n" * 100)
    open(os.path.join(folder, "empty.txt"), "w").close()
    with open(os.path.join(folder, "random.bin"), "wb") as f:
        f.write(os.urandom(100 * 1024))
    run("truncate", "-s", "4608M", os.path.join(folder, SPARSE))
    os.makedirs(os.path.join(folder, MANY))
    for i in range(300):
        with open(os.path.join(folder, MANY, "f%03d.txt" % i), "w") as f:
            f.write("file %d\n" % i)
    with open(os.path.join(folder, FUTURE), "w") as f:
        f.write("not yet\n")
    os.utime(os.path.join(folder, FUTURE), (FUTURE_SECONDS, FUTURE_SECONDS))
    os.symlink("/etc/hostname", os.path.join(folder, OUTSIDE_LINK))


def fixture_disk(host):
    host.fixture = os.path.join(host.root, "fixture")
    make_fixture(host.fixture)
    return [staging.make_staging_disk(host.root, host.fixture)]


# The browse job maps the backed-up LUN to disk 2 as the mount did; it asks for no mount point of its own.
BROWSE_PREPARE = ('<restore-prepare><hostObject2zorObject2retoreObjectMappings>'
                  '<objectMapping hostBackupObjectId="%s" restoeObjectId="%s" index="0"/>'
                  '</hostObject2zorObject2retoreObjectMappings></restore-prepare>'
                  % (staging.BACKED_UP_LUN_ID, staging.LUN_ID)).encode()


def restore_file(op, **attributes):
    text = '<restore-file op="%s"' % op
    for name, value in attributes.items():
        text += ' %s="%s"' % (name, value)
    return (text + "/>").encode()


def send_file_list(names, **attributes):
    text = '<restore-file op="sendfilelist"'
    for name, value in attributes.items():
        text += ' %s="%s"' % (name, value)
    text += "><entries>" + "".join('<entry name="%s"/>' % n for n in names) + "</entries></restore-file>"
    return text.encode()


def extra_ids(extra):
    """The header ids of a ZIP extra field."""
    ids = []
    while len(extra) >= 4:
        header, size = struct.unpack("<HH", extra[:4])
        ids.append(header)
        extra = extra[4 + size:]
    return ids


SKIP = skip_reason("mkfs.ext4", "sfdisk", "truncate", *zip_readers.PROGRAMS)


@unittest.skipIf(SKIP, SKIP)
class BrowseZipStreamTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.scratch = tempfile.mkdtemp(prefix="zur-browse-zip-")
        try:
            # The sanitizer's quarantine keeps freed blocks resident: without it the agent's resident size is its own.
            asan = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"), "quarantine_size_mb=0"]))
            cls.agent = LoopHost(cls.keys, add_disks=fixture_disk, env={"ASAN_OPTIONS": asan})
            cls.application = cls.agent.e_application()
            cls.volume_map, cls.mount_point = cls.mount()
        except BaseException:
            if hasattr(cls, "agent"):
                cls.agent.close()
            shutil.rmtree(cls.keys, ignore_errors=True)
            shutil.rmtree(cls.scratch, ignore_errors=True)
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.unmount()
        finally:
            cls.agent.close()
            shutil.rmtree(cls.keys, ignore_errors=True)
            shutil.rmtree(cls.scratch, ignore_errors=True)

    @classmethod
    def job_step(cls, sock, request, root):
        sock.sendall(frame(0, 0, request))
        body = reply_of(sock)
        reply = ET.fromstring(body)
        if (reply.tag, reply.get("value")) != (root, "OK"):
            raise AssertionError("%s failed: %r" % (root, body))
        return reply

    @classmethod
    def mount(cls):
        """The image's volume mounted by a mount job, which the browse jobs of every case share: (the mount's volume
        map, the host folder it is mounted on)."""
        with cls.agent.connect() as sock:
            sock.settimeout(300)
            cls.job_step(sock, staging.restore_init(IMAGE, "mount", cls.application), "restore-init")
            cls.job_step(sock, staging.restore_prepare(staging.BACKED_UP_LUN_ID), "restore-prepare")
            reply = cls.job_step(sock, b'<restore-mount restoreoptions=""/>', "restore-mount")
        mounted = reply.find("applications/app/vol").get("mountedmountpoint")
        cls.mounted = mounted.rstrip("\\")
        return ET.tostring(reply.find("applications")).decode(), cls.agent.host_folder(mounted)

    @classmethod
    def unmount(cls):
        """The unmount job; its mount and loop device must be gone after it."""
        with cls.agent.connect() as sock:
            sock.settimeout(300)
            cls.job_step(sock, staging.restore_init(IMAGE, "unmount", cls.application, cls.volume_map),
                         "restore-init")
            cls.job_step(sock, staging.restore_prepare(staging.BACKED_UP_LUN_ID), "restore-prepare")
            cls.job_step(sock, b"<restore-unmount/>", "restore-unmount")
        if cls.mount_point in run("findmnt", "-rn", "-o", "TARGET") or run("losetup", "-j", cls.agent.images[0]):
            raise AssertionError("the unmount left %s mounted or its image attached" % cls.mount_point)
        if ET.fromstring(cls.agent.ask(b"<hello-connector/>")).tag != "hello-connector":
            raise AssertionError("no hello after the unmount")

    def ask(self, sock, request):
        """The reply of one browse command, which must say "OK" and be well-formed: (body, element)."""
        body, reply = step(self, sock, request, "restore-file")
        well_formed(self, body)
        return body, reply

    def start_job(self, sock):
        """restore-init, restore-prepare and restore-file-start of one restore-file job over the mounted image; the
        host folder the image's volume is mounted on."""
        sock.settimeout(600)
        step(self, sock, staging.restore_init(IMAGE, "restore-file", self.application), "restore-init")
        step(self, sock, BROWSE_PREPARE, "restore-prepare")
        sock.sendall(frame(0, 0, b"<restore-file-start/>"))
        self.assertEqual(b'<?xml version="1.0" encoding="UTF-8"?><restore-file-start value="OK"/>', reply_of(sock))
        return self.mount_point

    def list_drives(self, sock):
        _, reply = self.ask(sock, restore_file("getdirinfo"))
        self.assertEqual([("drive_1\\", "folder")], [(e.get("name"), e.get("type")) for e in reply.find("entries")])

    def assert_job_ended(self):
        """The job leaves the shared mount as it found it, and the agent serves a new connection."""
        self.assertEqual(self.mount_point, run("findmnt", "-n", "-o", "TARGET", "-M", self.mount_point).strip())
        self.assertEqual(1, len(loop_devices_of(self.agent.images[0])))
        self.assertEqual("hello-connector", ET.fromstring(self.agent.ask(b"<hello-connector/>")).tag)

    def stream(self, sock, request):
        """Sends a sendfilelist; (XML messages in order, the archive's bytes) up to the end message. The agent's
        largest growth of resident size meanwhile is kept in self.resident_growth_kib."""
        before = self.agent.resident_kib()
        self.resident_growth_kib = 0
        sock.sendall(frame(0, 0, request))
        messages, pieces = [], []
        while True:
            code, _, body = read_frame(sock)
            self.resident_growth_kib = max(self.resident_growth_kib, self.agent.resident_kib() - before)
            if code == CONTROL:
                continue
            if code == ARCHIVE_PIECE:
                # The archive travels between the start message and the end message only.
                self.assertTrue(messages and ET.fromstring(messages[-1]).get("op") in ("start", "progress"),
                                messages[-1:])
                pieces.append(body)
                continue
            messages.append(body)
            if ET.fromstring(body).get("op") == "end":
                return messages, b"".join(pieces)

    def assert_message_order(self, messages, entries):
        """The intermediate reply, the start message, progress messages that count the entries up, the end message."""
        for body in (messages[0], messages[1], messages[-1]):
            well_formed(self, body)
        intermediate = ET.fromstring(messages[0])
        self.assertEqual(("restore-file", "sendfilelist", "2", "OK"),
                         (intermediate.tag, intermediate.get("op"), intermediate.get("compression_level"),
                          intermediate.get("value")))
        start = ET.fromstring(messages[1])
        self.assertEqual(("restore-stream", "start"), (start.tag, start.get("op")))
        end = ET.fromstring(messages[-1])
        self.assertEqual(("restore-stream", "end"), (end.tag, end.get("op")))
        self.assertEqual(str(entries), end.get("numentitiesstreamed"))
        last = 0
        for body in messages[2:-1]:
            progress = ET.fromstring(body)
            self.assertEqual(("restore-stream", "progress"), (progress.tag, progress.get("op")), body)
            # Each entry streamed is a file or folder of the mounted image.
            path = progress.get("message").lower()
            self.assertTrue(path == self.mounted.lower() or path.startswith(self.mounted.lower() + "\\"), body)
            number = int(progress.get("numentitiesstreamed"))
            self.assertIn(number, (last, last + 1), body)
            last = number
        self.assertEqual(entries, last)
        return start, end

    def expected_summary(self, folder):
        """(files, subfolders, total size) as `find` counts them: 1024 for each folder, links not counted."""
        files = run("find", folder, "-type", "f", "-printf", "%s\\n").split()
        folders = run("find", folder, "-mindepth", "1", "-type", "d").splitlines()
        return len(files), len(folders), sum(int(size) for size in files) + 1024 * len(folders)

    def test_browse_then_stream_the_whole_drive(self):
        with self.agent.connect() as sock:
            mounted = self.start_job(sock)
            self.list_drives(sock)

            # The top of the drive: folders first, each file's size its size on the partition.
            _, reply = self.ask(sock, restore_file("getdirinfo", pathname="drive_1\\"))
            listed = [(e.get("name"), e.get("type"), e.get("size")) for e in reply.find("entries")]
            names = [name for name, _, _ in listed]
            # The link that leads out of the image is not listed: nothing of what it names may show.
            self.assertEqual(sorted(n for n in os.listdir(mounted) if n != OUTSIDE_LINK), sorted(names), listed)
            kinds = [kind for _, kind, _ in listed]
            self.assertEqual(sorted(kinds, key=lambda k: k != "folder"), kinds, listed)
            for name, kind, size in listed:
                path = os.path.join(mounted, name)
                self.assertEqual("folder" if os.path.isdir(path) else "file", kind, name)
                if kind == "file":
                    self.assertEqual(run("stat", "-c", "%s", path).strip(), size, name)
            self.assertIn("lost+found", names)

            # A page of the 300-file folder.
            _, reply = self.ask(sock, restore_file("getdirinfo", pathname="drive_1\\%s\\" % MANY, maxentries="100"))
            self.assertEqual(("100", "300", 100), (reply.get("numentries"), reply.get("totalentries"),
                                                   len(reply.find("entries"))))

            # The summary of the whole drive.
            _, reply = self.ask(sock, restore_file("getsummary", name="drive_1\\"))
            self.assertEqual(self.expected_summary(mounted),
                             (int(reply.get("numfiles")), int(reply.get("numsubfolders")),
                              int(reply.get("totalsize"))))

            # The whole drive as one archive on the session.
            messages, archive = self.stream(sock, send_file_list(["drive_1\\"]))
            # Streaming 4.5 GiB holds no more than a few buffers at a time.
            self.assertLess(self.resident_growth_kib, 16 * 1024)
            self.assertEqual([], messages_until_closed(sock))
        self.assert_job_ended()

        path = os.path.join(self.scratch, "drive.zip")
        with open(path, "wb") as f:
            f.write(archive)
        self.assertEqual([], zip_readers.complaints(path))
        with zipfile.ZipFile(path) as z:
            members = z.infolist()
            names = [m.filename for m in members]
            self.assertEqual([], [n for n in names if not n.startswith("drive_1/") or "//" in n])
            self.assertIn("drive_1/lost+found/", names)
            self.assertNotIn("drive_1/" + OUTSIDE_LINK, names)
            sparse = z.getinfo("drive_1/" + SPARSE)
            self.assertEqual((SPARSE_BYTES, SPARSE_CRC), (sparse.file_size, sparse.CRC))
            self.assertIn(ZIP64_EXTRA, extra_ids(sparse.extra))
            local = archive[sparse.header_offset:sparse.header_offset + 30]
            name_length, extra_length = struct.unpack("<HH", local[26:30])
            extra_start = sparse.header_offset + 30 + name_length
            self.assertIn(ZIP64_EXTRA, extra_ids(archive[extra_start:extra_start + extra_length]))
            self.assertEqual(LAST_DOS_TIME, z.getinfo("drive_1/" + FUTURE).date_time)
            # The sparse file is checked by its size and CRC above; extracted it would fill 4.5 GiB.
            out = os.path.join(self.scratch, "drive")
            z.extractall(out, [m for m in members if m is not sparse])
        self.assert_message_order(messages, len(members))
        result = subprocess.run(["diff", "-r", "-x", "lost+found", "-x", SPARSE, "-x", OUTSIDE_LINK,
                                 self.agent.fixture, os.path.join(out, "drive_1")],
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, universal_newlines=True)
        self.assertEqual((0, ""), (result.returncode, result.stdout))
        shutil.rmtree(out)
        os.unlink(path)

    def target_folder(self):
        folder = self.agent.host_folder("C:\\restore")
        os.makedirs(folder, exist_ok=True)
        return folder

    def test_stream_into_a_target_file(self):
        folder = self.target_folder()
        with self.agent.connect() as sock:
            self.start_job(sock)
            self.list_drives(sock)
            chosen = ["drive_1\\docs", "drive_1\\random.bin", "drive_1\\Jahres+%C3%9Cbersicht"]
            messages, archive = self.stream(sock, send_file_list(chosen, targetfile="C:\\restore\\out.zip"))
            self.assertEqual(b"", archive)
            self.assertEqual([], messages_until_closed(sock))
        self.assert_job_ended()

        target = os.path.join(folder, "out.zip")
        self.assertEqual([], zip_readers.complaints(target))
        out = os.path.join(self.scratch, "target")
        with zipfile.ZipFile(target) as z:
            self.assertEqual(set(), {n.split("/")[0] for n in z.namelist()} - {"drive_1"})
            z.extractall(out)
            entries = len(z.infolist())
        self.assert_message_order(messages, entries)
        for name in ("docs", "random.bin", "Jahres Übersicht"):
            run("diff", "-r", os.path.join(self.agent.fixture, name), os.path.join(out, "drive_1", name))
        shutil.rmtree(out)

    def test_a_target_file_that_is_a_link_is_not_written_through(self):
        folder = self.target_folder()
        victim = os.path.join(folder, "victim.txt")
        with open(victim, "w") as f:
            f.write("keep me\n")
        os.symlink(victim, os.path.join(folder, "link.zip"))
        with self.agent.connect() as sock:
            self.start_job(sock)
            self.list_drives(sock)
            sock.sendall(frame(0, 0, send_file_list(["drive_1\\random.bin"], targetfile="C:\\restore\\link.zip")))
            replies = messages_until_closed(sock)
        self.assert_job_ended()
        self.assertNotIn("end", [ET.fromstring(r).get("op") for r in replies], replies)
        self.assertEqual(victim, os.readlink(os.path.join(folder, "link.zip")))
        with open(victim) as f:
            self.assertEqual("keep me\n", f.read())

    def files_held_in_the_image(self):
        """What the agent holds open below the mounted image."""
        return sorted(path for path in self.agent.fds().values() if path.startswith(self.mount_point + "/"))

    def test_a_link_dropped_mid_stream_ends_the_job(self):
        """The appliance's link drops (a reset) while the 4.5 GiB file streams, onto the session or into a target
        file: the job ends within seconds, lets go of the image's files, leaves no part of the archive, and the
        mount stays the shared one (the class's unmount then finds it free)."""
        folder = self.target_folder()
        cases = [("on the session", {}), ("into a target file", {"targetfile": "C:\\restore\\dropped.zip"})]
        for name, attributes in cases:
            with self.subTest(name):
                sock = self.agent.connect()
                try:
                    self.start_job(sock)
                    self.list_drives(sock)
                    sock.sendall(frame(0, 0, send_file_list(["drive_1\\" + SPARSE], **attributes)))
                    # Under way: the first piece of the archive, or of a target file's the first progress.
                    while True:
                        code, _, body = read_frame(sock)
                        if code == ARCHIVE_PIECE or code != CONTROL and ET.fromstring(body).get("op") == "progress":
                            break
                    self.assertEqual([os.path.join(self.mount_point, SPARSE)], self.files_held_in_the_image())
                    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                finally:
                    sock.close()
                self.agent.wait_sessions_ended(60)
                self.assertEqual([], self.files_held_in_the_image())
                self.assertEqual([], [n for n in os.listdir(folder) if n.startswith("dropped.zip")])
                self.assert_job_ended()

    def test_paths_that_leave_the_image_fail_their_job(self):
        cases = [
            ("a listing", restore_file("getdirinfo", pathname="drive_1\\..\\..\\")),
            ("an archive", send_file_list(["drive_1\\..\\..\\Windows"])),
        ]
        for name, request in cases:
            with self.subTest(name):
                with self.agent.connect() as sock:
                    self.start_job(sock)
                    self.list_drives(sock)
                    sock.sendall(frame(0, 0, request))
                    self.assertEqual([], messages_until_closed(sock))
                self.assert_job_ended()


if __name__ == "__main__":
    unittest.main()
