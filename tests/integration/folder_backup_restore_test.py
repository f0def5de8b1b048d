#!/usr/bin/env python3
"""Out-of-band backups of a folder volume over the wire, on the loop tier, and the restore that copies a file back:
the appliance's side of each job is played here, step by step, and what each job did is checked on the disks.

E: is a folder holding a tree with what NTFS can carry (links, ACLs, xattrs, a sparse file, odd names); its root is
read-only, of another owner, with ACLs, an extended attribute and old times, which the copies carry too. Disk 1 is an
empty 512 MiB image that the appliance presents as the staging LUN (its side record's page83). The first job
partitions and formats it and copies E:'s snapshot onto it; the second sends the first one's catalog and copies only
what changed; two more are held by the copy engine's pause file and cancelled, one of them after its link dropped,
each leaving E: and the staging volume as they were; then a restore brings a deleted file back from the staging
volume in place, and the next one fills E: again after it was emptied, its root's owner, mode and ACL included;
one takes a tree deeper than the host's 4,096-byte path limit to the staging volume and back; and the last is a
restore whose link drops while its copy runs, which ends as every job whose link drops does (5017). No job keeps
its folder in tmpdata once it has ended.
E: also holds a program with a file capability, a file with trusted.* and security.* attributes, a named pipe, a
socket and device nodes. ntfs-3g keeps security.* and trusted.* xattrs but lists neither: the backups carry them in
the platform layer's own form, the restores put them back and leave them on the files they find whole; the pipe is
copied, and the socket and the device nodes, which no copy can carry, are named in each backup's events.
Needs root, loop devices, ntfs-3g, mkntfs and getcap; skipped otherwise.
"""
import contextlib
import os
import shutil
import time
import unittest
import xml.etree.ElementTree as ET

from deep_tree import deep_differences, make_chain, same_file
from loop_host import (CAPABILITY_TOLD, HIDDEN_ATTRIBUTE_FILES, MIB, PAUSE, RSYNC_CHECK, UNCOPYABLE,
                       WITHOUT_UNCOPYABLE, LoopHostClass, add_staging_disk, attributes, backup_prepare, backup_start,
                       capability, copy_engine_children, loop_devices_of, make_special_entries, reply_of, skip_reason,
                       staging_view, step, well_formed)
from zurtest import checksum, drop_link, frame, messages_until_closed, run, wait_until

DISK = 1
DISK_BYTES = 512 * MIB
# The staging LUN's identifier: the appliance names it, disk 1's side record answers to it.
LUN_ID = "60A98000B0B0C0C1"
# What lies on the staging volume and not on E:: the copy engine's own folder; ntfs-3g lists no ACL xattr (rsync's
# -A compares the ACLs themselves) and neither security.* nor trusted.* ones, which are compared in their carried
# form (attributes(carried=True)).
STAGING_CHECK = RSYNC_CHECK + ["--filter=-x system.*", "--filter=-x security.*", "--filter=-x trusted.*",
                               "--exclude=/.talvoro"] + WITHOUT_UNCOPYABLE
JOB_CANCELED = 5140
SKIPPED_WARNING = "Files were skipped by the copy; the job's events name them"


def empty_staging_disk(host):
    """disks/1.img: 512 MiB of nothing, no partition table; its side record names the LUN."""
    return [add_staging_disk(host, LUN_ID, DISK, DISK_BYTES)]


def copy_tree(source, target):
    run("rsync", "-aHAXS", "--delete", source + "/", target + "/")


def write_file(path, data):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def statistic(reply, name):
    found = [s.get("value") for s in reply.findall("stats/stat") if s.get("name") == name]
    if len(found) != 1:
        raise AssertionError("no single stat %s in %s" % (name, ET.tostring(reply)))
    return int(found[0])


SKIP = skip_reason("ntfs-3g", "mkntfs", "sfdisk", "getfattr", "getcap", "setcap")


@unittest.skipIf(SKIP, SKIP)
class FolderBackupRestoreTest(LoopHostClass, unittest.TestCase):
    """The steps build on each other and run in the order of their names: a step whose predecessor failed is
    skipped."""

    @classmethod
    def setUpClass(cls):
        cls.start_agent(empty_staging_disk)
        cls.image = cls.agent.images[0]
        cls.done = set()
        cls.results = {}

    @classmethod
    def tearDownClass(cls):
        with contextlib.suppress(OSError):
            os.remove(os.path.join(cls.agent.root, PAUSE))
        super().tearDownClass()

    def needs(self, *steps):
        missing = [s for s in steps if s not in self.done]
        if missing:
            self.skipTest("an earlier step failed: %s" % ", ".join(missing))

    # --- What the jobs leave ---

    @contextlib.contextmanager
    def staging_volume(self):
        """The staging volume mounted read-only by the test (ntfs-3g, ACLs and xattrs shown); its folder."""
        self.assertEqual([], loop_devices_of(self.image), "the job left the staging disk attached")
        with staging_view(self.image, os.path.join(self.agent.root, "staging-view")) as folder:
            yield folder

    def assert_same_tree(self, expected, actual, check=RSYNC_CHECK):
        self.assertEqual("", run(*check, expected + "/", actual + "/"))

    def assert_staging_holds(self, expected, staging):
        """The staging volume holds the tree as it was, its root's own owner, mode, ACL, extended attributes and
        times included, and nothing of what no copy can carry."""
        self.assertEqual("", run(*STAGING_CHECK, expected + "/", staging + "/"))
        for name in HIDDEN_ATTRIBUTE_FILES:
            self.assertEqual(attributes(os.path.join(expected, name)),
                             attributes(os.path.join(staging, name), carried=True), name)
        for name, _ in UNCOPYABLE:
            self.assertFalse(os.path.lexists(os.path.join(staging, name)), name)

    def assert_names_what_it_left_out(self, replies):
        """A backup's replies warn that it skipped entries and name each that no copy can carry, with its reason."""
        warnings = [r.get("warningmessage") for r in replies if r.get("warningmessage")]
        self.assertIn(SKIPPED_WARNING, warnings, [ET.tostring(r) for r in replies])
        # The skipped-files event: per reason a header "Skipped <n> files ... because: <reason>:", then its paths.
        named = {}
        reason = None
        for event in (e.get("eventmsg", "") for r in replies for e in r.iter("event")):
            for line in event.splitlines():
                if line.startswith("Skipped ") and " because: " in line:
                    reason = line.split(" because: ", 1)[1].rstrip(":")
                elif line.startswith("- ") and reason is not None:
                    named.setdefault(reason, []).append(line[2:])
        for name, why in UNCOPYABLE:
            self.assertTrue([p for p in named.get(why, []) if p.endswith(name.replace("/", "\\"))], named)

    def root_security(self, folder):
        """Owner, group and mode (stat) and the access and default ACLs (getfacl) of a folder itself."""
        return (run("stat", "-c", "%u %g %a", folder), run("getfacl", "--omit-header", "-p", folder))

    def assert_no_snapshot_left(self):
        devices = os.path.join(self.agent.root, "devices")
        shadows = [n for n in os.listdir(devices) if n.startswith("HarddiskVolumeShadowCopy")] \
            if os.path.isdir(devices) else []
        self.assertEqual([], shadows)
        conf = os.path.join(self.agent.root, "vss", "snapshots.conf")
        if os.path.exists(conf):
            with open(conf) as f:
                self.assertEqual("", f.read().strip())

    def assert_nothing_mounted(self):
        self.assertEqual([], self.agent.mounts_below_root())
        self.assertEqual([], loop_devices_of(self.image))

    def copy_engine_children(self):
        return copy_engine_children(self.agent)

    def staging_state(self):
        """The copy engine's record of the jobs it ran: the texts of disk_stats and last_snapshot_time."""
        with self.staging_volume() as folder:
            texts = []
            for name in ("disk_stats", "last_snapshot_time"):
                with open(os.path.join(folder, ".talvoro", name)) as f:
                    texts.append(f.read())
            return tuple(texts)

    # --- The appliance's side of a backup ---

    def backup(self, job, preformatted, catalog=None):
        """Runs one backup job to its end; the backup-finish reply and the configuration files streamed after it. The
        replies of all its steps are kept in self.replies."""
        application = self.agent.e_application()
        self.replies = []
        with self.agent.connect() as sock:
            sock.settimeout(240)
            sock.sendall(frame(0, 0, backup_start(job, application, catalog)) +
                         (frame(0, 0, catalog) if catalog is not None else b""))
            body = reply_of(sock)
            reply = ET.fromstring(body)
            self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
            self.replies.append(reply)
            components = [c.get("compuuid") for c in reply.findall("appcomponents/appcomponent")]
            self.assertEqual(1, len(components), body)
            self.assertTrue(components[0], body)
            self.replies.append(step(self, sock, backup_prepare(components[0], LUN_ID, preformatted),
                                     "backup-prepare")[1])
            for name in ("backup-freeze", "backup-unfreeze", "backup-cleanup"):
                self.replies.append(step(self, sock, b"<%s/>" % name.encode(), name)[1])
            body, reply = step(self, sock, b"<backup-finish/>", "backup-finish")
            self.replies.append(reply)
            files = {}
            for sending in reply.findall("configFiles/sending"):
                data = reply_of(sock)
                self.assertEqual(int(sending.get("length")), len(data), sending.get("filename"))
                files[sending.get("filename")] = data
            self.assertEqual([], messages_until_closed(sock))
        self.agent.wait_sessions_ended()
        return body, reply, files

    def test_1_full_backup(self):
        e = self.agent.e_folder
        obsolete = os.path.join(e, "obsolete.txt")
        write_file(obsolete, b"goes before the second backup\n" * 10)
        # The root of E: as a user may have left it; read-only, so that the staging volume's root becomes so too.
        # Its default ACL names a group other than its own: ntfs-3g keeps an entry naming a folder's own group only
        # where its permissions differ from the group entry's (both become one ACE of that group's SID).
        run("setfacl", "-m", "u:4321:rwx", e)
        run("setfacl", "-d", "-m", "g:5432:r-x", e)
        os.chown(e, 1234, 2345)
        os.chmod(e, 0o555)
        os.setxattr(e, "user.volume", b"E root")
        make_special_entries(e)
        os.utime(e, (1000000000, 1000000000))
        reference = os.path.join(self.agent.root, "reference-1")
        copy_tree(self.agent.e_folder, reference)

        body, reply, files = self.backup("Job_1", preformatted=False)
        self.assertGreater(statistic(reply, "statBytesCopied"), 0, body)
        self.assertIn("vss_config_file", files)
        well_formed(self, files["vss_config_file"])
        catalog = reply.find("hostObjectMetadata")
        self.assertIsNotNone(catalog, body)

        self.assert_nothing_mounted()
        self.assert_names_what_it_left_out(self.replies)
        with self.staging_volume() as folder:
            self.assert_staging_holds(reference, folder)
        self.assert_no_snapshot_left()
        self.results["catalog-1"] = ET.tostring(catalog)
        self.done.add("full")

    def test_2_incremental_backup(self):
        self.needs("full")
        e = self.agent.e_folder
        changed = [os.path.join(e, "docs", "deep", "deeper", "note.bin"),
                   os.path.join(e, "Jahres Übersicht", "naïve café.txt")]
        added = os.path.join(e, "docs", "added file.bin")
        # Rewritten whole, with new bytes, so that a copy of the changes is a copy of the files.
        write_file(changed[0], os.urandom(70000))
        write_file(changed[1], "crème brûlée, zweite Fassung\n".encode())
        write_file(added, os.urandom(12345))
        os.remove(os.path.join(e, "obsolete.txt"))
        expected = sum(os.path.getsize(p) for p in changed + [added])
        reference = os.path.join(self.agent.root, "reference-2")
        copy_tree(e, reference)

        body, reply, files = self.backup("Job_2", preformatted=True, catalog=self.results["catalog-1"])
        self.assertEqual(expected, statistic(reply, "statBytesCopied"), body)
        self.assert_names_what_it_left_out(self.replies)
        self.assertIn("vss_config_file", files)
        well_formed(self, files["vss_config_file"])
        self.assert_nothing_mounted()
        with self.staging_volume() as folder:
            self.assert_staging_holds(reference, folder)
        self.assert_no_snapshot_left()
        self.results["catalog-2"] = ET.tostring(reply.find("hostObjectMetadata"))
        self.results["vss-2"] = files["vss_config_file"]
        self.done.add("incremental")

    # --- Jobs held by the copy engine's pause file ---

    def held_job(self, job):
        """Starts an incremental job whose copy engine waits on the pause file; the appliance's link, once the copy
        engine is waiting."""
        application = self.agent.e_application()
        catalog = self.results["catalog-2"]
        sock = self.agent.connect()
        try:
            sock.settimeout(240)
            sock.sendall(frame(0, 0, backup_start(job, application, catalog)) + frame(0, 0, catalog))
            body = reply_of(sock)
            reply = ET.fromstring(body)
            self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
            component = reply.find("appcomponents/appcomponent").get("compuuid")
            step(self, sock, backup_prepare(component, LUN_ID, True), "backup-prepare")
            # The copy runs in the freeze step: its reply comes once the copy is done.
            sock.sendall(frame(0, 0, b"<backup-freeze/>"))
            self.assertTrue(wait_until(lambda: self.copy_engine_children(), 120, 0.1), "no copy engine started")
            return sock
        except BaseException:
            sock.close()
            raise

    def assert_job_left_nothing(self, before_e, state):
        self.assertTrue(wait_until(lambda: not self.copy_engine_children(), 60, 0.1),
                        "a copy engine outlived its job")
        self.agent.wait_sessions_ended()
        os.remove(os.path.join(self.agent.root, PAUSE))
        self.assert_same_tree(before_e, self.agent.e_folder)
        self.assert_nothing_mounted()
        self.assert_no_snapshot_left()
        self.assertEqual(state, self.staging_state())

    def cancel(self, job):
        """job-cancel for the job on a link of its own."""
        with self.agent.connect() as other:
            other.sendall(frame(0, 0, b'<job-cancel jobname="%s"/>' % job.encode()))
            messages_until_closed(other)

    def test_3_cancel_of_a_held_job(self):
        self.needs("incremental")
        before_e = os.path.join(self.agent.root, "reference-3")
        copy_tree(self.agent.e_folder, before_e)
        state = self.staging_state()
        for name, job, drop_first in [("job-cancel on a second link", "Job_3", False),
                                      ("the appliance's link drops, then job-cancel", "Job_4", True)]:
            with self.subTest(name):
                write_file(os.path.join(self.agent.root, PAUSE), b"")
                log_start = len(self.agent.log_text())
                sock = self.held_job(job)
                with sock:
                    if drop_first:
                        # The agent keeps a job whose link dropped for the appliance to come back (30 minutes of
                        # failed heartbeats end it with 5017); the appliance that gives up on it cancels it.
                        sock.close()
                        time.sleep(2)
                        self.assertTrue(self.copy_engine_children(), "the job ended at once when its link dropped")
                        self.cancel(job)
                    else:
                        self.cancel(job)
                        replies = messages_until_closed(sock)
                        self.assertTrue(replies, "no reply after the cancel")
                        last = ET.fromstring(replies[-1])
                        self.assertEqual(("failed", str(JOB_CANCELED)), (last.get("value"), last.get("errorcode")),
                                         replies[-1])
                        self.assertIn("Job canceled", replies[-1].decode())
                self.agent.wait_for_log(r"5140.*Job canceled|Job canceled.*5140", start_at=log_start, timeout=120)
                self.assert_job_left_nothing(before_e, state)
        self.done.add("cancel")

    # --- The restore ---

    def start_restore(self, sock, job, backup="Image_2", catalog=None, vss=None):
        """Starts the in-place restore of a backup (the second one unless named) onto E: from the staging volume,
        up to the restore-mount that copies it back."""
        catalog = self.results["catalog-2"] if catalog is None else catalog
        vss = self.results["vss-2"] if vss is None else vss
        restore_init = ('<restore-init jobname="%s" backupname="%s" opname="restore">%s'
                        '<sending filename="vss_config_file" length="%d" filechecksum="%d" fileindex="1"/>'
                        '</restore-init>' % (job, backup, catalog.decode(), len(vss), checksum(vss))).encode()
        restore_prepare = ('<restore-prepare><hostObject2zorObject2retoreObjectMappings>'
                           '<objectMapping hostBackupObjectId="%s" restoeObjectId="%s" index="0"/>'
                           '</hostObject2zorObject2retoreObjectMappings></restore-prepare>' % (LUN_ID, LUN_ID)).encode()
        sock.settimeout(240)
        sock.sendall(frame(0, 0, restore_init) + frame(0, 0, vss))
        body = reply_of(sock)
        reply = ET.fromstring(body)
        self.assertEqual(("restore-init", "OK"), (reply.tag, reply.get("value")), body)
        step(self, sock, restore_prepare, "restore-prepare")
        sock.sendall(frame(0, 0, b'<restore-mount preservemountpoints="true" restoreoptions=""/>'))

    def restore(self, job, backup="Image_2", catalog=None, vss=None):
        """Restores a backup in place (start_restore) to its end; whatever E: holds stays unless the backup holds it
        too. The restore-mount's reply, which follows the copy. The job's received files go with it."""
        with self.agent.connect() as sock:
            self.start_restore(sock, job, backup, catalog, vss)
            body = reply_of(sock)
            copied = ET.fromstring(body)
            self.assertEqual(("restore-mount", "OK"), (copied.tag, copied.get("value")), body)
            step(self, sock, b'<restore-unmount preservemountpoints="true"/>', "restore-unmount")
        self.agent.wait_sessions_ended()
        self.assertFalse(os.path.exists(os.path.join(self.agent.tmpdata, job)))
        return copied

    def test_4_restore_of_a_deleted_file(self):
        self.needs("incremental")
        lost = os.path.join(self.agent.e_folder, "Jahres Übersicht", "naïve café.txt")
        os.remove(lost)
        reference = os.path.join(self.agent.root, "reference-2")
        reply = self.restore("Job_5")
        self.assertEqual("", reply.get("warningmessage", ""), ET.tostring(reply))
        # The files it found whole keep every attribute, their capabilities among them.
        self.assert_same_tree(reference, self.agent.e_folder)
        self.assertEqual(CAPABILITY_TOLD, capability(os.path.join(self.agent.e_folder, "bin", "ping")))
        self.assert_nothing_mounted()
        self.assert_no_snapshot_left()
        self.done.add("restore")

    def test_4a_restore_that_cannot_write_a_file_back_says_so(self):
        """The copy cannot create the deleted file on E:: the restore answers with the warning and the event
        that name it, as a backup that skipped a file does, and every other file is back."""
        self.needs("restore")
        lost = os.path.join(self.agent.e_folder, "Jahres Übersicht", "naïve café.txt")
        os.remove(lost)
        faults = os.path.join(self.agent.root, "faults.txt")
        with open(faults, "w") as f:
            f.write("CreateFile 5 0 %s\n" % lost)
        try:
            reply = self.restore("Job_5a")
        finally:
            os.remove(faults)
        self.assertFalse(os.path.exists(lost))
        self.assertEqual("Files were skipped by the copy; the job's events name them", reply.get("warningmessage"),
                         ET.tostring(reply))
        events = [event.get("eventmsg", "") for event in reply.iter("event")]
        self.assertTrue([e for e in events if "naïve café.txt" in e], ET.tostring(reply))
        # Only the file that could not be written differs (its folder's times aside).
        reference = os.path.join(self.agent.root, "reference-2")
        lines = run(*RSYNC_CHECK, reference + "/", self.agent.e_folder + "/").splitlines()
        names = [line.split(" ", 1)[1] for line in lines]
        self.assertEqual(["Jahres Übersicht/naïve café.txt"], [n for n in names if not n.endswith("/")], lines)
        self.assert_nothing_mounted()
        self.assert_no_snapshot_left()

    def test_5_restore_onto_an_emptied_volume(self):
        self.needs("restore")
        e = self.agent.e_folder
        reference = os.path.join(self.agent.root, "reference-2")
        for name in os.listdir(e):
            path = os.path.join(e, name)
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path)
            else:
                os.remove(path)
        # The emptied volume's root as a freshly formatted one would be.
        run("setfacl", "-b", e)
        os.chown(e, 0, 0)
        os.chmod(e, 0o755)
        os.removexattr(e, "user.volume")
        self.assertNotEqual(self.root_security(reference), self.root_security(e))
        self.restore("Job_6")
        self.assertEqual(self.root_security(reference), self.root_security(e))
        # Everything comes back, what ntfs-3g keeps out of sight included; what no backup carried does not.
        self.assert_same_tree(reference, e, RSYNC_CHECK + WITHOUT_UNCOPYABLE)
        self.assertEqual(CAPABILITY_TOLD, capability(os.path.join(e, "bin", "ping")))
        self.assert_nothing_mounted()
        self.assert_no_snapshot_left()

    # --- A tree past the host's path limit ---

    def test_6_deep_tree_through_a_backup_and_a_restore(self):
        """20 folders of 250 characters and a file at the bottom (over 5,000 bytes of path below E:) reach the
        staging volume whole with the next backup, and come back whole with a restore once gone from E:."""
        self.needs("incremental")
        e = self.agent.e_folder
        names = [("%02d-" % i).ljust(250, "x") for i in range(20)]
        deep = os.path.join(e, "deep")
        make_chain(deep, names, {20: {"bottom.bin": os.urandom(100000)}, 10: {"middle.txt": b"half way down\n"}})
        rest = os.path.join(self.agent.root, "reference-6")
        run("rsync", "-aHAXS", "--delete", "--exclude=/deep", e + "/", rest + "/")
        without_deep = ["--exclude=/deep"]

        body, reply, files = self.backup("Job_7", preformatted=True, catalog=self.results["catalog-2"])
        self.assertIn("vss_config_file", files)
        self.assert_nothing_mounted()
        with self.staging_volume() as folder:
            self.assertEqual([], deep_differences(deep, os.path.join(folder, "deep"), STAGING_CHECK))
            self.assertTrue(same_file(deep, os.path.join(folder, "deep"), names, "bottom.bin"))
            lines = run(*STAGING_CHECK, *without_deep, rest + "/", folder + "/").splitlines()
            self.assertEqual([], [line for line in lines if not line.endswith(" ./")])
        self.assert_no_snapshot_left()

        # Moved out of E: on its own file system, the tree keeps all it carries: what the restore must bring back.
        original = os.path.join(self.agent.root, "reference-deep")
        os.rename(deep, original)
        self.restore("Job_8", "Image_7", ET.tostring(reply.find("hostObjectMetadata")), files["vss_config_file"])
        self.assertEqual([], deep_differences(original, deep, RSYNC_CHECK))
        self.assertTrue(same_file(original, deep, names, "bottom.bin"))
        # E:'s own folder changed with the move, and no restore puts a volume's root folder's times back.
        lines = run(*RSYNC_CHECK, *without_deep, rest + "/", e + "/").splitlines()
        self.assertEqual([], [line for line in lines if not line.endswith(" ./")])
        self.assert_nothing_mounted()
        self.assert_no_snapshot_left()


    # --- A dropped link ---

    def test_7_restore_whose_link_drops_while_it_copies_ends_as_a_lost_link(self):
        self.needs("restore")
        write_file(os.path.join(self.agent.root, PAUSE), b"")
        log_start = len(self.agent.log_text())
        sock = self.agent.connect()
        try:
            self.start_restore(sock, "Job_9")
            self.assertTrue(wait_until(lambda: self.copy_engine_children(), 120, 0.1), "no copy engine started")
        finally:
            drop_link(sock)
            os.remove(os.path.join(self.agent.root, PAUSE))
        self.agent.wait_sessions_ended(timeout=240)
        log = self.agent.wait_for_log(r"errcode\W*5017", start_at=log_start)
        # The failure the job tells (in the clean-up's reply, which no longer reaches anyone) is the lost link's too.
        self.assertNotIn('errorcode="1"', log)
        self.assertNotIn("Unclassified error", log)
        self.assert_nothing_mounted()
        self.assertFalse(os.path.exists(os.path.join(self.agent.tmpdata, "Job_9")))


if __name__ == "__main__":
    unittest.main()
