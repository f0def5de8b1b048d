#!/usr/bin/env python3
"""Catalog file scans over the wire: the appliance starts a scan of a disk it presented (named by its SCSI address),
polls it and fetches the report and the catalog index, on a host whose disk 2 is a real NTFS volume (a GPT image
formatted by mkntfs and filled through ntfs-3g, names that no Windows name holds among them). The index must list what
the NTFS tools list of the partition. A
scan's folder in tmpdata goes with its job, and the next start removes the folder of a scan that ended with the
agent. Needs root, loop devices, FUSE and the NTFS tools; skips with a message otherwise."""
import errno
import gzip
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

from loop_host import skip_reason
from zurtest import (AGENT, OPEN_FOR_BUSINESS, TlsAgent, frame, make_client_keys, read_frame, run, small_file_system,
                     wait_until)

MIB = 1 << 20
SOURCE_DIR = os.environ.get("ZUR_SOURCE_DIR", os.path.join(os.path.dirname(os.path.abspath(__file__)), "../.."))
FILL = os.path.join(SOURCE_DIR, "hostagents/zurozira/flr/scanfs/tests/data/fill-ntfs-fixture.sh")
DISK = 2
ADAPTER_KEY = "System\\CurrentControlSet\\Enum\\PCI\\VEN_1AF4&DEV_1004\\3&2411e6fe&0&28"
IDENTIFIER = "SCSI:0:3:160"
# Names a Linux program can write through ntfs-3g and no Windows name holds: the index carries each such character as
# U+F000 plus it (as the platform layer names it), and every other entry beside them.
ODD = "odd names"
ODD_NAMES = ["back\\slash.txt", "two\nlines.txt", "colon:star*.txt", "folder\\with/inner.txt"]
FORBIDDEN = set(chr(c) for c in range(1, 32)) | set('"*:<>?\\|')


def carried(path):
    """A path as the index carries it: each character no Windows name holds as U+F000 plus it."""
    return "".join(chr(0xF000 + ord(c)) if c in FORBIDDEN else c for c in path)


def partition_of(image):
    """(offset, length) in bytes of the image's one partition, and the table as sfdisk tells it."""
    table = json.loads(run("sfdisk", "--json", image))["partitiontable"]
    part = table["partitions"][0]
    sector = table.get("sectorsize", 512)
    return part["start"] * sector, part["size"] * sector, table


def make_ntfs_disk(image, scratch):
    """A GPT image with one NTFS partition holding the MFT scanner's fixture tree."""
    with open(image, "wb") as f:
        f.truncate(128 * MIB)
    subprocess.run(["sfdisk", "-q", image], input="label: gpt\n,,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
                   text=True, check=True, capture_output=True)
    offset, length, _ = partition_of(image)
    device = run("losetup", "-f", "--show", "-o", str(offset), "--sizelimit", str(length), image).strip()
    try:
        run("mkntfs", "-Q", "-F", "-L", "Catalog", device)
        os.makedirs(scratch)
        run("ntfs-3g", "-o", "user_xattr", device, scratch)
        try:
            run("bash", FILL, scratch)
            for name in ODD_NAMES:
                path = os.path.join(scratch, ODD, name)
                os.makedirs(os.path.dirname(path), exist_ok=True)
                with open(path, "w") as f:
                    f.write(name)
        finally:
            run("umount", scratch)
    finally:
        wait_until(lambda: subprocess.run(["losetup", "-d", device], stderr=subprocess.DEVNULL).returncode == 0, 30,
                   0.1)


def listed_by_ntfsls(partition_file):
    """The paths `ntfsls -R` lists, rooted at "/", without "." and ".."."""
    out = run("ntfsls", "-R", partition_file)
    paths, folder = set(), ""
    for line in out.splitlines():
        if line.endswith(":") and line.startswith("/"):
            folder = "" if line == "/:" else line[:-1]
        elif line and line not in (".", ".."):
            paths.add(folder + "/" + line)
    return paths


def found_over_mount(image, scratch):
    """What find tells over a read-only ntfs-3g mount of the partition: path -> (type, size)."""
    offset, length, _ = partition_of(image)
    device = run("losetup", "-f", "--show", "-r", "-o", str(offset), "--sizelimit", str(length), image).strip()
    entries = {}
    try:
        os.makedirs(scratch, exist_ok=True)
        run("ntfs-3g", "-o", "ro", device, scratch)
        try:
            # NUL-ended: a name may hold a line break.
            for line in run("find", scratch, "-mindepth", "1", "-printf", "%y %s %P\\0").split("\0")[:-1]:
                kind, size, path = line.split(" ", 2)
                kind = {"d": "D", "l": "L"}.get(kind, "F")
                entries["/" + path] = (kind, int(size) if kind == "F" else 0)
        finally:
            run("umount", scratch)
    finally:
        wait_until(lambda: subprocess.run(["losetup", "-d", device], stderr=subprocess.DEVNULL).returncode == 0, 30,
                   0.1)
    return entries


def index_entries(data):
    """The entries of a whole index text: path -> (type, size); fails on a text that is not one."""
    lines = data.decode().split("\n")
    if lines[:3] != ["INDEX_START", "FULL", "#OP SIZE CRTIME MTIME TYPE PATH"] or lines[-2:] != ["INDEX_END", ""]:
        raise AssertionError("not a whole index: %r ... %r" % (lines[:3], lines[-2:]))
    entries = {}
    for line in lines[3:-2]:
        op, size, _, _, kind, path = line.split(" ", 5)
        if op != "C" or path in entries:
            raise AssertionError("unexpected entry line %r" % line)
        entries[path] = (kind, int(size))
    return entries


class CatalogScanOverTheWire(unittest.TestCase):
    def setUp(self):
        reason = skip_reason("mkntfs", "ntfs-3g", "ntfsls", "sfdisk", "setfattr")
        if reason is not None:
            self.skipTest(reason)
        self.keys = make_client_keys()
        self.addCleanup(shutil.rmtree, self.keys, True)
        self.scratch = tempfile.mkdtemp(prefix="zur-catalog-scan-")
        self.addCleanup(shutil.rmtree, self.scratch, True)
        self.agent = TlsAgent(self.keys, before_start=self.build_host, ChallengeClient="false")
        self.addCleanup(self.agent.close)

    def build_host(self, agent):
        """Disk 2 on the controller whose Enum key carries UINumber 160, at SCSI target 3; its volume is E:."""
        disks = os.path.join(agent.root, "disks")
        os.makedirs(disks, exist_ok=True)
        self.image = os.path.join(disks, "%d.img" % DISK)
        make_ntfs_disk(self.image, os.path.join(self.scratch, "fill"))
        with open(os.path.join(disks, "%d.conf" % DISK), "w") as f:
            f.write("scsiport=0\nscsibus=0\nscsitarget=3\nscsilun=0\ninterface=SCSI\nscsiadapter=%s\n"
                    % ADAPTER_KEY.rsplit("\\", 1)[1])
        with open(os.path.join(agent.root, "registry", "HKLM.reg"), "a") as f:
            parts = ADAPTER_KEY.split("\\")
            for n in range(1, len(parts) + 1):
                f.write("\n[%s]\n" % "\\".join(parts[:n]))
            f.write('"LocationInformation" = sz:"PCI bus 0, device 5, function 0"\n'
                    '"ClassGUID" = sz:"{4D36E97B-E325-11CE-BFC1-08002BE10318}"\n'
                    '"Service" = sz:"vioscsi"\n"UINumber" = dword:160\n')
            f.write("\n[%s\\Control]\n" % ADAPTER_KEY)
        # A GPT partition's volume is named by the partition's own GUID; its letter's folder stands for its device.
        offset, _, table = partition_of(self.image)
        os.makedirs(os.path.join(agent.root, "drives", "E"))
        with open(os.path.join(agent.root, "volumes.xml"), "w") as f:
            f.write('<volumes><volume guid="{%s}" letter="E" disk="%d" offset="%d" fs="NTFS" serial="305419896" '
                    'label="Catalog"/></volumes>\n'
                    % (table["partitions"][0]["uuid"].lower(), DISK, offset))

    def request(self, op, job="cat1", **attributes):
        extra = "".join(' %s="%s"' % (k.replace("_", "-"), v) for k, v in attributes.items())
        return ('<catalog-file-scan op="%s" jobname="%s"%s/>' % (op, job, extra)).encode()

    def status(self, job="cat1"):
        return ET.fromstring(self.agent.ask(self.request("status", job)))

    def get(self, job="cat1"):
        """The reply of a get, and the bodies of the messages that follow it before the agent closes the link."""
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, self.request("get", job)))
            reply = read_frame(sock)[2]
            files = []
            if b'status="OK"' in reply:
                files = [read_frame(sock)[2], read_frame(sock)[2]]
            return reply, files

    def test_a_scan_of_the_presented_disk_lists_what_the_ntfs_tools_list(self):
        self.assertEqual(self.agent.ask(self.request("start", disk=IDENTIFIER)),
                         b'<catalog-file-scan jobname="cat1" status="OK"/>')
        states = []
        self.assertTrue(wait_until(lambda: states.append(self.status().get("state")) or states[-1] != "Running",
                                   300, 0.2), states)
        self.assertEqual(states[-1], "Succeeded", ET.tostring(self.status()))

        reply, files = self.get()
        element = ET.fromstring(reply)
        self.assertEqual((element.get("status"), element.get("jobname")), ("OK", "cat1"), reply)
        described = [(f.get("filename"), int(f.get("size")), f.get("sha1")) for f in element.findall("file")]
        self.assertEqual(described, [(name, len(data), hashlib.sha1(data).hexdigest())
                                     for name, data in zip(("scanfs.txt", "index0.txt.gz"), files)])
        report, index = files[0].decode(), gzip.decompress(files[1])
        self.assertEqual(subprocess.run(["gzip", "-t"], input=files[1]).returncode, 0)

        # Fetched once: the job and its files are gone.
        again, _ = self.get()
        self.assertEqual(ET.fromstring(again).get("errorcode"), "5662", again)
        self.assertIn(b"there is no record of this job", again)
        self.assertEqual(self.status().get("state"), "Nonexistent")
        self.assertFalse(os.path.exists(os.path.join(self.agent.install, "tmpdata", "cat1")))

        entries = index_entries(index)
        self.assertTrue(all(path.startswith("E:/") for path in entries), sorted(entries)[:5])
        listed = {path[2:]: value for path, value in entries.items()}
        partition_file = os.path.join(self.scratch, "partition.img")
        offset, length, table = partition_of(self.image)
        run("dd", "if=" + self.image, "of=" + partition_file, "bs=1M", "iflag=skip_bytes,count_bytes",
            "skip=%d" % offset, "count=%d" % length, "status=none")
        # ntfsls lists a name with a line break as two: the odd names are compared with what the mount shows only.
        odd = "/" + ODD + "/"
        self.assertEqual({p for p in listed if not p.startswith(odd)},
                         {p for p in listed_by_ntfsls(partition_file) if not p.startswith(odd)})
        mounted = found_over_mount(self.image, os.path.join(self.scratch, "view"))
        self.assertEqual(listed, {carried(path): value for path, value in mounted.items()})
        self.assertEqual(len(ODD_NAMES) + 1, len([p for p in listed if p.startswith(odd)]), sorted(listed))

        lines = report.splitlines()
        self.assertTrue(lines[0].startswith("VOLUME: volume=E:|pt=GPT|"), lines[0])
        self.assertIn("|fstype=NTFS|", lines[0])
        sector = table.get("sectorsize", 512)
        parts = "".join("|part%d=%d/%d" % (i, p["start"] * sector, p["size"] * sector)
                        for i, p in enumerate(table["partitions"]))
        self.assertTrue(lines[0].endswith(parts), lines[0])
        self.assertEqual(lines[1], "INFO: E: was scanned using direct MFT access on a VSS snapshot")
        self.assertTrue(lines[2].startswith("INFO: Unique Files "), lines[2])
        self.assertTrue(lines[3].startswith("PERFORMANCE: Scanning E: took "), lines[3])

        # The command run by hand on the same host writes the same entries.
        by_hand = subprocess.run([AGENT, "scanfs", "--disk", IDENTIFIER, "-o", "C:\\by-hand.txt.gz"],
                                 env=self.agent.env, capture_output=True, text=True, timeout=300)
        self.assertEqual(by_hand.returncode, 0, by_hand.stderr)
        with gzip.open(os.path.join(self.agent.root, "drives", "C", "by-hand.txt.gz")) as f:
            self.assertEqual(index_entries(f.read()), entries)

    def test_eight_scans_at_once_each_take_their_own_snapshot(self):
        jobs = ["many%d" % n for n in range(8)]
        for job in jobs:
            self.assertEqual(self.agent.ask(self.request("start", job=job, disk=IDENTIFIER)),
                             ('<catalog-file-scan jobname="%s" status="OK"/>' % job).encode())
        self.assertTrue(wait_until(lambda: all(self.status(job).get("state") != "Running" for job in jobs), 600, 0.5))
        states = {job: self.status(job) for job in jobs}
        self.assertEqual({job: "Succeeded" for job in jobs}, {job: s.get("state") for job, s in states.items()},
                         [ET.tostring(s) for s in states.values()])
        indexes = []
        for job in jobs:
            reply, files = self.get(job)
            self.assertEqual(ET.fromstring(reply).get("status"), "OK", reply)
            indexes.append(index_entries(gzip.decompress(files[1])))
        self.assertTrue(indexes[0])
        self.assertTrue(all(index == indexes[0] for index in indexes))

    def test_a_scan_whose_scanner_fails_reports_the_scanners_words(self):
        self.assertEqual(self.agent.ask(self.request("start", job="nodisk", disk="SCSI:0:9:160")),
                         b'<catalog-file-scan jobname="nodisk" status="OK"/>')
        self.assertTrue(wait_until(lambda: self.status("nodisk").get("state") != "Running", 300, 0.2))
        state = self.status("nodisk")
        self.assertEqual((state.get("state"), state.get("errorcode")), ("Failed", "5651"), ET.tostring(state))
        self.assertTrue(state.get("message").startswith("Talvoro Connector: The catalog scan failed; "),
                        state.get("message"))
        self.assertIn("Unmatched SCSI disk 2", state.get("message"))
        folder = os.path.join(self.agent.install, "tmpdata", "nodisk")
        for name in ("scanfs.txt", "index0.txt.gz"):
            self.assertFalse(os.path.exists(os.path.join(folder, name)), name)

    def test_the_folder_of_a_scan_that_ended_with_the_agent_goes_at_the_next_start(self):
        folder = os.path.join(self.agent.install, "tmpdata", "killed")
        self.assertEqual(self.agent.ask(self.request("start", job="killed", disk=IDENTIFIER)),
                         b'<catalog-file-scan jobname="killed" status="OK"/>')
        self.assertTrue(wait_until(lambda: os.path.isdir(folder), 60))
        self.agent.kill()
        log_start = len(self.agent.log_text())
        self.agent.start()
        self.agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)
        self.assertFalse(os.path.exists(folder))


class CatalogScanWithoutRoomTest(unittest.TestCase):
    """A scan whose work folder cannot be made: tmpdata is a small file system of its own (root mounts it) with no
    room left for a folder. The scan fails saying so, instead of leaving the scanner to find no folder."""

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("needs root to mount tmpdata's own file system")
        self.keys = make_client_keys()
        self.addCleanup(shutil.rmtree, self.keys, True)
        self.unmount = None

        def own_file_system(agent):
            self.tmpdata = os.path.join(agent.install, "tmpdata")
            os.makedirs(self.tmpdata, exist_ok=True)
            # Few inodes: filled up with empty folders, it takes no further one.
            self.unmount = small_file_system(self.tmpdata, "size=1m,nr_inodes=64,mode=0755")

        try:
            self.agent = TlsAgent(self.keys, before_start=own_file_system, ChallengeClient="false")
        except BaseException:
            if self.unmount:
                subprocess.run(self.unmount)
            raise
        # The agent goes first, then its folder's file system, then the rest of its root.
        self.addCleanup(self.agent.close)
        self.addCleanup(subprocess.run, self.unmount, check=True)
        self.addCleanup(self.agent.kill)

    def test_a_scan_whose_work_folder_cannot_be_made_says_why(self):
        n = 0
        try:
            while True:
                os.mkdir(os.path.join(self.tmpdata, "filler%d" % n))
                n += 1
        except OSError as error:
            self.assertEqual(error.errno, errno.ENOSPC)
        self.assertEqual(self.agent.ask(b'<catalog-file-scan op="start" jobname="full" disk="SCSI:0:3:160"/>'),
                         b'<catalog-file-scan jobname="full" status="OK"/>')

        def status():
            return ET.fromstring(self.agent.ask(b'<catalog-file-scan op="status" jobname="full"/>'))
        self.assertTrue(wait_until(lambda: status().get("state") != "Running", 300, 0.2))
        state = status()
        self.assertEqual((state.get("state"), state.get("errorcode")), ("Failed", "5651"), ET.tostring(state))
        message = state.get("message")
        self.assertTrue(message.startswith("Talvoro Connector: The catalog scan failed; the work folder "), message)
        self.assertIn("tmpdata\\full cannot be made: There is not enough space on the disk", message)
        self.assertIn("The work folder", self.agent.log_text())
        self.assertNotIn("cannot find the path", message)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]] + sys.argv[1:])
