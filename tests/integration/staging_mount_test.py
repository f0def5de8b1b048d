#!/usr/bin/env python3
"""A staging volume mounted and unmounted over the wire, on the loop tier: the agent discovers the host's volume E:
as a "FileSystem" application, a mount of a backup image attaches the partition of disk 2 that holds E:'s copy
below C:\\Windows\\tal\\ and answers with the mounted map, and the unmount takes it all away again. A mount whose reply
cannot reach the appliance (its link reset while it mounts) takes back what it mounted and its saved requests.

The staging volume is what a backup would have left on the appliance's LUN: disk 2 is an image with a real MBR and
one ext4 partition into which E:'s tree was copied (rsync -aHAX through a loop mount of our own, detached again);
its side record names the LUN. The restore requests describe that volume as the backup job writes it. Needs root,
loop devices and mkfs.ext4; skipped otherwise.
"""
import os
import stat
import subprocess
import unittest
import xml.etree.ElementTree as ET

from loop_host import E_GUID, MIB, RSYNC_CHECK, LoopHostClass, loop_devices_of, reply_of, skip_reason, step, well_formed
from zurtest import OPEN_FOR_BUSINESS, checksum, drop_link, frame, messages_until_closed, run, wait_until

# Disk 2: 64 MiB, its one partition from 1 MiB to the end.
DISK = 2
DISK_BYTES = 64 * MIB
PART_OFFSET = 1 * MIB
PART_BYTES = DISK_BYTES - PART_OFFSET
# A LUN extent's start as the backup records it: the disk manager's key of the partition's starting offset, not the
# offset itself.
PART_START_KEY = (PART_OFFSET * 512 + 16064) // 16065
# The LUN's identifier as the appliance knows it now (page 0x83 of disk 2), and as the backup recorded it.
LUN_ID = "60A98000A1B2C3D4"
BACKED_UP_LUN_ID = "60A98000FFEE0001"
IMAGE = "Image_9"
MOUNT_ROOT = "C:\\Windows\\tal\\"
MOUNT_POINT = MOUNT_ROOT + "Image_9_E"
PROVISIONING = "<provisioning-options><recover>true</recover></provisioning-options>"
# What the tree comparison leaves out: the platform's own marks, and the folder mkfs.ext4 makes.
TREE_CHECK = RSYNC_CHECK + ["--exclude=/lost+found"]


def make_staging_disk(root, source, ntfs=False):
    """disks/2.img: a real MBR, one ext4 partition (NTFS when asked, filled through ntfs-3g) holding a copy of the
    source tree; disks/2.conf names the LUN."""
    disks = os.path.join(root, "disks")
    os.makedirs(disks, exist_ok=True)
    image = os.path.join(disks, "%d.img" % DISK)
    with open(image, "wb") as f:
        f.truncate(DISK_BYTES)
    subprocess.run(["sfdisk", "--quiet", image], input=b"label: dos\nstart=2048, type=%s\n" % (b"7" if ntfs else b"83"),
                   check=True, stdout=subprocess.DEVNULL)
    device = run("losetup", "-f", "--show", "-o", str(PART_OFFSET), "--sizelimit", str(PART_BYTES), image).strip()
    scratch = os.path.join(root, "staging-fill")
    os.makedirs(scratch)
    try:
        if ntfs:
            run("mkntfs", "-Q", "-F", device)
            run("ntfs-3g", device, scratch)
        else:
            run("mkfs.ext4", "-q", "-F", device)
            run("mount", device, scratch)
        try:
            # Holes stay holes: a sparse file of the source may be far larger than the partition. NTFS takes the
            # files and their contents only.
            run("rsync", "-rtS" if ntfs else "-aHAXS", source + "/", scratch + "/")
        finally:
            run("umount", scratch)
    finally:
        # ntfs-3g lets the device go a moment after the unmount.
        wait_until(lambda: subprocess.run(["losetup", "-d", device], stderr=subprocess.DEVNULL).returncode == 0, 30,
                   0.1)
        os.rmdir(scratch)
    with open(os.path.join(disks, "%d.conf" % DISK), "w") as f:
        f.write("page83=%s\n" % LUN_ID)
    return image


def volume_set(source_component=True):
    """The volume set of E:'s backup as the backup job writes it: a staging volume that lies on the backed-up LUN
    from 1 MiB on and holds the volume's component and its FileSystem application, and E: as the live volume."""
    staging_uuid = "\\\\?\\Volume{7e57a9e0-0000-4000-8000-0000000000a1}\\"
    return (
        '<volumeSet uuid="E:\\">'
        '<stagingVolumeGroup>'
        '<stagingVolume extendfs="false" freespace="0" mkfs="true" uuid="E:\\">'
        '<protectableEntities>'
        '<entity entityDisplayName="E:\\" entityName="E:\\" entityPath="E:\\" entityType="FileSystem"/>'
        + ('<PhysicalComponent description="Volume uuid" freespace="0" name="E:\\" totalsize="0" type="vssvolume">'
           '<FilesetDesc filespec="*" path="E:\\" recursive="true"/>'
           '</PhysicalComponent>' if source_component else '') +
        '</protectableEntities>'
        '<recoverableEntities/>'
        '<logicalVolume blockSize="4096" fileRecordSize="1024" fsType="NTFS" isClustered="false" mountPoint="E:\\" '
        'uniqueId="%s:%d:%d" volName="%s">'
        '<hostObject uniqueId="%s" volumeLength="%d" volumeStartOffset="%d"/>'
        '</logicalVolume>'
        '</stagingVolume>'
        '</stagingVolumeGroup>'
        '<liveVolumeGroup>'
        '<liveVolume uuid="\\\\?\\Volume%s\\">'
        '<logicalVolume fsType="NTFS" isClustered="false" mountPoint="E:\\" volName="\\\\?\\Volume%s\\"/>'
        '</liveVolume>'
        '</liveVolumeGroup>'
        '</volumeSet>' % (BACKED_UP_LUN_ID, PART_START_KEY, PART_BYTES, staging_uuid, BACKED_UP_LUN_ID, PART_BYTES,
                          PART_START_KEY, E_GUID, E_GUID))


def restore_init(image, opname, applications, more="", source_component=True, job="Job_9"):
    """A restore-init whose backup metadata is E:'s out-of-band backup."""
    return ('<restore-init jobname="%s" backupname="%s" opname="%s">'
            '<hostObjectMetadata><backupHost hostName="backuphost" ostype="Win32">'
            '<applicationsAndVolumesets datamovementmode="outofband">'
            '<applications>%s</applications>'
            '<volumeSets>%s</volumeSets>'
            '</applicationsAndVolumesets>'
            '</backupHost></hostObjectMetadata>%s</restore-init>'
            % (job, image, opname, applications, volume_set(source_component), more)).encode()


def sending(content):
    """The announcement of one configuration file "a.xml" with the content, which follows the request."""
    return '<sending filename="a.xml" length="%d" filechecksum="%d" fileindex="1"/>' % (len(content), checksum(content))


def restore_prepare(backed_up_lun_id):
    """Maps the backed-up LUN to disk 2, as the appliance presents it now, and asks for the image's volume at
    MOUNT_POINT without a drive letter."""
    return ('<restore-prepare><hostObject2zorObject2retoreObjectMappings>'
            '<objectMapping hostBackupObjectId="%s" restoeObjectId="%s" index="0"/>'
            '</hostObject2zorObject2retoreObjectMappings>'
            '<restore-options default-dl="false">'
            '<restore-option name="mountpointperimage" value="%s"/>'
            '</restore-options></restore-prepare>' % (backed_up_lun_id, LUN_ID, MOUNT_POINT)).encode()


SKIP = skip_reason("mkfs.ext4", "sfdisk")


class StagingHost(LoopHostClass):
    """The host of a whole test class: a LoopHost whose disk 2 holds a copy of E:'s tree, on NTFS when the class
    says so."""
    ntfs = False

    @classmethod
    def setUpClass(cls):
        cls.start_agent(lambda host: [make_staging_disk(host.root, host.e_folder, cls.ntfs)])


@unittest.skipIf(SKIP, SKIP)
class StagingMountTest(StagingHost, unittest.TestCase):

    def step(self, sock, request, root):
        return step(self, sock, request, root)

    def mounts_below_mount_root(self):
        folder = self.agent.host_folder(MOUNT_ROOT)
        return [m for m in self.agent.mounts_below_root() if m == folder or m.startswith(folder + "/")]

    def tmpdata_files(self, image):
        if not os.path.isdir(self.agent.tmpdata):
            return []
        return sorted(name for name in os.listdir(self.agent.tmpdata) if name.startswith(image + "_"))

    def test_a_start_after_a_kill_removes_the_job_folder_that_an_unremountable_set_names(self):
        """The job folder of a saved set is the one its restore-init names, not the one of the image's number: a
        whole mount Image_7 of job Job_3 and a mount Image_3 of job Job_12 that the kill cut short, each with a
        configuration file in its job's folder. The next start removes Image_3's set and Job_12, and keeps Job_3
        with Image_7's set, which can still be remounted."""
        application = self.agent.e_application()
        whole, partial = b"<config of='Job_3'/>", b"<config of='Job_12'/>"
        with self.agent.connect() as sock:
            sock.settimeout(300)
            sock.sendall(frame(0, 0, restore_init("Image_7", "mount", application, sending(whole), job="Job_3")) +
                         frame(0, 0, whole))
            self.assertEqual("OK", ET.fromstring(reply_of(sock)).get("value"))
            self.step(sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            _, reply = self.step(sock, b'<restore-mount restoreoptions=""/>', "restore-mount")
        whole_set = ["Image_7_%s" % name for name in
                     ("restore-init", "restore-mount", "restore-mount_response", "restore-prepare")]
        wait_until(lambda: self.tmpdata_files("Image_7") == whole_set, 30)
        self.assertEqual(whole_set, self.tmpdata_files("Image_7"))
        # The second mount waits for its restore-prepare when the agent is killed.
        sock = self.agent.connect()
        try:
            sock.settimeout(300)
            sock.sendall(frame(0, 0, restore_init("Image_3", "mount", application, sending(partial), job="Job_12")) +
                         frame(0, 0, partial))
            self.assertEqual("OK", ET.fromstring(reply_of(sock)).get("value"))
            self.assertEqual(["Image_3_restore-init"], self.tmpdata_files("Image_3"))
            with open(os.path.join(self.agent.tmpdata, "Job_12", "a.xml"), "rb") as f:
                self.assertEqual(partial, f.read())
            self.agent.kill()
        finally:
            sock.close()

        log_start = len(self.agent.log_text())
        self.agent.start()
        self.agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)
        self.assertEqual([], self.tmpdata_files("Image_3"))
        self.assertFalse(os.path.exists(os.path.join(self.agent.tmpdata, "Job_12")))
        self.assertEqual(whole_set, self.tmpdata_files("Image_7"))
        with open(os.path.join(self.agent.tmpdata, "Job_3", "a.xml"), "rb") as f:
            self.assertEqual(whole, f.read())

        # Image_7 is still mounted: its unmount takes it away.
        volume_map = ET.tostring(reply.find("applications")).decode()
        with self.agent.connect() as sock:
            sock.settimeout(300)
            self.step(sock, restore_init("Image_7", "unmount", application, volume_map, job="Job_3"), "restore-init")
            self.step(sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            self.step(sock, b"<restore-unmount/>", "restore-unmount")
        self.assertEqual([], self.mounts_below_mount_root())
        self.assertEqual([], loop_devices_of(self.agent.images[0]))

    def test_discover_reports_the_volume_as_a_file_system_application(self):
        replies = self.agent.discover()
        self.assertEqual(1, len(replies), replies)
        well_formed(self, replies[0])
        reply = ET.fromstring(replies[0])
        self.assertEqual(("discover", "OK"), (reply.tag, reply.get("value")))
        self.assertIsNotNone(reply.find("host"))
        self.assertEqual(["ZurOzira"], [a.get("name") for a in reply.find("hostagents")])
        self.assertIn(("E:\\", "FileSystem"), [(a.get("name"), a.get("type")) for a in reply.find("applications")])

    def test_mount_then_unmount_of_the_staging_volume(self):
        application = self.agent.e_application()
        reference = os.path.join(self.agent.root, "reference-E")
        run("rsync", "-aHAX", self.agent.e_folder + "/", reference + "/")

        # The mount: the staging volume comes up below C:\Windows\tal\ with E:'s tree on it.
        with self.agent.connect() as sock:
            sock.settimeout(300)
            # Provisioning options make the mount application-aware: the reply discovers what the volume holds.
            self.step(sock, restore_init(IMAGE, "mount", application, PROVISIONING), "restore-init")
            self.step(sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            body, reply = self.step(sock, b'<restore-mount restoreoptions=""/>', "restore-mount")
        well_formed(self, body)
        vols = reply.findall("applications/app/vol")
        self.assertEqual(["E:\\"], [v.get("backedupmountpoint") for v in vols], body)
        mounted = vols[0].get("mountedmountpoint")
        self.assertEqual(MOUNT_POINT.lower(), mounted.rstrip("\\").lower(), body)
        discovered = [(a.get("name"), a.get("type")) for a in reply.findall("discover/applications/application")]
        self.assertIn(mounted, [name for name, kind in discovered if kind == "FileSystem"], body)

        folder = self.agent.host_folder(mounted)
        source = run("findmnt", "-n", "-o", "SOURCE", "-M", folder).strip()
        self.assertIn(source, loop_devices_of(self.agent.images[0]))
        self.assertEqual("", run(*TREE_CHECK, self.agent.e_folder + "/", folder + "/"))
        saved = ["%s_%s" % (IMAGE, name) for name in
                 ("restore-init", "restore-mount", "restore-mount_response", "restore-prepare")]
        # The reply is saved once it has been sent: the file may come a moment after the reply.
        wait_until(lambda: self.tmpdata_files(IMAGE) == saved, 30)
        self.assertEqual(saved, self.tmpdata_files(IMAGE))
        for name in saved:
            self.assertEqual(0o600, stat.S_IMODE(os.stat(os.path.join(self.agent.tmpdata, name)).st_mode), name)

        # The unmount names the volumes of the mount's map; everything the mount made goes.
        volume_map = ET.tostring(reply.find("applications")).decode()
        with self.agent.connect() as sock:
            sock.settimeout(300)
            self.step(sock, restore_init(IMAGE, "unmount", application, volume_map), "restore-init")
            self.step(sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            self.step(sock, b"<restore-unmount/>", "restore-unmount")
        self.assertEqual([], self.mounts_below_mount_root())
        self.assertEqual([], loop_devices_of(self.agent.images[0]))
        self.assertEqual([], os.listdir(self.agent.host_folder(MOUNT_ROOT)))
        wait_until(lambda: self.tmpdata_files(IMAGE) == [], 30)
        self.assertEqual([], self.tmpdata_files(IMAGE))
        self.assertEqual("", run(*TREE_CHECK, reference + "/", self.agent.e_folder + "/"))
        self.assertEqual("hello-connector", ET.fromstring(self.agent.ask(b"<hello-connector/>")).tag)

    def test_an_unmount_of_an_image_with_a_file_held_open_fails_and_leaves_it_mounted(self):
        """A file of the mounted image is held open: the unmount says it failed, and the image stays mounted, whole
        and readable, on its loop device. Once the file is let go the same unmount takes it all away."""
        application = self.agent.e_application()
        with self.agent.connect() as sock:
            sock.settimeout(300)
            self.step(sock, restore_init(IMAGE, "mount", application), "restore-init")
            self.step(sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            _, reply = self.step(sock, b'<restore-mount restoreoptions=""/>', "restore-mount")
        folder = self.agent.host_folder(reply.find("applications/app/vol").get("mountedmountpoint"))
        volume_map = ET.tostring(reply.find("applications")).decode()
        device = run("findmnt", "-n", "-o", "SOURCE", "-M", folder).strip()

        def unmount():
            with self.agent.connect() as sock:
                sock.settimeout(300)
                self.step(sock, restore_init(IMAGE, "unmount", application, volume_map), "restore-init")
                self.step(sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
                sock.sendall(frame(0, 0, b"<restore-unmount/>"))
                return [ET.fromstring(body) for body in messages_until_closed(sock)]

        with open(os.path.join(folder, "docs", "report.txt"), "rb") as held:
            replies = unmount()
            self.assertEqual([("restore-unmount", "failed")], [(r.tag, r.get("value")) for r in replies],
                             [r.attrib for r in replies])
            self.assertTrue(replies[0].get("errorcode"), replies[0].attrib)
            self.assertEqual(device, run("findmnt", "-n", "-o", "SOURCE", "-M", folder).strip())
            self.assertEqual([device], loop_devices_of(self.agent.images[0]))
            self.assertEqual("", run(*TREE_CHECK, self.agent.e_folder + "/", folder + "/"))
            self.assertEqual(b"quarterly figures\n" * 100, held.read())

        self.assertEqual([("restore-unmount", "OK")], [(r.tag, r.get("value")) for r in unmount()])
        self.assertEqual([], self.mounts_below_mount_root())
        self.assertEqual([], loop_devices_of(self.agent.images[0]))

    def test_a_mount_that_finds_no_staging_volume_fails_with_5068(self):
        """No reply to restore-mount, the link closes, and nothing is mounted: neither when restore-prepare maps a LUN
        that no staging volume lies on, nor when no service restores the volume set (one without its source volume's
        component), which must not be reported mounted at the backed-up place, the host's own E:."""
        application = self.agent.e_application()
        cases = [
            ("a LUN no staging volume lies on", "Image_10", "60A98000DEAD0010", True),
            ("a set no service restores", "Image_11", BACKED_UP_LUN_ID, False),
        ]
        for name, image, backed_up_lun_id, source_component in cases:
            with self.subTest(name):
                log_start = len(self.agent.log_text())
                with self.agent.connect() as sock:
                    sock.settimeout(300)
                    self.step(sock, restore_init(image, "mount", application, PROVISIONING, source_component),
                              "restore-init")
                    self.step(sock, restore_prepare(backed_up_lun_id), "restore-prepare")
                    sock.sendall(frame(0, 0, b'<restore-mount restoreoptions=""/>'))
                    self.assertEqual([], messages_until_closed(sock))
                self.agent.wait_for_log(r"errcode\W*5068", start_at=log_start)
                self.assertEqual([], self.mounts_below_mount_root())
                self.assertEqual([], loop_devices_of(self.agent.images[0]))

    def test_a_mount_whose_reply_cannot_go_out_is_taken_back(self):
        application = self.agent.e_application()
        log_start = len(self.agent.log_text())
        sock = self.agent.connect()
        try:
            sock.settimeout(300)
            self.step(sock, restore_init("Image_12", "mount", application, PROVISIONING), "restore-init")
            self.step(sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            sock.sendall(frame(0, 0, b'<restore-mount restoreoptions=""/>'))
            self.agent.wait_for_log("Entering mountMappedVolumes", start_at=log_start)
        finally:
            drop_link(sock)
        self.agent.wait_sessions_ended()
        self.agent.wait_for_log(r"errcode\W*5017", start_at=log_start)
        self.assertEqual([], self.mounts_below_mount_root())
        self.assertEqual([], loop_devices_of(self.agent.images[0]))
        self.assertEqual([], self.tmpdata_files("Image_12"))
        self.assertFalse(os.path.exists(os.path.join(self.agent.tmpdata, "Job_9")))

        # The appliance's next try mounts the image, and its unmount takes it away.
        with self.agent.connect() as sock:
            sock.settimeout(300)
            self.step(sock, restore_init("Image_12", "mount", application, PROVISIONING), "restore-init")
            self.step(sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            _, reply = self.step(sock, b'<restore-mount restoreoptions=""/>', "restore-mount")
        volume_map = ET.tostring(reply.find("applications")).decode()
        with self.agent.connect() as sock:
            sock.settimeout(300)
            self.step(sock, restore_init("Image_12", "unmount", application, volume_map), "restore-init")
            self.step(sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            self.step(sock, b"<restore-unmount/>", "restore-unmount")
        self.assertEqual([], self.mounts_below_mount_root())
        self.assertEqual([], loop_devices_of(self.agent.images[0]))


NTFS_SKIP = skip_reason("mkntfs", "ntfs-3g", "sfdisk")


@unittest.skipIf(NTFS_SKIP, NTFS_SKIP)
class NtfsMountAcrossRestartsTest(StagingHost, unittest.TestCase):
    """An NTFS staging volume mounted by a mount job is served by ntfs-3g's daemon, which belongs to the mount and not
    to the agent: the mounted image stays readable across the agent's SIGTERM stop, a SIGKILL and each next start,
    and the unmount afterwards takes it all away."""
    ntfs = True

    def assert_readable(self, folder, when):
        """The mounted copy holds E:'s files, byte for byte (its symbolic link was not copied onto NTFS)."""
        self.assertEqual("", run("rsync", "-rnci", "--delete", "--exclude=/note-symlink", self.agent.e_folder + "/",
                                 folder + "/"), when)

    def restart(self, end):
        end()
        log_start = len(self.agent.log_text())
        self.agent.start()
        self.agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)

    def test_the_mounted_image_outlives_a_stop_and_a_kill_of_the_agent(self):
        application = self.agent.e_application()
        with self.agent.connect() as sock:
            sock.settimeout(300)
            step(self, sock, restore_init(IMAGE, "mount", application), "restore-init")
            step(self, sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            _, reply = step(self, sock, b'<restore-mount restoreoptions=""/>', "restore-mount")
        mounted = reply.find("applications/app/vol").get("mountedmountpoint")
        folder = self.agent.host_folder(mounted)
        self.assertEqual("fuseblk", run("findmnt", "-n", "-o", "FSTYPE", "-M", folder).strip())
        self.assert_readable(folder, "mounted")

        self.restart(lambda: self.agent.stop(timeout=60))
        self.assert_readable(folder, "after a stop and a start")
        self.restart(self.agent.kill)
        self.assert_readable(folder, "after a kill and a start")

        volume_map = ET.tostring(reply.find("applications")).decode()
        with self.agent.connect() as sock:
            sock.settimeout(300)
            step(self, sock, restore_init(IMAGE, "unmount", application, volume_map), "restore-init")
            step(self, sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            step(self, sock, b"<restore-unmount/>", "restore-unmount")
        self.assertEqual([], [m for m in self.agent.mounts_below_root() if m == folder])
        self.assertTrue(wait_until(lambda: loop_devices_of(self.agent.images[0]) == [], 30),
                        "the staging disk is still attached")


if __name__ == "__main__":
    unittest.main()
