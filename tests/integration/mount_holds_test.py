#!/usr/bin/env python3
"""Who holds a volume, over the wire on the loop tier: what a job mounted is that job's until its own unmount (no
other job mounts the volume or takes its mount point meanwhile), a mount the appliance was told of stays across
restarts of the agent, and what a job mounted and never reported goes with the agent's next start.

ImageHoldsTest, ImageRestartTest: disk 2 holds the ext4 staging volume of E:'s backup, as staging_mount_test makes
it, which the appliance mounts as Image_9 below C:\\Windows\\tal\\.
StagingHoldsTest: an empty staging LUN onto which backups of E: copy (folder_backup_restore_test's host), a backup
held in its copy by the copy engine's pause file.
Needs root, loop devices, mkfs.ext4, ntfs-3g and mkntfs; skipped otherwise.
"""
import os
import shutil
import signal
import subprocess
import threading
import time
import unittest
import xml.etree.ElementTree as ET

from folder_backup_restore_test import (LUN_ID as STAGING_LUN_ID, PAUSE, STAGING_CHECK, backup_prepare,
                                        backup_start, copy_tree, empty_staging_disk, write_file)
from loop_host import LoopHostClass, copy_engine_children, loop_devices_of, reply_of, skip_reason, staging_view, step
from staging_mount_test import (BACKED_UP_LUN_ID, IMAGE, MOUNT_POINT, MOUNT_ROOT, PROVISIONING, TREE_CHECK,
                                make_staging_disk, restore_init, restore_prepare)
from zurtest import OPEN_FOR_BUSINESS, checksum, drop_link, frame, messages_until_closed, run, wait_until

HELD = 5470
NO_MOUNT_POINT = "5054"
INVALID_JOB_NAME = "5032"
LEFT_BEHIND = "of an earlier run that ended before the appliance was told of it"
# The line each pass of the clean-up of old tmpdata folders ends with.
CLEANUP_PASS = "The clean-up of "
TEN_DAYS = 10 * 24 * 3600
SKIP = skip_reason("mkfs.ext4", "sfdisk", "ntfs-3g", "mkntfs")


def answer(body):
    """(root, value, errorcode) of a reply."""
    reply = ET.fromstring(body)
    return reply.tag, reply.get("value"), reply.get("errorcode")


def age(path, seconds):
    """Sets the entry's times that far back, as a stop of that long leaves them."""
    then = time.time() - seconds
    os.utime(path, (then, then), follow_symlinks=False)


class HeldHost(LoopHostClass):
    """The agent of a class on a loop host whose disks `add_disks` makes, and what every class asks of it."""

    def restart(self, agent, before_start=None):
        """The agent killed with SIGKILL and started again on its root (`before_start` run between the two); its log
        from that start on."""
        agent.process.send_signal(signal.SIGKILL)
        agent.process.wait()
        if before_start is not None:
            before_start()
        log_start = len(agent.log_text())
        agent.start()
        return agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)

    def records(self, agent):
        """The names in the record folder of every job's holds."""
        folder = os.path.join(agent.tmpdata, "job_mounts")
        return sorted(os.listdir(folder)) if os.path.isdir(folder) else []

    def mounts_below(self, agent, windows_folder):
        folder = agent.host_folder(windows_folder)
        return [m for m in agent.mounts_below_root() if m == folder or m.startswith(folder + "/")]


class ImageHost(HeldHost):
    """The agent on the host whose disk 2 holds the image, and the appliance's mount and unmount of it."""

    @classmethod
    def setUpClass(cls):
        cls.start_agent(lambda host: [make_staging_disk(host.root, host.e_folder)])
        cls.application = cls.agent.e_application()

    def tearDown(self):
        # Each test ends with nothing of the image left: the next one mounts it afresh.
        self.assertEqual([], self.mounts_below(self.agent, MOUNT_ROOT))
        self.assertEqual([], loop_devices_of(self.agent.images[0]))

    def saved(self):
        return sorted(n for n in os.listdir(self.agent.tmpdata) if n.startswith(IMAGE + "_"))

    def mount(self, job):
        """The image mounted by the job at MOUNT_POINT; the reply's volume map."""
        with self.agent.connect() as sock:
            sock.settimeout(300)
            step(self, sock, restore_init(IMAGE, "mount", self.application).replace(
                b'jobname="Job_9"', b'jobname="%s"' % job.encode()), "restore-init")
            step(self, sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            _, reply = step(self, sock, b'<restore-mount restoreoptions=""/>', "restore-mount")
        self.agent.wait_sessions_ended()
        self.assert_mounted()
        return ET.tostring(reply.find("applications")).decode()

    def unmount(self, job, volume_map):
        with self.agent.connect() as sock:
            sock.settimeout(300)
            step(self, sock, restore_init(IMAGE, "unmount", volume_map).replace(
                b'jobname="Job_9"', b'jobname="%s"' % job.encode()), "restore-init")
            step(self, sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            step(self, sock, b"<restore-unmount/>", "restore-unmount")
        self.agent.wait_sessions_ended()
        self.assertTrue(wait_until(lambda: self.saved() == [], 30), self.saved())

    def refused_init(self, job, opname="mount", image=IMAGE):
        """A restore-init of the image by the job, and nothing after it; its answer (root, value, errorcode), once the
        job has ended."""
        with self.agent.connect() as sock:
            sock.settimeout(300)
            sock.sendall(frame(0, 0, restore_init(image, opname, self.application).replace(
                b'jobname="Job_9"', b'jobname="%s"' % job.encode())))
            reply = answer(reply_of(sock))
            # A job that was not refused waits for its next request: the appliance goes away instead.
            if reply[1] == "OK":
                drop_link(sock)
            else:
                messages_until_closed(sock)
        self.agent.wait_sessions_ended()
        return reply

    def assert_mounted(self):
        """The image's volume is mounted at MOUNT_POINT with E:'s tree on it, on disk 2's loop device."""
        folder = self.agent.host_folder(MOUNT_POINT)
        source = run("findmnt", "-n", "-o", "SOURCE", "-M", folder).strip()
        self.assertIn(source, loop_devices_of(self.agent.images[0]))
        self.assertEqual("", run(*TREE_CHECK, self.agent.e_folder + "/", folder + "/"))


@unittest.skipIf(SKIP, SKIP)
class ImageHoldsTest(ImageHost, unittest.TestCase):
    def test_two_mounts_of_one_image_at_once_one_is_refused(self):
        """Two restore-inits of the image on two links at once: one goes on to mount it, the other is refused with
        5470 before anything of the image is touched or saved."""
        socks = [self.agent.connect() for _ in range(2)]
        try:
            for sock in socks:
                sock.settimeout(300)
            requests = [restore_init(IMAGE, "mount", self.application).replace(
                b'jobname="Job_9"', b'jobname="Job_2%d"' % n) for n in range(2)]
            start = threading.Barrier(2)

            def send(n):
                start.wait()
                socks[n].sendall(frame(0, 0, requests[n]))
            senders = [threading.Thread(target=send, args=(n,)) for n in range(2)]
            for sender in senders:
                sender.start()
            for sender in senders:
                sender.join()
            answers = [answer(reply_of(sock)) for sock in socks]
            winners = [n for n in range(2) if answers[n] == ("restore-init", "OK", None)]
            self.assertEqual(1, len(winners), answers)
            loser = 1 - winners[0]
            self.assertEqual(("restore-init", "failed", str(HELD)), answers[loser], answers)
            self.assertEqual([], messages_until_closed(socks[loser]))
            winner = socks[winners[0]]
            step(self, winner, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            _, reply = step(self, winner, b'<restore-mount restoreoptions=""/>', "restore-mount")
        finally:
            for sock in socks:
                sock.close()
        self.agent.wait_sessions_ended()
        self.assert_mounted()
        # The saved requests are the winner's alone, its reply among them.
        saved = ["%s_%s" % (IMAGE, name) for name in
                 ("restore-init", "restore-mount", "restore-mount_response", "restore-prepare")]
        self.assertTrue(wait_until(lambda: self.saved() == saved, 30), self.saved())
        with open(os.path.join(self.agent.tmpdata, IMAGE + "_restore-init"), "rb") as f:
            self.assertIn(b'jobname="Job_2%d"' % winners[0], f.read())
        self.unmount("Job_23", ET.tostring(reply.find("applications")).decode())

    def test_a_restore_in_place_leaves_a_mounted_image_as_it_was(self):
        """An in-place restore of E: from the image while a mount of the image stands is refused with 5470, and the
        mount, its tree and its saved requests stay as they were; its own unmount ends it afterwards."""
        volume_map = self.mount("Job_31")
        saved = self.saved()
        with self.agent.connect() as sock:
            sock.settimeout(300)
            sock.sendall(frame(0, 0, restore_init(IMAGE, "restore", self.application).replace(
                b'jobname="Job_9"', b'jobname="Job_32"')))
            replies = [reply_of(sock)] + messages_until_closed(sock)
        self.agent.wait_sessions_ended()
        self.assertEqual(("restore-init", "failed", str(HELD)), answer(replies[0]), replies)
        self.assert_mounted()
        self.assertEqual(saved, self.saved())
        self.unmount("Job_33", volume_map)


@unittest.skipIf(SKIP, SKIP)
class ImageRestartTest(ImageHost, unittest.TestCase):
    def test_a_reported_mount_stays_across_a_kill_and_its_unmount_works(self):
        volume_map = self.mount("Job_41")
        log = self.restart(self.agent)
        self.assertNotIn(LEFT_BEHIND, log)
        self.assert_mounted()
        self.unmount("Job_42", volume_map)

    def test_a_mount_whose_reply_went_out_stays_when_the_agent_is_killed_at_once(self):
        """The agent killed the moment the mount's OK reply has arrived: what the reply told the appliance of is on
        the record already, so the next start keeps the mount, held, and its unmount works."""
        with self.agent.connect() as sock:
            sock.settimeout(300)
            step(self, sock, restore_init(IMAGE, "mount", self.application).replace(
                b'jobname="Job_9"', b'jobname="Job_44"'), "restore-init")
            step(self, sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            sock.sendall(frame(0, 0, b'<restore-mount restoreoptions=""/>'))
            body = reply_of(sock)
            self.agent.process.send_signal(signal.SIGKILL)
        self.agent.process.wait()
        reply = ET.fromstring(body)
        self.assertEqual(("restore-mount", "OK"), (reply.tag, reply.get("value")), body)
        log_start = len(self.agent.log_text())
        self.agent.start()
        log = self.agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)
        self.assertNotIn(LEFT_BEHIND, log)
        self.assert_mounted()
        self.assertEqual(("restore-init", "failed", str(HELD)), self.refused_init("Job_45"))
        self.unmount("Job_46", ET.tostring(reply.find("applications")).decode())

    def test_records_ten_days_old_outlive_the_start_and_its_clean_up(self):
        """A reported mount, then the agent down for ten days after a kill (tmpdata's folders aged by their times):
        the start's clean-up of old folders takes neither the record of the mount nor anything else the mount left
        nor an operator's folder; the mount stays held, so another job's mount of the image is refused, and its own
        unmount works."""
        volume_map = self.mount("Job_47")
        notes = os.path.join(self.agent.tmpdata, "operator-notes")
        os.makedirs(notes)
        with open(os.path.join(notes, "read me"), "w") as f:
            f.write("kept by the operator\n")
        self.addCleanup(shutil.rmtree, notes, True)

        def ten_days_later():
            for name in os.listdir(self.agent.tmpdata):
                path = os.path.join(self.agent.tmpdata, name)
                if os.path.isdir(path) and not os.path.islink(path):
                    for inner in os.listdir(path):
                        age(os.path.join(path, inner), TEN_DAYS)
                    age(path, TEN_DAYS)
        kept = sorted(os.listdir(self.agent.tmpdata))
        log_start = len(self.agent.log_text())
        self.restart(self.agent, ten_days_later)
        record = os.path.join(self.agent.tmpdata, "job_mounts", "Job_47")
        self.assertTrue(wait_until(lambda: CLEANUP_PASS in self.agent.log_text()[log_start:] or
                                   not os.path.exists(record), 60), self.agent.log_text()[log_start:])
        self.assertTrue(os.path.exists(record), self.agent.log_text()[log_start:])
        self.assertEqual(kept, sorted(os.listdir(self.agent.tmpdata)))
        self.assertEqual(["read me"], os.listdir(notes))
        self.assertEqual(("restore-init", "failed", str(HELD)), self.refused_init("Job_48"))
        self.assert_mounted()
        self.unmount("Job_49", volume_map)

    def test_a_temporary_file_of_a_killed_write_holds_nothing(self):
        """A write of a mount's record killed before its rename leaves the record's text under its temporary name:
        the next start removes it and reads it as no job's record, so a new mount of the image is not refused for
        a job no request will carry."""
        volume_map = self.mount("Job_61")
        record = os.path.join(self.agent.tmpdata, "job_mounts", "Job_61")
        # As the agent writes it (a write of its own process, which the kill below ends).
        shutil.copyfile(record, record + ".tmp.%d.7" % self.agent.process.pid)
        self.unmount("Job_62", volume_map)
        self.restart(self.agent)
        self.assertEqual([], self.records(self.agent))
        self.unmount("Job_64", self.mount("Job_63"))

    def test_an_unmount_that_cannot_have_a_mount_point_fails_and_keeps_the_mount_and_its_records(self):
        """An unmount on a host whose mount root takes no new folder fails with 5054 and leaves the mount, its saved
        requests and its record as they were, across a kill and a start too; once folders can be made again, the
        unmount works."""
        if shutil.which("chattr") is None:
            self.skipTest("chattr is not installed")
        volume_map = self.mount("Job_81")
        saved = self.saved()
        root = self.agent.host_folder(MOUNT_ROOT)
        run("chattr", "+i", root)
        try:
            with self.agent.connect() as sock:
                sock.settimeout(300)
                step(self, sock, restore_init(IMAGE, "unmount", volume_map).replace(
                    b'jobname="Job_9"', b'jobname="Job_82"'), "restore-init")
                step(self, sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
                sock.sendall(frame(0, 0, b"<restore-unmount/>"))
                replies = [reply_of(sock)] + messages_until_closed(sock)
            self.agent.wait_sessions_ended()
        finally:
            run("chattr", "-i", root)
        self.assertEqual(("restore-unmount", "failed", NO_MOUNT_POINT), answer(replies[0]), replies)
        self.assert_mounted()
        self.assertEqual(saved, self.saved())
        self.assertEqual(1, len(self.records(self.agent)))
        self.assertNotIn(LEFT_BEHIND, self.restart(self.agent))
        self.assert_mounted()
        self.assertEqual(("restore-init", "failed", str(HELD)), self.refused_init("Job_83"))
        self.unmount("Job_84", volume_map)

    def test_a_job_name_that_names_a_record_folder_or_leads_out_is_refused_before_anything_acts(self):
        """Restore-inits (of another image, which nothing holds) whose job name is the record folder of every job's
        mounts (in any letter case), another of the agent's records, or a path that leads out of tmpdata are
        refused with 5032 before anything acts, so that the job's end cannot take the records for its folder: the
        records and the mount they hold stay."""
        volume_map = self.mount("Job_71")
        records = self.records(self.agent)
        tmpdata = sorted(os.listdir(self.agent.tmpdata))
        for job in ("job_mounts", "JOB_MOUNTS", "oracle_hot_backup", "..\\job_mounts", "Job_7/../job_mounts"):
            with self.subTest(job):
                reply = self.refused_init(job, image="Image_7")
                self.assertEqual(INVALID_JOB_NAME, reply[2], reply)
                self.assertEqual(records, self.records(self.agent))
                self.assertEqual(tmpdata, sorted(os.listdir(self.agent.tmpdata)))
        self.assert_mounted()
        self.assertEqual(("restore-init", "failed", str(HELD)), self.refused_init("Job_72"))
        self.unmount("Job_73", volume_map)

    def test_an_image_mount_killed_before_its_reply_is_undone(self):
        """The agent killed while the mount's "post" script runs (the volume mounted, the reply not yet sent): its
        next start unmounts the volume, detaches its loop device and says so; the start after it finds nothing."""
        scripts = os.path.join(self.agent.install, "scripts")
        os.makedirs(scripts, exist_ok=True)
        hold = os.path.join(self.agent.root, "post-hold")
        os.mkfifo(hold)
        self.addCleanup(os.remove, hold)
        script = os.path.join(scripts, "hold.bat")
        with open(script, "w") as f:
            f.write("#!/bin/sh\nread line < '%s'\n" % hold)
        os.chmod(script, 0o755)
        request = restore_init(IMAGE, "mount", self.application,
                               '<scripts><script phase="post" path="hold.bat"/></scripts>').replace(
            b'jobname="Job_9"', b'jobname="Job_51"')
        with self.agent.connect() as sock:
            sock.settimeout(300)
            step(self, sock, request, "restore-init")
            step(self, sock, restore_prepare(BACKED_UP_LUN_ID), "restore-prepare")
            sock.sendall(frame(0, 0, b'<restore-mount restoreoptions=""/>'))
            self.assertTrue(wait_until(lambda: "hold.bat" in self.agent.log_text() and
                                       self.mounts_below(self.agent, MOUNT_ROOT), 120), self.agent.log_text())
            self.assert_mounted()
            log = self.restart(self.agent)
        self.assertIn("at %s, mounted by job Job_51 %s" % (MOUNT_POINT, LEFT_BEHIND), log)
        self.assertEqual([], self.mounts_below(self.agent, MOUNT_ROOT))
        self.assertEqual([], loop_devices_of(self.agent.images[0]))
        self.assertEqual([], self.saved())
        self.agent.stop()
        self.assertNotIn(LEFT_BEHIND, self.restart(self.agent))


@unittest.skipIf(SKIP, SKIP)
class StagingHoldsTest(HeldHost, unittest.TestCase):
    """The steps build on each other and run in the order of their names: a step whose predecessor failed is
    skipped."""

    @classmethod
    def setUpClass(cls):
        cls.start_agent(empty_staging_disk)
        cls.image = cls.agent.images[0]
        cls.done = {}

    @classmethod
    def tearDownClass(cls):
        if os.path.exists(os.path.join(cls.agent.root, PAUSE)):
            os.remove(os.path.join(cls.agent.root, PAUSE))
        super().tearDownClass()

    def needs(self, *steps):
        missing = [s for s in steps if s not in self.done]
        if missing:
            self.skipTest("an earlier step failed: %s" % ", ".join(missing))

    def copy_engines(self):
        return copy_engine_children(self.agent)

    def start_backup(self, sock, job, preformatted, catalog=None):
        """backup-start and backup-prepare of E: on the link, then backup-freeze, whose copy runs before its reply."""
        application = self.agent.e_application()
        sock.sendall(frame(0, 0, backup_start(job, application, catalog)) +
                     (frame(0, 0, catalog) if catalog is not None else b""))
        reply = ET.fromstring(reply_of(sock))
        self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")))
        component = reply.find("appcomponents/appcomponent").get("compuuid")
        step(self, sock, backup_prepare(component, STAGING_LUN_ID, preformatted), "backup-prepare")
        sock.sendall(frame(0, 0, b"<backup-freeze/>"))

    def finish_backup(self, sock):
        """The freeze's reply and the steps after it; the backup-finish reply and the files streamed after it."""
        reply = ET.fromstring(reply_of(sock))
        self.assertEqual(("backup-freeze", "OK"), (reply.tag, reply.get("value")))
        for name in ("backup-unfreeze", "backup-cleanup"):
            step(self, sock, b"<%s/>" % name.encode(), name)
        _, reply = step(self, sock, b"<backup-finish/>", "backup-finish")
        files = {}
        for sending in reply.findall("configFiles/sending"):
            files[sending.get("filename")] = reply_of(sock)
        self.assertEqual([], messages_until_closed(sock))
        return reply, files

    def held_in_copy(self, job):
        """An incremental backup whose copy engine waits on the pause file; its link."""
        write_file(os.path.join(self.agent.root, PAUSE), b"")
        sock = self.agent.connect()
        sock.settimeout(240)
        self.start_backup(sock, job, True, self.done["catalog"])
        self.assertTrue(wait_until(lambda: self.copy_engines(), 120, 0.1), "no copy engine started")
        return sock

    def test_1_full_backup(self):
        with self.agent.connect() as sock:
            sock.settimeout(240)
            self.start_backup(sock, "Job_1", False)
            reply, files = self.finish_backup(sock)
        self.agent.wait_sessions_ended()
        self.done["catalog"] = ET.tostring(reply.find("hostObjectMetadata"))
        self.done["vss"] = files["vss_config_file"]

    def test_2_a_restore_in_place_does_not_take_a_copying_backups_staging_volume(self):
        """A restore of E: in place from the staging LUN while a backup of E: copies onto it: the restore is
        refused with 5470 and the backup's mount stays, so the backup's copy lands on its staging volume."""
        self.needs("catalog")
        write_file(os.path.join(self.agent.e_folder, "docs", "while held.bin"), os.urandom(50000))
        reference = os.path.join(self.agent.root, "reference-held")
        copy_tree(self.agent.e_folder, reference)
        with self.held_in_copy("Job_2") as backup:
            vss = self.done["vss"]
            init = ('<restore-init jobname="Job_3" backupname="Image_1" opname="restore">%s'
                    '<sending filename="vss_config_file" length="%d" filechecksum="%d" fileindex="1"/>'
                    '</restore-init>' % (self.done["catalog"].decode(), len(vss), checksum(vss))).encode()
            prepare = ('<restore-prepare><hostObject2zorObject2retoreObjectMappings>'
                       '<objectMapping hostBackupObjectId="%s" restoeObjectId="%s" index="0"/>'
                       '</hostObject2zorObject2retoreObjectMappings></restore-prepare>'
                       % (STAGING_LUN_ID, STAGING_LUN_ID)).encode()
            with self.agent.connect() as restore:
                restore.settimeout(240)
                restore.sendall(frame(0, 0, init) + frame(0, 0, vss))
                replies = [reply_of(restore)]
                if answer(replies[0]) == ("restore-init", "OK", None):
                    restore.sendall(frame(0, 0, prepare))
                    replies.append(reply_of(restore))
                    if answer(replies[1]) == ("restore-prepare", "OK", None):
                        restore.sendall(frame(0, 0, b'<restore-mount preservemountpoints="true" restoreoptions=""/>'))
                replies += messages_until_closed(restore)
            last = answer(replies[-1])
            self.assertEqual(("failed", str(HELD)), last[1:], replies)
            os.remove(os.path.join(self.agent.root, PAUSE))
            self.finish_backup(backup)
        self.agent.wait_sessions_ended()
        self.assertEqual([], self.agent.mounts_below_root())
        with staging_view(self.image, os.path.join(self.agent.root, "staging-view")) as folder:
            self.assertEqual("", run(*STAGING_CHECK, reference + "/", folder + "/"))
        self.done["held"] = True

    def test_3_a_backup_killed_in_its_copy_leaves_no_mount(self):
        """The agent killed while a backup copies: its next start unmounts the staging volume, detaches the loop
        device and says so; a backup after it runs as ever."""
        self.needs("catalog")
        with self.held_in_copy("Job_4"):
            folders = self.mounts_below(self.agent, MOUNT_ROOT)
            self.assertEqual(1, len(folders), self.agent.mounts_below_root())
            os.remove(os.path.join(self.agent.root, PAUSE))
            log = self.restart(self.agent)
        self.assertIn("mounted by job Job_4 " + LEFT_BEHIND, log)
        self.assertEqual([], self.agent.mounts_below_root())
        self.assertEqual([], loop_devices_of(self.image))
        with self.agent.connect() as sock:
            sock.settimeout(240)
            self.start_backup(sock, "Job_5", True, self.done["catalog"])
            self.finish_backup(sock)
        self.agent.wait_sessions_ended()
        self.assertEqual([], self.agent.mounts_below_root())

    def test_4_a_busy_mount_a_killed_backup_left_never_refuses_the_next_backup(self):
        """The agent killed while a backup copies, and a process of the host inside the staging volume then: the
        start cannot unmount it and says so, and once that process has ended the next backup of E: runs as ever
        (the leftover is tried again and goes) instead of being refused for the dead job."""
        self.needs("catalog")
        with self.held_in_copy("Job_6"):
            folders = self.mounts_below(self.agent, MOUNT_ROOT)
            self.assertEqual(1, len(folders), self.agent.mounts_below_root())
            busy = subprocess.Popen(["sleep", "600"], cwd=folders[0])
            self.addCleanup(lambda: busy.poll() is None and (busy.kill(), busy.wait()))
            os.remove(os.path.join(self.agent.root, PAUSE))
            log = self.restart(self.agent)
        self.assertIn("mounted by job Job_6 of an earlier run, stays mounted", log)
        self.assertEqual(folders, self.mounts_below(self.agent, MOUNT_ROOT))
        busy.kill()
        busy.wait()
        with self.agent.connect() as sock:
            sock.settimeout(240)
            self.start_backup(sock, "Job_7", True, self.done["catalog"])
            self.finish_backup(sock)
        self.agent.wait_sessions_ended()
        self.assertEqual([], self.agent.mounts_below_root())
        self.assertEqual([], loop_devices_of(self.image))
        self.assertEqual([], self.records(self.agent))


if __name__ == "__main__":
    unittest.main()
