#!/usr/bin/env python3
"""Backups of a Hyper-V virtual machine through the change-tracking (RCT) connector, over the wire, on the loop tier:
the appliance's side of each job is played here, step by step, and what each job did is checked on the staging disk
and in the machine's file of the Hyper-V host.

The connector is loaded from rct_connector.conf. The machine vm1 keeps its configuration and one disk, a .vhdx that
qemu-img made, on E:; the host keeps two older reference points of it, one named as the agent names its own. Disk 1
is an empty 512 MiB image that the appliance presents as the staging LUN. The first job takes a production
checkpoint, copies the machine's files onto the staging volume and turns the checkpoint into a reference point,
whose identifier every staging volume of the job's metadata carries as its change identifier. The second job is
given that identifier: qemu-io writes to the disk where its change list (the image-management stand-in's
"<disk>.changes") says the disk changed since the point, and only those ranges are copied. The last job meets a disk
added on C: between its identify and freeze steps and fails, leaving no checkpoint on the machine.
Needs root, loop devices, ntfs-3g, mkntfs and the qemu tools; skipped otherwise.
"""
import os
import re
import shutil
import unittest
import xml.etree.ElementTree as ET

from loop_host import MIB, LoopHost, add_staging_disk, loop_devices_of, reply_of, skip_reason, staging_view, step
from zurtest import frame, make_client_keys, messages_until_closed, run

DISK = 1
DISK_BYTES = 512 * MIB
LUN_ID = "60A98000B0B0C0D4"
VM = "vm1"
VM_ID = "6d1f2a3b-0000-4000-8000-0000000000b1"
WRITER = "Microsoft Hyper-V VSS Writer"
VHDX_BYTES = 64 * MIB
FIRST_DATA = 16 * MIB
# Where the second job's changes are written, and how much: two ranges inside the data the disk already holds (a
# range on a block the disk has yet to allocate is copied with its whole new block).
CHANGES = [(2 * MIB, 1 * MIB), (12 * MIB, 512 * 1024)]
FILE_LIST_CHANGED = 5277
MACHINE = ("name=%s\nstate=2\ngeneration=2\nsnapshottype=5\nversion=9.0\n"
           "configuration=E:\\VMs\\vm1|Virtual Machines\\vm1.vmcx|E:\\VMs\\vm1\\Snapshots\n"
           "controller=scsi\n"
           "drive=disk|0|0|E:\\VMs\\vm1\\disk.vhdx\n"
           "referencepoint=Talvoro Backup Job_0 (vm1, 2020-01-01 00:00)\n"
           "referencepoint=Replica point\n" % VM)


def vm_host(host):
    """The staging LUN, the machine's files on E:, its Hyper-V machine file and the RCT connector's configuration."""
    image = add_staging_disk(host, LUN_ID, DISK, DISK_BYTES)
    folder = os.path.join(host.e_folder, "VMs", "vm1")
    os.makedirs(os.path.join(folder, "Virtual Machines"))
    with open(os.path.join(folder, "Virtual Machines", "vm1.vmcx"), "wb") as f:
        f.write(os.urandom(12345))
    disk = os.path.join(folder, "disk.vhdx")
    run("qemu-img", "create", "-q", "-f", "vhdx", disk, str(VHDX_BYTES))
    run("qemu-io", "-f", "vhdx", "-c", "write -P 0x5a 0 %d" % FIRST_DATA, disk)

    vms = os.path.join(host.root, "hyperv", "vms")
    os.makedirs(vms)
    with open(os.path.join(vms, VM_ID + ".conf"), "w") as f:
        f.write(MACHINE)
    with open(os.path.join(host.config, "rct_connector.conf"), "w") as f:
        f.write("# the change-tracking connector\nstatic RctProvider\n")
    return [image]


def backup_start(job):
    return ('<backup-start jobname="%s" level="volume"><application name="%s" type="%s" path="%s" options=""/>'
            '</backup-start>' % (job, VM, WRITER, VM_ID)).encode()


def backup_prepare(component, preformatted, change_id=None):
    change = ' changeid="%s"' % change_id if change_id is not None else ""
    return ('<backup-prepare><appcomponents><appcomponent compuuid="%s" staginglun="%s" preformatted="%s"%s/>'
            '</appcomponents></backup-prepare>' % (component, LUN_ID, "true" if preformatted else "false",
                                                   change)).encode()


def statistic(reply, name):
    found = [s.get("value") for s in reply.findall("stats/stat") if s.get("name") == name]
    if len(found) != 1:
        raise AssertionError("no single stat %s in %s" % (name, ET.tostring(reply)))
    return int(found[0])


SKIP = skip_reason("ntfs-3g", "mkntfs", "sfdisk", "qemu-img", "qemu-io")


@unittest.skipIf(SKIP, SKIP)
class RctBackupTest(unittest.TestCase):
    """The steps build on each other and run in the order of their names: a step whose predecessor failed is
    skipped."""

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        try:
            cls.agent = LoopHost(cls.keys, add_disks=vm_host, **{"Log.Generic": "DEBUG"})
        except BaseException:
            shutil.rmtree(cls.keys, ignore_errors=True)
            raise
        cls.image = cls.agent.images[0]
        cls.done = set()
        cls.results = {}

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def needs(self, *steps):
        missing = [s for s in steps if s not in self.done]
        if missing:
            self.skipTest("an earlier step failed: %s" % ", ".join(missing))

    def machine_file(self):
        with open(os.path.join(self.agent.root, "hyperv", "vms", VM_ID + ".conf")) as f:
            return f.read()

    def vm_path(self, *parts):
        return os.path.join(self.agent.e_folder, "VMs", "vm1", *parts)

    def reference_points(self):
        """The machine's reference points: (name, InstanceID) in file order."""
        points = []
        for line in self.machine_file().splitlines():
            if line.startswith("referencepoint="):
                points.append([line[len("referencepoint="):], None])
            elif line.startswith("referencepointid="):
                points[-1][1] = line[len("referencepointid="):]
        return [tuple(p) for p in points]

    def backup(self, job, preformatted, change_id=None):
        """Runs one backup job of the machine to its end; the backup-finish reply."""
        with self.agent.connect() as sock:
            sock.settimeout(240)
            sock.sendall(frame(0, 0, backup_start(job)))
            body = reply_of(sock)
            reply = ET.fromstring(body)
            self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
            components = [c.get("compuuid") for c in reply.findall("appcomponents/appcomponent")]
            # One staging volume: every file of the machine lies on E:.
            self.assertEqual(1, len(components), body)
            step(self, sock, backup_prepare(components[0], preformatted, change_id), "backup-prepare")
            for name in ("backup-freeze", "backup-unfreeze", "backup-cleanup"):
                step(self, sock, b"<%s/>" % name.encode(), name)
            body, reply = step(self, sock, b"<backup-finish/>", "backup-finish")
            for _ in reply.findall("configFiles/sending"):
                reply_of(sock)
            self.assertEqual([], messages_until_closed(sock))
        self.agent.wait_sessions_ended()
        return body, reply

    def assert_converted(self, job, body, reply):
        """The job's checkpoint is the machine's one reference point of the agent's, and every staging volume of
        the job's metadata names it as its change identifier; the change identifier."""
        self.assertNotIn("checkpoint=", self.machine_file())
        ours = [(name, instance) for name, instance in self.reference_points() if name.startswith("Talvoro Backup Job")]
        self.assertEqual(1, len(ours), self.machine_file())
        self.assertTrue(re.match(r"Talvoro Backup %s \(vm1, \d{4}-\d\d-\d\d \d\d:\d\d\)$" % job, ours[0][0]), ours)
        names = [name for name, _ in self.reference_points()]
        self.assertIn("Replica point", names)
        self.assertNotIn("Talvoro Backup Job_0 (vm1, 2020-01-01 00:00)", names)
        change_id = "%s,%s" % (ours[0][1], VM_ID)
        volumes = list(reply.iter("stagingVolume"))
        self.assertTrue(volumes, body)
        self.assertEqual([change_id] * len(volumes), [v.get("changeid") for v in volumes], body)
        return change_id

    def assert_staged_as_live(self, names):
        """The named files of the machine are on the staging volume byte for byte, and its disk holds the same
        virtual bytes as the live one."""
        self.assertEqual([], loop_devices_of(self.image), "the job left the staging disk attached")
        with staging_view(self.image, os.path.join(self.agent.root, "staging-view")) as folder:
            for name in names:
                run("cmp", self.vm_path(*name), os.path.join(folder, "VMs", "vm1", *name))
            compared = run("qemu-img", "compare", "-f", "vhdx", "-F", "vhdx", self.vm_path("disk.vhdx"),
                           os.path.join(folder, "VMs", "vm1", "disk.vhdx"))
            self.assertIn("Images are identical.", compared)

    def test_1_full_backup(self):
        body, reply = self.backup("Job_1", preformatted=False)
        self.assertGreaterEqual(statistic(reply, "statBytesCopied"), FIRST_DATA, body)
        self.assertEqual(statistic(reply, "statApplicationReservedSize"), statistic(reply, "statDeviceSize"), body)
        self.assertGreater(statistic(reply, "statDeviceSize"), 0, body)
        self.results["change-1"] = self.assert_converted("Job_1", body, reply)
        self.results["copied-1"] = statistic(reply, "statBytesCopied")
        self.assert_staged_as_live([("Virtual Machines", "vm1.vmcx"), ("disk.vhdx",)])
        self.assertIn("Hyper-V VM vm1 will be backed up using native Hyper-V Checkpoints and RCT", self.agent.log_text())
        self.done.add("full")

    def test_2_incremental_backup(self):
        self.needs("full")
        # The disk's change list answers for the point's tracking identifiers: the ranges written now follow them.
        disk = self.vm_path("disk.vhdx")
        with open(disk + ".changes") as f:
            ids = [line for line in f.read().splitlines() if line.startswith("id=")]
        self.assertTrue(ids, "the conversion named no tracking identifier in the change list")
        for offset, length in CHANGES:
            run("qemu-io", "-f", "vhdx", "-c", "write -P 0xc3 %d %d" % (offset, length), disk)
        with open(disk + ".changes", "w") as f:
            f.write("".join(line + "\n" for line in ids) +
                    "".join("%d %d\n" % (offset, length) for offset, length in CHANGES))

        body, reply = self.backup("Job_2", preformatted=True, change_id=self.results["change-1"])
        copied = statistic(reply, "statBytesCopied")
        changed = sum(length for _, length in CHANGES)
        self.assertGreaterEqual(copied, changed, body)
        self.assertLess(copied, FIRST_DATA // 2, body)
        self.assertLess(copied, self.results["copied-1"], body)
        self.assertIn("--rct=" + self.results["change-1"], self.agent.log_text())
        self.assert_converted("Job_2", body, reply)
        self.done.add("incremental")

    # The disk's file is sparse: the holes of the file must not reach the disk attached for the copy.
    def test_2b_the_incremental_copy_holds_the_live_disks_bytes(self):
        self.needs("incremental")
        self.assert_staged_as_live([("Virtual Machines", "vm1.vmcx")])

    def test_3_a_disk_added_between_identify_and_freeze_fails_and_leaves_no_checkpoint(self):
        self.needs("full")
        before = self.machine_file()
        extra_folder = os.path.join(self.agent.root, "drives", "C", "VMs")
        os.makedirs(extra_folder, exist_ok=True)
        run("qemu-img", "create", "-q", "-f", "vhdx", os.path.join(extra_folder, "extra.vhdx"), str(8 * MIB))
        log_start = len(self.agent.log_text())
        with self.agent.connect() as sock:
            sock.settimeout(240)
            sock.sendall(frame(0, 0, backup_start("Job_3")))
            body = reply_of(sock)
            reply = ET.fromstring(body)
            self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
            component = reply.find("appcomponents/appcomponent").get("compuuid")
            step(self, sock, backup_prepare(component, True), "backup-prepare")
            # Now the machine gets a disk on C:, which no staging volume of the job was made for.
            with open(os.path.join(self.agent.root, "hyperv", "vms", VM_ID + ".conf"), "w") as f:
                f.write(before.replace("drive=disk|0|0|E:\\VMs\\vm1\\disk.vhdx\n",
                                       "drive=disk|0|0|E:\\VMs\\vm1\\disk.vhdx\ndrive=disk|0|1|C:\\VMs\\extra.vhdx\n"))
            sock.sendall(frame(0, 0, b"<backup-freeze/>"))
            replies = messages_until_closed(sock)
        self.agent.wait_sessions_ended()
        failed = [ET.fromstring(r) for r in replies if ET.fromstring(r).get("value") == "failed"]
        self.assertTrue(failed, replies)
        self.assertEqual(str(FILE_LIST_CHANGED), failed[0].get("errorcode"), replies)
        log = self.agent.log_text()[log_start:]
        self.assertIn("populateFileList: List of volumes changed between identify and sync: {E:\\} vs. {C:\\, E:\\}",
                      log)
        # The checkpoint the freeze made went with the failed job; the reference point of the last good job stays.
        machine = self.machine_file()
        self.assertNotIn("checkpoint=", machine)
        self.assertEqual(len(self.reference_points()), 2, machine)
        self.assertEqual([], self.agent.mounts_below_root())


if __name__ == "__main__":
    unittest.main()
