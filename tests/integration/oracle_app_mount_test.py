#!/usr/bin/env python3
"""An app-aware mount of an Oracle image over the wire, on the loop tier: the image that the agent's own out-of-band
backup of ORCL left on its staging LUN (oracle_oob.py) is mounted below C:\\Windows\\tal\\, the clone scripts'
stand-ins make the running clone CLONE1 of the datafile copies on it, the reply discovers the clone, and the unmount
tears the clone down and takes the volume away again. The appliance's side of each job is played here, step by step;
what the jobs did is read from the stand-ins' record, the databases' and services' files, the mount table and the
loop devices. Mounts that must fail go to a copy of the LUN (the appliance presents each mount a LUN of its own) and
ask for the clean-up of a failed mount (failOnMountError), which leaves that copy detached again.

Needs root, loop devices, mkntfs and ntfs-3g; skipped otherwise.
"""
import os
import pwd
import shutil
import signal
import stat
import threading
import unittest
import xml.etree.ElementTree as ET

from loop_host import loop_devices_of, reply_of, step, well_formed
from oracle_backup_test import DATAFILES, PASSWORD
from oracle_oob import SKIP, SID, OracleOobHost, backup
from zurtest import checksum, frame, make_client_keys, messages_until_closed, process_ended, run, wait_until

SOURCE = SID
HOME = "C:\\oracle\\home"
TNS_ADMIN = "C:\\oracle\\tns"
MOUNT_ROOT = "C:\\Windows\\tal\\"
SID_MAP = "C:\\tal\\tmpdata\\sidmap"
# The LUN the appliance presents for a second mount of the image while the first one is mounted: a copy of it.
SECOND_LUN_ID = "60A98000B0B0C0D2"
# The Oracle OS user the provisioning options name: an account of the host.
OS_USER = pwd.getpwuid(os.geteuid()).pw_name

SERVICE_RUNNING = 4
TARGET_EXISTS = "5244"
CLONE_SCRIPT_FAILED = "5241"
ORACLE_HOME_MISSING = "5311"
SID_TOO_LONG = "5479"
TEARDOWN_FAILED = "5242"


def write_file(path, text, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def present_copy(image, lun_id):
    """A copy of the staging disk presented as another LUN (the appliance gives each mount a LUN of its own)."""
    disks = os.path.dirname(image)
    number = len([name for name in os.listdir(disks) if name.endswith(".img")])
    copy = os.path.join(disks, "%d.img" % number)
    run("cp", "--sparse=always", image, copy)
    with open(os.path.join(disks, "%d.conf" % number), "w") as f:
        f.write("page83=%s\n" % lun_id)
    return copy


class OracleMountHost(OracleOobHost):
    """The out-of-band backup's host (ORCL, its Oracle home, the staging LUN, the loop tier), with a TNS admin folder
    holding tnsnames.ora."""

    def build_host(self, agent):
        OracleOobHost.build_host(self, agent)
        write_file(os.path.join(self.host_folder(TNS_ADMIN), "tnsnames.ora"),
                   "ORCL = (DESCRIPTION = (ADDRESS = (PROTOCOL = TCP)(HOST = localhost)(PORT = 1521))"
                   "(CONNECT_DATA = (SERVICE_NAME = ORCL)))\n")


# --- The appliance's requests ---

def clone_options(sid="CLONE1", home=HOME):
    return ('<restorableobject name="%s"><databasesid>%s</databasesid><orahome>%s</orahome>'
            '<username>%s</username><tnsadmindir>%s</tnsadmindir></restorableobject>'
            % (SOURCE, sid, home, OS_USER, TNS_ADMIN))


def restore_init(job, image, opname, metadata, files, options, more="", attributes=""):
    """A restore-init of ORCL's image (the backup's metadata) with its configuration files announced; the frames to
    send."""
    sendings = "".join('<sending filename="%s" length="%d" filechecksum="%d" fileindex="%d"/>'
                       % (name, len(data), checksum(data), index + 1)
                       for index, (name, data) in enumerate(sorted(files.items())))
    request = ('<restore-init jobname="%s" backupname="%s" opname="%s"%s>%s'
               '<provisioning-options>%s</provisioning-options>%s%s</restore-init>'
               % (job, image, opname, attributes, ET.tostring(metadata).decode(), options, more, sendings)).encode()
    return frame(0, 0, request) + b"".join(frame(0, 0, data) for _, data in sorted(files.items()))


def restore_prepare(mount_point, backed_up_lun_id, lun_id):
    """Maps the LUN the backup wrote to the one the appliance presents now and asks for the image's volume at the
    mount point."""
    return ('<restore-prepare><hostObject2zorObject2retoreObjectMappings>'
            '<objectMapping hostBackupObjectId="%s" restoeObjectId="%s" index="0"/>'
            '</hostObject2zorObject2retoreObjectMappings>'
            '<restore-options default-dl="false">'
            '<restore-option name="mountpointperimage" value="%s"/>'
            '</restore-options></restore-prepare>' % (backed_up_lun_id, lun_id, mount_point)).encode()


class OracleAppMountSteps:
    """One host with ORCL's image for the class's steps, and the appliance's side of a mount and an unmount."""
    # Step 1's clone while it is mounted: (mount point, the mount's reply).
    mounted = None

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = None
        try:
            cls.agent = OracleMountHost(cls.keys)
            cls.oracle = cls.agent.oracle
            # The image: ORCL's out-of-band backup onto the staging LUN, as the appliance keeps it.
            cls.image = backup(unittest.TestCase(), cls.agent, "Job_2160")
            cls.files = cls.image.files
            cls.metadata = cls.image.reply.find("hostObjectMetadata")
            cls.agent.images.append(present_copy(cls.image.image, SECOND_LUN_ID))
            cls.reference = os.path.join(cls.agent.root, "reference-ORCL")
            os.makedirs(cls.reference)
            for path in cls.agent.datafile_paths():
                shutil.copyfile(path, os.path.join(cls.reference, os.path.basename(path)))
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def tearDownClass(cls):
        if cls.agent is not None:
            cls.end_clone_services()
            cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    @classmethod
    def end_clone_services(cls):
        """Ends the instances of clones a failed step left running: they would outlive the agent and write their
        last status into the root after it is gone."""
        services = os.path.join(cls.agent.root, "services")
        for name in os.listdir(services) if os.path.isdir(services) else []:
            if not (name.startswith("oracleserviceclone") and name.endswith(".status")):
                continue
            with open(os.path.join(services, name)) as f:
                pids = [int(line.split("=")[1]) for line in f if line.startswith("processId=")]
            if pids and pids[0] > 0 and not process_ended(pids[0]):
                os.kill(pids[0], signal.SIGTERM)
                wait_until(lambda: process_ended(pids[0]), 30)

    # --- What the host shows ---

    def record(self):
        path = os.path.join(self.oracle, "clone-record.txt")
        if not os.path.exists(path):
            return ""
        with open(path, errors="replace") as f:
            return f.read()

    def script_runs(self, start, script):
        return [line for line in self.record()[start:].splitlines() if line.startswith(script + " ")]

    def service_exists(self, name):
        return os.path.exists(os.path.join(self.agent.root, "services", name.lower() + ".conf"))

    def service_status(self, name):
        """The service's status values as the service manager keeps them, {} when it has none."""
        path = os.path.join(self.agent.root, "services", name.lower() + ".status")
        if not os.path.exists(path):
            return {}
        with open(path) as f:
            return dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)

    def assert_service_runs(self, name):
        """The service reports itself running, and its process lives."""
        status = self.service_status(name)
        self.assertEqual(str(SERVICE_RUNNING), status.get("state"), status)
        self.assertFalse(process_ended(int(status["processId"])), status)

    def clone_document(self, sid):
        path = os.path.join(self.oracle, sid + ".xml")
        return ET.parse(path).getroot() if os.path.exists(path) else None

    def staging_loops(self):
        return loop_devices_of(self.agent.images[0])

    def assert_no_password_left(self):
        """No password in the agent's log nor in its tmpdata."""
        places = [self.agent.log]
        tmpdata = os.path.join(self.agent.install, "tmpdata")
        for folder, _, names in os.walk(tmpdata):
            places += [os.path.join(folder, name) for name in names]
        for path in places:
            if os.path.isfile(path):
                with open(path, "rb") as f:
                    self.assertNotIn(PASSWORD.encode(), f.read(), path)

    # --- The appliance's side ---

    def mount(self, job, image, options, lun_id=None, attributes=""):
        """restore-init, restore-prepare and restore-mount of ORCL's image on one link, the LUN presented as lun_id;
        (mount point, the bodies of every reply)."""
        mount_point, replies = self.mount_on_link(job, image, options, lun_id, attributes)
        self.agent.wait_sessions_ended()
        for body in replies:
            well_formed(self, body)
        return mount_point, replies

    def mount_on_link(self, job, image, options, lun_id=None, attributes=""):
        """The mount's requests and replies on its link alone, as mount() has them: other jobs may run meanwhile."""
        mount_point = MOUNT_ROOT + image + "_" + SOURCE
        presented = lun_id or self.image.lun_id
        with self.agent.connect() as sock:
            sock.settimeout(300)
            sock.sendall(restore_init(job, image, "mount", self.metadata, self.files, options, attributes=attributes))
            replies = [reply_of(sock)]
            reply = ET.fromstring(replies[0])
            self.assertEqual(("restore-init", "OK"), (reply.tag, reply.get("value")), replies[0])
            step(self, sock, restore_prepare(mount_point, self.image.lun_id, presented), "restore-prepare")
            sock.sendall(frame(0, 0, b'<restore-mount restoreoptions=""/>'))
            replies += messages_until_closed(sock)
        return mount_point, replies

    def mounted_clone(self, job, image, options):
        """A mount that must succeed; (mount point, its final reply)."""
        mount_point, replies = self.mount(job, image, options)
        reply = ET.fromstring(replies[-1])
        self.assertEqual(("restore-mount", "OK"), (reply.tag, reply.get("value")), replies[-1])
        return mount_point, reply

    def unmount(self, job, image, options, reply, value="OK", lun_id=None):
        """The unmount of what a mount's reply names (on the LUN presented as lun_id; none for a mount whose reply
        named nothing), with the mount's provisioning options; its answer to restore-unmount, which must say
        `value`."""
        mount_point = MOUNT_ROOT + image + "_" + SOURCE
        volume_map = ET.tostring(reply.find("applications")).decode() if reply is not None else ""
        with self.agent.connect() as sock:
            sock.settimeout(300)
            sock.sendall(restore_init(job, image, "unmount", self.metadata, self.files, options, volume_map))
            body = reply_of(sock)
            reply = ET.fromstring(body)
            self.assertEqual(("restore-init", "OK"), (reply.tag, reply.get("value")), body)
            step(self, sock, restore_prepare(mount_point, self.image.lun_id, lun_id or self.image.lun_id),
                 "restore-prepare")
            sock.sendall(frame(0, 0, b"<restore-unmount/>"))
            body = reply_of(sock)
            messages_until_closed(sock)
        self.agent.wait_sessions_ended()
        well_formed(self, body)
        answer = ET.fromstring(body)
        self.assertEqual(("restore-unmount", value), (answer.tag, answer.get("value")), body)
        return answer

    def assert_clone_stays(self, sid, mount_point):
        """The clone is there as step 1 made it, on its volume."""
        clone = self.clone_document(sid)
        self.assertIsNotNone(clone, sid)
        self.assertEqual("OPEN", clone.get("status"), ET.tostring(clone))
        self.assertTrue(self.service_exists("OracleService" + sid))
        self.assertIn(self.agent.host_folder(mount_point), self.agent.mounts_below_root())

    def assert_unmounted(self, sid, mount_point):
        self.assertIsNone(self.clone_document(sid))
        self.assertFalse(self.service_exists("OracleService" + sid))
        folder = self.agent.host_folder(mount_point)
        self.assertNotIn(folder, self.agent.mounts_below_root())
        self.assertEqual([], self.staging_loops())

    def failed_mount(self, job, image, options, code):
        """A mount of the second LUN that must fail with the code; its reply to restore-mount. Asked to clean up on a
        failed mount, the job leaves the volume it mounted unmounted."""
        _, replies = self.mount(job, image, options, SECOND_LUN_ID, ' failOnMountError="true"')
        # The one answer to restore-mount: the clean-up that follows sends no second failure.
        self.assertEqual(2, len(replies), replies)
        reply = ET.fromstring(replies[1])
        self.assertEqual(("restore-mount", "failed", code),
                         (reply.tag, reply.get("value"), reply.get("errorcode")), replies)
        self.assertEqual([], loop_devices_of(self.agent.images[1]))
        return reply


@unittest.skipIf(SKIP, SKIP)
class OracleAppMountTest(OracleAppMountSteps, unittest.TestCase):
    """The steps run in the order of their names, on one host: a clone mounted, what may not touch it, its unmount."""

    def test_1_mount_as_a_running_clone(self):
        record_start = len(self.record())
        mount_point, reply = self.mounted_clone("Job_2161", "Image_1", clone_options())
        discovered = [(a.get("name"), a.get("type")) for a in reply.findall("discover/applications/application")]
        self.assertIn(("CLONE1", "Oracle"), discovered, ET.tostring(reply))

        folder = self.agent.host_folder(mount_point)
        source = run("findmnt", "-n", "-o", "SOURCE", "-M", folder).strip()
        self.assertIn(source, self.staging_loops())
        conf = os.path.join(folder, "ORCL__rman.conf")
        self.assertEqual(0o600, stat.S_IMODE(os.stat(conf).st_mode))
        with open(conf, "rb") as f:
            self.assertEqual(self.files["ORCL__rman.conf"], f.read())

        # The script's command line as it saw it (the record shows its arguments as given): the password is none of
        # them, so no process of the host could read it there.
        self.assertEqual(["OracleAppMount.bat [CLONE1] [ORCL] [%s] [%s\\datafile] [%s] [sys]"
                          % (HOME, mount_point, mount_point)], self.script_runs(record_start, "OracleAppMount.bat"),
                         self.record()[record_start:])
        self.assertNotIn(PASSWORD, self.record())
        clone = self.clone_document("CLONE1")
        self.assertEqual("OPEN", clone.get("status"), ET.tostring(clone))
        paths = [f.get("path") for f in clone.findall("datafile")]
        self.assertEqual(len(DATAFILES), len(paths), ET.tostring(clone))
        for path in paths:
            self.assertTrue(path.startswith(mount_point + "\\datafile\\"), path)
        # The password reached the script: the clone's sysdba account logs on with it.
        self.assertEqual([("sys", PASSWORD)], [(u.get("name").lower(), u.get("password"))
                                               for u in clone.findall("user")], ET.tostring(clone))
        self.assert_service_runs("OracleServiceCLONE1")
        self.assert_no_password_left()
        OracleAppMountTest.mounted = (mount_point, reply)

    def test_2_mounts_refused_before_any_script(self):
        self.assertIsNotNone(self.mounted, "needs the running clone of step 1")
        for name, job, options, code in [
                ("CLONE1 runs already", "Job_2162", clone_options(), TARGET_EXISTS),
                ("a SID of 31 characters", "Job_2163", clone_options("C" * 31), SID_TOO_LONG),
                ("an Oracle home that does not exist", "Job_2164", clone_options("CLONE2", "C:\\oracle\\none"),
                 ORACLE_HOME_MISSING)]:
            with self.subTest(name):
                record_start = len(self.record())
                self.failed_mount(job, "Image_2", options, code)
                self.assertEqual("", self.record()[record_start:])
        self.assert_service_runs("OracleServiceCLONE1")

    def test_3a_unmounts_of_a_database_no_mount_of_the_image_made_are_refused(self):
        self.assertIsNotNone(self.mounted, "needs the running clone of step 1")
        mount_point, reply = self.mounted
        source = os.path.join(self.oracle, SOURCE + ".xml")
        with open(source, "rb") as f:
            source_before = f.read()
        for name, image, sid in [("the image's own source database", "Image_1", SOURCE),
                                 ("a database no mount made", "Image_1", "CLONE9"),
                                 ("the clone, named for another image", "Image_5", "CLONE1")]:
            with self.subTest(name):
                record_start = len(self.record())
                answer = self.unmount("Job_2170", image, clone_options(sid), reply, "failed")
                self.assertEqual(TEARDOWN_FAILED, answer.get("errorcode"), ET.tostring(answer))
                self.assertIn("is not a clone that a mount of this image made", answer.get("errormessage"),
                              ET.tostring(answer))
                self.assertEqual("", self.record()[record_start:])
                with open(source, "rb") as f:
                    self.assertEqual(source_before, f.read())
                self.assert_service_runs("OracleService" + SOURCE)
                self.assert_clone_stays("CLONE1", mount_point)
        self.assert_service_runs("OracleServiceCLONE1")

    def test_3b_a_failing_teardown_fails_the_unmount(self):
        self.assertIsNotNone(self.mounted, "needs the running clone of step 1")
        mount_point, reply = self.mounted
        error = "ORA-01013: user requested cancel of current operation"
        fail = os.path.join(self.oracle, "teardown-fail")
        write_file(fail, "CLONE1 %s\n" % error)
        try:
            record_start = len(self.record())
            answer = self.unmount("Job_2171", "Image_1", clone_options(), reply, "failed")
        finally:
            os.remove(fail)
        self.assertEqual(TEARDOWN_FAILED, answer.get("errorcode"), ET.tostring(answer))
        self.assertIn(error, answer.get("errormessage"), ET.tostring(answer))
        self.assertEqual(["OracleAppTeardown.bat [CLONE1] [%s]" % HOME],
                         self.script_runs(record_start, "OracleAppTeardown.bat"), self.record()[record_start:])
        self.assert_clone_stays("CLONE1", mount_point)
        self.assert_service_runs("OracleServiceCLONE1")

    def test_3c_a_stopped_clone_is_not_taken_over(self):
        self.assertIsNotNone(self.mounted, "needs the running clone of step 1")
        mount_point, _ = self.mounted
        # CLONE1's instance ends: its service stays registered, stopped.
        pid = int(self.service_status("OracleServiceCLONE1")["processId"])
        os.kill(pid, signal.SIGTERM)
        wait_until(lambda: process_ended(pid), 30)
        record_start = len(self.record())
        self.failed_mount("Job_2172", "Image_6", clone_options(), TARGET_EXISTS)
        self.assertEqual("", self.record()[record_start:])
        self.assertIsNotNone(self.clone_document("CLONE1"))
        self.assertTrue(self.service_exists("OracleServiceCLONE1"))

    def test_3d_an_unmount_without_provisioning_options_leaves_the_clone_and_its_volume(self):
        """An unmount of the image that names no provisioning options cannot tear CLONE1 down (its home and settings
        come with them): it fails before it takes the volume from under the clone the record names."""
        self.assertIsNotNone(self.mounted, "needs the clone of step 1")
        mount_point, reply = self.mounted
        record_start = len(self.record())
        answer = self.unmount("Job_2173", "Image_1", "", reply, "failed")
        self.assertEqual(TEARDOWN_FAILED, answer.get("errorcode"), ET.tostring(answer))
        self.assertIn("CLONE1", answer.get("errormessage"), ET.tostring(answer))
        self.assertEqual("", self.record()[record_start:])
        self.assert_clone_stays("CLONE1", mount_point)

    def test_4_unmount(self):
        self.assertIsNotNone(self.mounted, "needs the running clone of step 1")
        mount_point, reply = self.mounted
        OracleAppMountTest.mounted = None
        record_start = len(self.record())
        self.unmount("Job_2166", "Image_1", clone_options(), reply)
        self.assertEqual(["OracleAppTeardown.bat [CLONE1] [%s]" % HOME],
                         self.script_runs(record_start, "OracleAppTeardown.bat"), self.record()[record_start:])
        self.assert_unmounted("CLONE1", mount_point)
        for path in self.agent.datafile_paths():
            run("cmp", os.path.join(self.reference, os.path.basename(path)), path)
        self.assertEqual("hello-connector", ET.fromstring(self.agent.ask(b"<hello-connector/>")).tag)
        self.assert_no_password_left()


@unittest.skipIf(SKIP, SKIP)
class OracleAppMountSidMapTest(OracleAppMountSteps, unittest.TestCase):
    """The mounts that need no clone of the other class: a clone that fails, and the SID map; on a host of their own,
    so that the two classes run side by side."""

    def test_1_a_failing_clone_is_torn_down(self):
        error = "ORA-01547: warning: RECOVER succeeded but OPEN RESETLOGS would get error below"
        fail = os.path.join(self.oracle, "clone-fail")
        write_file(fail, "CLONE2 %s\n" % error)
        try:
            record_start = len(self.record())
            last = self.failed_mount("Job_2165", "Image_3", clone_options("CLONE2"), CLONE_SCRIPT_FAILED)
        finally:
            os.remove(fail)
        self.assertIn(error, last.get("errormessage"), ET.tostring(last))
        self.assertEqual(1, len(self.script_runs(record_start, "OracleAppMount.bat")), self.record()[record_start:])
        self.assertEqual(["OracleAppTeardown.bat [CLONE2] [%s]" % HOME],
                         self.script_runs(record_start, "OracleAppTeardown.bat"), self.record()[record_start:])
        self.assertIsNone(self.clone_document("CLONE2"))
        self.assertFalse(self.service_exists("OracleServiceCLONE2"))

    def test_2_the_sid_map(self):
        sid_map = self.agent.host_folder(SID_MAP)
        write_file(sid_map, "ORCL CLONE3\n", 0o644)
        try:
            for name, mode, clone in [("owned by root, 0644", 0o644, "CLONE3"),
                                      ("writable by others", 0o646, "CLONE1")]:
                with self.subTest(name):
                    os.chmod(sid_map, mode)
                    log_start = len(self.agent.log_text())
                    record_start = len(self.record())
                    mount_point, reply = self.mounted_clone("Job_2167", "Image_4", clone_options())
                    runs = self.script_runs(record_start, "OracleAppMount.bat")
                    self.assertEqual(1, len(runs), self.record()[record_start:])
                    self.assertTrue(runs[0].startswith("OracleAppMount.bat [%s] [ORCL] " % clone), runs)
                    self.assert_service_runs("OracleService" + clone)
                    warned = "is not used: only root or the agent's user may own it" in \
                        self.agent.log_text()[log_start:]
                    self.assertEqual(clone == "CLONE1", warned)
                    self.unmount("Job_2168", "Image_4", clone_options(), reply)
                    self.assert_unmounted(clone, mount_point)
        finally:
            os.remove(sid_map)
        self.assert_no_password_left()


    def test_3_the_unmount_of_a_mount_that_failed_before_its_clone_unmounts_what_it_left(self):
        """A mount that fails before its clone (an Oracle home that does not exist) without failOnMountError keeps
        the image's volume mounted for the appliance's unmount; that unmount, sent with the mount's own options,
        tears nothing down and takes the volume away."""
        options = clone_options("CLONE5", "C:\\oracle\\none")
        record_start = len(self.record())
        mount_point, replies = self.mount("Job_2191", "Image_10", options, SECOND_LUN_ID)
        last = ET.fromstring(replies[-1])
        self.assertEqual(("restore-mount", "failed", ORACLE_HOME_MISSING),
                         (last.tag, last.get("value"), last.get("errorcode")), replies)
        self.assertIn(self.agent.host_folder(mount_point), self.agent.mounts_below_root())
        self.assertNotEqual([], loop_devices_of(self.agent.images[1]))

        self.unmount("Job_2192", "Image_10", options, None, lun_id=SECOND_LUN_ID)
        self.assertEqual([], self.script_runs(record_start, "OracleAppTeardown.bat"), self.record()[record_start:])
        self.assertNotIn(self.agent.host_folder(mount_point), self.agent.mounts_below_root())
        self.assertEqual([], loop_devices_of(self.agent.images[1]))


@unittest.skipIf(SKIP, SKIP)
class OracleAppMountRaceTest(OracleAppMountSteps, unittest.TestCase):
    """Two mounts asking for one clone SID at once, on a host of their own."""

    def test_of_two_mounts_asking_for_one_sid_at_once_only_the_first_clones_and_neither_undoes_the_other(self):
        """While a third mount's slow clone script holds the clone lock, mounts of two images both ask for CLONE4
        and pass the checks made before the lock. Once the lock is free, one of them makes CLONE4; the other is
        refused before any script and its clean-up leaves CLONE4 running, and the first one's unmount still tears
        CLONE4 down."""
        third_lun = "60A98000B0B0C0D3"
        self.agent.images.append(present_copy(self.image.image, third_lun))
        hold = os.path.join(self.oracle, "clone-hold")
        os.mkfifo(hold)
        self.addCleanup(lambda: os.path.exists(hold) and os.remove(hold))
        record_start = len(self.record())
        log_start = len(self.agent.log_text())
        results = {}

        def mount(name, job, image, sid, lun_id):
            try:
                results[name] = self.mount_on_link(job, image, clone_options(sid), lun_id,
                                                   ' failOnMountError="true"')
            except BaseException as failure:
                results[name] = failure

        def started(name, *args):
            thread = threading.Thread(target=mount, args=(name,) + args)
            thread.start()
            return thread

        threads = [started("held", "Job_2181", "Image_7", "CLONE7", self.image.lun_id)]
        self.assertTrue(wait_until(lambda: "clone held [CLONE7]" in self.record()[record_start:], 300),
                        self.agent.log_text()[log_start:])
        threads += [started("first", "Job_2182", "Image_8", "CLONE4", SECOND_LUN_ID),
                    started("second", "Job_2183", "Image_9", "CLONE4", third_lun)]
        # Both have passed every check made before the clone lock, while CLONE4 is nobody's yet.
        checked = "mountMappedApplications_Impl restore from sid " + SOURCE
        self.assertTrue(wait_until(lambda: self.agent.log_text()[log_start:].count(checked) == 3, 300),
                        self.agent.log_text()[log_start:])
        writer = os.open(hold, os.O_WRONLY)
        os.remove(hold)
        os.close(writer)
        for thread in threads:
            thread.join(600)
        self.agent.wait_sessions_ended()

        answers = {}
        for name, result in results.items():
            if isinstance(result, BaseException):
                raise result
            _, replies = result
            for body in replies:
                well_formed(self, body)
            last = ET.fromstring(replies[-1])
            self.assertEqual("restore-mount", last.tag, replies)
            answers[name] = (last.get("value"), last.get("errorcode"), last)
        self.assertEqual("OK", answers["held"][0], ET.tostring(answers["held"][2]))
        outcomes = sorted((answers[name][0], answers[name][1], name) for name in ("first", "second"))
        self.assertEqual([("OK", None), ("failed", TARGET_EXISTS)], [o[:2] for o in outcomes], outcomes)
        winner = outcomes[0][2]
        record = self.record()[record_start:]
        self.assertEqual(1, len([r for r in self.script_runs(record_start, "OracleAppMount.bat")
                                 if r.startswith("OracleAppMount.bat [CLONE4] ")]), record)
        self.assertEqual([], self.script_runs(record_start, "OracleAppTeardown.bat"), record)
        self.assert_service_runs("OracleServiceCLONE4")
        self.assertEqual("OPEN", self.clone_document("CLONE4").get("status"))

        # Each clone is its own mount's to take down.
        for name, job, image, sid, lun_id in [
                (winner, "Job_2184", "Image_8" if winner == "first" else "Image_9", "CLONE4",
                 SECOND_LUN_ID if winner == "first" else third_lun),
                ("held", "Job_2185", "Image_7", "CLONE7", self.image.lun_id)]:
            with self.subTest(sid):
                mount_point, replies = results[name]
                self.unmount(job, image, clone_options(sid), answers[name][2], lun_id=lun_id)
                self.assertIsNone(self.clone_document(sid))
                self.assertFalse(self.service_exists("OracleService" + sid))
                self.assertNotIn(self.agent.host_folder(mount_point), self.agent.mounts_below_root())


if __name__ == "__main__":
    unittest.main()
