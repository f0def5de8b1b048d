#!/usr/bin/env python3
"""An Oracle database discovered and backed up in band by the real agent over TLS, on the SQL*Plus and RMAN
stand-ins: the appliance's side of each job is played here, step by step. ORCL (ARCHIVELOG, READ WRITE, PRIMARY, three
datafiles as real files under C:\\oradata) and TEST (NOARCHIVELOG) have their services and a listener running. The
backup-prepare names no staging component, so the job runs in band: the database is held in hot-backup mode from the
freeze to the unfreeze, for the appliance's own snapshot, and its RMAN metadata comes back with the finish.
What each job did is read from the stand-in's database files and record; no password may reach a command line, the
agent's log or its tmpdata, and no child of the agent outlives its job.
"""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

from loop_host import reply_of, step, streamed_files
from zurtest import CONTROL, OPEN_FOR_BUSINESS, TlsAgent, frame, make_client_keys, messages_until_closed, \
    process_status, read_frame, wait_closed, wait_until

SERVICE_RUNNING = 4
HEARTBEAT = 0
ENDED_LEFT_MODE = r"ended the hot-backup mode of ORCL"
JOB_CANCELED = "5140"
SECOND_BACKUP = "5564"
PASSWORD = "Orcl-Pa55 w0rd"
WRONG = "Wr0ng-Pa55"
TEST_PASSWORD = "T3st-Pa55"
DBID = "1593416541"
INCARNATION = "2"
VERSION = "Release 19.0.0.0.0 - Production"
# The agent's protected-value key (keys.conf), with which the appliance sends the database password.
CIPHER_KEY = "3c" * 32
CIPHER_IV = "9e" * 16
DATAFILES = [("1", "SYSTEM", "SYSTEM01.DBF", 3 << 20), ("2", "SYSAUX", "SYSAUX01.DBF", 2 << 20),
             ("3", "USERS", "USERS01.DBF", 1 << 20)]


def protected(plain):
    """The protected value of a text as the appliance makes it: AES-256-CBC under the configured key, Base64."""
    out = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", CIPHER_KEY, "-iv", CIPHER_IV, "-base64", "-A"],
                         input=plain.encode(), stdout=subprocess.PIPE, check=True, timeout=60)
    return out.stdout.decode().strip()


def write_private(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


def register_running_service(root, name, binary, pid):
    """A registration of the file-backed service manager whose process (pid) reports it running (its values
    escaped as the manager writes them)."""
    base = os.path.join(root, "services", name.lower())
    write_private(base + ".conf", "name=%s\ndisplayName=%s\nbinaryPath=%s\nserviceType=16\nstartType=2\n"
                  "errorControl=1\naccount=LocalSystem\n" % (name, name, binary.replace("\\", "\\\\")))
    write_private(base + ".status", "state=%d\nserviceType=16\ncontrolsAccepted=1\nwin32ExitCode=0\n"
                  "serviceSpecificExitCode=0\ncheckPoint=0\nwaitHint=0\nprocessId=%d\n" % (SERVICE_RUNNING, pid))


def orcl_document(sessions=""):
    files = "".join('<datafile file="%s" tablespace="%s" path="C:\\oradata\\ORCL\\%s"/>' % (number, space, name)
                    for number, space, name, _ in DATAFILES)
    return ('<database sid="ORCL" osauth="false" dbid="%s" dbname="ORCL" logmode="ARCHIVELOG" openmode="READ WRITE" '
            'role="PRIMARY" incarnation="%s"><user name="SYS" password="%s" role="sysdba"/>%s%s</database>\n'
            % (DBID, INCARNATION, PASSWORD, files, sessions))


def seed_host(agent, service_pid):
    """The two databases with their services and listener, ORCL's datafiles and Oracle home, and the agent's key."""
    write_private(os.path.join(agent.config, "keys.conf"), "CipherKey=%s\nCipherIV=%s\n" % (CIPHER_KEY, CIPHER_IV))
    oracle = os.path.join(agent.root, "oracle")
    write_private(os.path.join(oracle, "ORCL.xml"), orcl_document())
    write_private(os.path.join(oracle, "TEST.xml"),
                  '<database sid="TEST" osauth="false" dbid="2718281828" dbname="TEST" logmode="NOARCHIVELOG" '
                  'openmode="READ WRITE" role="PRIMARY"><user name="SYS" password="%s" role="sysdba"/></database>\n'
                  % TEST_PASSWORD)
    # C: is the data partition of the host's disk 0, as the disk manager knows it (its size the partition's); its
    # letter's folder stands for its device.
    disks = os.path.join(agent.root, "disks")
    os.makedirs(disks, exist_ok=True)
    image = os.path.join(disks, "0.img")
    with open(image, "wb") as f:
        f.truncate(256 << 20)
    subprocess.run(["sfdisk", "-q", image], input="label: gpt\n,,EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n",
                   text=True, check=True, capture_output=True)
    table = json.loads(subprocess.run(["sfdisk", "--json", image], check=True, capture_output=True,
                                      text=True).stdout)["partitiontable"]
    partition = table["partitions"][0]
    with open(os.path.join(agent.root, "volumes.xml"), "w") as f:
        f.write('<volumes><volume guid="{%s}" letter="C" disk="0" offset="%d" fs="NTFS"/></volumes>\n'
                % (partition["uuid"].lower(), partition["start"] * table.get("sectorsize", 512)))
    folder = os.path.join(agent.root, "drives", "C", "oradata", "ORCL")
    os.makedirs(folder)
    for _, _, name, size in DATAFILES:
        with open(os.path.join(folder, name), "wb") as f:
            f.write(os.urandom(size))
    with open(os.path.join(agent.install, "tal_scripts", "ORCL_oraclehome.ora"), "w") as f:
        f.write("C:\\oracle\\home\r\n")
    for name, binary in [("OracleServiceORCL", '"C:\\oracle\\home\\bin\\ORACLE.EXE" ORCL'),
                         ("OracleServiceTEST", '"C:\\oracle\\home\\bin\\ORACLE.EXE" TEST'),
                         ("OracleOraDB19Home1TNSListener", '"C:\\oracle\\home\\bin\\TNSLSNR.EXE"')]:
        register_running_service(agent.root, name, binary, service_pid)


def backup_start(job, name, password):
    options = "username#sys|password#%s" % protected(password)
    return ('<backup-start jobname="%s" level="volume"><application name="%s" type="Oracle" options="%s"/>'
            '</backup-start>' % (job, name, options)).encode()


def job_children_of(pid):
    """(pid, name) of the living processes whose parent is the agent, but for its child guard."""
    children = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            status = process_status(int(name))
            if status is not None and status[0] == pid and status[1] not in ("Z", "X") and \
                    status[2] != "zur-child-guard":
                children.append((int(name), status[2]))
    return children


class OracleHost:
    """The agent of a whole test class on the seeded host, with the class's connector.conf settings."""
    settings = {}

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        # One live process stands for the Oracle services' processes.
        cls.service_process = subprocess.Popen(["sleep", "600"])
        try:
            cls.agent = TlsAgent(cls.keys, ChallengeClient="false",
                                 before_start=lambda agent: seed_host(agent, cls.service_process.pid), **cls.settings)
        except BaseException:
            cls.service_process.kill()
            cls.service_process.wait()
            shutil.rmtree(cls.keys, ignore_errors=True)
            raise
        cls.oracle = os.path.join(cls.agent.root, "oracle")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.service_process.kill()
        cls.service_process.wait()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def cancel(self, sock, job):
        """job-cancel for the job on a link of its own: the reply the job's link carries, which must then close."""
        with self.agent.connect() as other:
            other.sendall(frame(0, 0, b'<job-cancel jobname="%s"/>' % job.encode()))
            sock.settimeout(60)
            body = reply_of(sock, 60)
            self.assertTrue(wait_closed(sock, 60), "the cancelled job kept its link")
            messages_until_closed(other)
        return body

    def start_backup(self, sock, job):
        """Starts a backup job of ORCL on the link; its backup-start reply must say "OK"."""
        sock.settimeout(240)
        sock.sendall(frame(0, 0, backup_start(job, "ORCL", PASSWORD)))
        body = reply_of(sock)
        reply = ET.fromstring(body)
        self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)


class OracleBackupTest(OracleHost, unittest.TestCase):
    """The steps run in the order of their names, on one host."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.user = pwd.getpwuid(os.geteuid()).pw_name

    # --- What the host shows ---

    def well_formed(self, body):
        result = subprocess.run(["xmllint", "--noout", "-"], input=body, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(0, result.returncode, result.stdout.decode(errors="replace") + body.decode(errors="replace"))

    def datafile_states(self):
        """The hot-backup state of each of ORCL's datafiles, as the stand-in keeps it."""
        root = ET.parse(os.path.join(self.oracle, "ORCL.xml")).getroot()
        return [f.get("backup", "NOT ACTIVE") for f in root.findall("datafile")]

    def record(self):
        with open(os.path.join(self.oracle, "record.txt"), errors="replace") as f:
            return f.read()

    def assert_nothing_left(self):
        """No child of the agent but its guard once the jobs ended; every SQL*Plus and RMAN run logged on through
        its input, none on its command line; no password in the record, the log or any other file of the host but
        the databases' own (the agent's tmpdata and C:\\tal_tmp, where the RMAN command files and log lie)."""
        self.agent.wait_sessions_ended()
        pid = self.agent.process.pid
        self.assertTrue(wait_until(lambda: job_children_of(pid) == [], 60), job_children_of(pid))
        record = self.record()
        lines = record.splitlines()
        runs = [line for line in lines if line.startswith(("run sqlplus", "run rman"))
                and line != "run sqlplus user=%s [-version]" % self.user]
        self.assertTrue(runs, record)
        for line in runs:
            # SQL*Plus starts unconnected, RMAN with no target: the log-on comes on the input.
            self.assertIn(line, ("run sqlplus user=%s [-S] [-L] [/nolog]" % self.user,
                                 "run rman user=%s [log] [C:\\tal_tmp\\log\\ORCL_rman.log] [append]" % self.user))
        logons = [line for line in lines if line.startswith("connect ")]
        self.assertEqual(len(runs), len(logons), record)
        self.assert_no_password_in_files()

    def assert_no_password_in_files(self):
        """No password in any file of the host but the databases' own."""
        for folder, _, names in os.walk(self.agent.root):
            for name in names:
                path = os.path.join(folder, name)
                if os.path.islink(path) or os.path.getsize(path) > (4 << 20) or \
                        os.path.dirname(path) == self.oracle and name.endswith(".xml"):
                    continue
                with open(path, "rb") as f:
                    data = f.read()
                for password in (PASSWORD, WRONG, TEST_PASSWORD):
                    self.assertNotIn(password.encode(), data, path)
        self.assertTrue(os.path.isdir(os.path.join(self.agent.install, "tmpdata")))

    # --- The appliance's side ---

    def discover(self, request):
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request.encode()))
            replies = messages_until_closed(sock)
        self.assertEqual(1, len(replies), replies)
        self.well_formed(replies[0])
        return ET.fromstring(replies[0])

    def authenticate(self, name, password):
        return self.discover('<discover level="authenticate" name="%s" type="Oracle" authtype="DB" username="sys" '
                             'password="%s"/>' % (name, password))

    def refused_start(self, job, name, password):
        """The reply to a backup-start that must fail, and the messages up to the agent's closing the link."""
        with self.agent.connect() as sock:
            sock.settimeout(240)
            sock.sendall(frame(0, 0, backup_start(job, name, password)))
            body = reply_of(sock)
            self.well_formed(body)
            rest = messages_until_closed(sock)
        self.agent.wait_sessions_ended()
        return ET.fromstring(body), rest

    # --- The steps ---

    def test_1_discovery(self):
        root = self.discover('<discover level="wide"/>')
        self.assertEqual("OK", root.get("value"), ET.tostring(root))
        apps = {app.get("name"): app for app in root.find("applications") if app.get("type") == "Oracle"}
        self.assertEqual(["ORCL", "TEST"], sorted(apps), ET.tostring(root))
        for app in apps.values():
            self.assertEqual(VERSION, app.get("version"), app.attrib)

        root = self.authenticate("ORCL", PASSWORD)
        self.assertEqual("OK", root.get("value"), ET.tostring(root))
        apps = [app for app in root.find("applications") if app.get("type") == "Oracle"]
        self.assertEqual(["ORCL"], [app.get("name") for app in apps], ET.tostring(root))
        attributes = {key: apps[0].get(key) for key in ("logmode", "DBID", "DatafileCount", "databaserole",
                                                        "incarnation")}
        self.assertEqual({"logmode": "ARCHIVELOG", "DBID": DBID, "DatafileCount": "3", "databaserole": "PRIMARY",
                          "incarnation": INCARNATION}, attributes)

        root = self.authenticate("TEST", TEST_PASSWORD)
        self.assertEqual(("failed", "5999"), (root.get("value"), root.get("errorcode")), root.attrib)
        self.assertIn("NOARCHIVELOG mode is not supported", root.get("errormessage"), root.attrib)
        self.assert_nothing_left()

    def test_2_in_band_backup_of_orcl(self):
        with self.agent.connect() as sock:
            sock.settimeout(240)
            sock.sendall(frame(0, 0, backup_start("Job_1", "ORCL", PASSWORD)))
            body = reply_of(sock)
            self.well_formed(body)
            reply = ET.fromstring(body)
            self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
            # The database's staging volume is offered, at least 50 GiB in whole sectors.
            offered = reply.findall("appcomponents/appcomponent")
            self.assertEqual(["ORCL"], [c.get("compuuid") for c in offered], body)
            desired = int(offered[0].get("compdesiredsize"))
            self.assertGreaterEqual(desired, 50 << 30, body)
            self.assertEqual(0, desired % 512, body)
            # The appliance names no staging component in its prepare: it takes the job in band.
            step(self, sock, b"<backup-prepare/>", "backup-prepare")
            step(self, sock, b"<backup-freeze/>", "backup-freeze")
            self.assertEqual(["ACTIVE"] * 3, self.datafile_states())
            step(self, sock, b"<backup-unfreeze/>", "backup-unfreeze")
            self.assertEqual(["NOT ACTIVE"] * 3, self.datafile_states())
            # The unfreeze leaves the parameter file and the control file's trace in the application's touch folder.
            touch = os.path.join(os.path.dirname(self.agent.config), "touch", "ORCL")
            self.assertEqual(["ORCL__backup.ora", "ORCL_controlfile.trace"], sorted(os.listdir(touch)))
            step(self, sock, b"<backup-cleanup/>", "backup-cleanup")
            body, reply = step(self, sock, b"<backup-finish/>", "backup-finish")
            self.well_formed(body)
            files = {}
            for sending in reply.findall("configFiles/sending"):
                data = reply_of(sock)
                self.assertEqual(int(sending.get("length")), len(data), sending.get("filename"))
                files[sending.get("filename")] = data
            self.assertEqual([], messages_until_closed(sock))
        self.assertIn("ORCL__rman.conf", files, sorted(files))
        conf = files["ORCL__rman.conf"]
        self.well_formed(conf)
        metadata = ET.fromstring(conf)
        self.assertEqual(("ORCL", DBID, INCARNATION),
                         (metadata.get("sid"), metadata.get("DBID"), metadata.get("incarnation")), conf)
        self.assertEqual(("ORCL_", "false"), (metadata.get("rmantag"), metadata.get("BCT")), conf)
        self.assert_nothing_left()

    def test_3_refused_backups(self):
        for name, job, database, password, code, message in [
                ("a database in NOARCHIVELOG mode", "Job_2", "TEST", TEST_PASSWORD, "5556",
                 "Oracle: Application in Non Archive mode, failed to take DB backup."),
                ("a wrong password", "Job_3", "ORCL", WRONG, "5559", None)]:
            with self.subTest(name):
                reply, _ = self.refused_start(job, database, password)
                self.assertEqual(("backup-start", "failed", code),
                                 (reply.tag, reply.get("value"), reply.get("errorcode")), reply.attrib)
                if message is not None:
                    self.assertEqual(message, reply.get("message"), reply.attrib)
        self.assertEqual(["NOT ACTIVE"] * 3, self.datafile_states())
        self.assert_nothing_left()

    def test_4_an_in_band_job_does_not_wait_for_a_running_rman_session(self):
        """Only an out-of-band job waits for another RMAN job to end (an out-of-band job needs a staging volume: the
        unit tests hold that road). In band the prepare goes on at once, even with wait_timeout=0 and an RMAN session
        running; the job, ended out of turn, leaves the database as it was."""
        write_private(os.path.join(self.oracle, "ORCL.xml"),
                      orcl_document('<session id="27,3119" program="rman.exe"/>'))
        conf = os.path.join(self.agent.config, "oracle.conf")
        write_private(conf, "wait_timeout=0\n")
        record_start = len(self.record())
        try:
            with self.agent.connect() as sock:
                sock.settimeout(240)
                sock.sendall(frame(0, 0, backup_start("Job_4", "ORCL", PASSWORD)))
                body = reply_of(sock)
                reply = ET.fromstring(body)
                self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
                step(self, sock, b"<backup-prepare/>", "backup-prepare")
                sock.sendall(frame(0, 0, b"<backup-finish/>"))
                replies = [reply_of(sock)] + messages_until_closed(sock)
            for body in replies:
                self.well_formed(body)
            self.assertEqual("failed", ET.fromstring(replies[0]).get("value"), replies)
            self.assertEqual(["NOT ACTIVE"] * 3, self.datafile_states())
            self.assertNotIn("begin backup", self.record()[record_start:])
            self.assert_nothing_left()
        finally:
            os.remove(conf)
            write_private(os.path.join(self.oracle, "ORCL.xml"), orcl_document())

    def test_5_a_job_that_fails_while_frozen_ends_hot_backup_mode(self):
        """The appliance answers the freeze with a request out of turn: the job fails, and its clean-up takes the
        database out of the hot-backup mode that no unfreeze will end."""
        with self.agent.connect() as sock:
            sock.settimeout(240)
            sock.sendall(frame(0, 0, backup_start("Job_5", "ORCL", PASSWORD)))
            body = reply_of(sock)
            reply = ET.fromstring(body)
            self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
            step(self, sock, b"<backup-prepare/>", "backup-prepare")
            step(self, sock, b"<backup-freeze/>", "backup-freeze")
            self.assertEqual(["ACTIVE"] * 3, self.datafile_states())
            sock.sendall(frame(0, 0, b"<backup-finish/>"))
            replies = [reply_of(sock)] + messages_until_closed(sock)
        for body in replies:
            self.well_formed(body)
        self.assertEqual("failed", ET.fromstring(replies[0]).get("value"), replies)
        self.assertEqual(["NOT ACTIVE"] * 3, self.datafile_states())
        self.assert_nothing_left()

    def start_frozen(self, sock, job):
        """Starts a job for ORCL on the link and takes it to the freeze: the database is in hot-backup mode."""
        self.start_backup(sock, job)
        step(self, sock, b"<backup-prepare/>", "backup-prepare")
        step(self, sock, b"<backup-freeze/>", "backup-freeze")
        self.assertEqual(["ACTIVE"] * 3, self.datafile_states())

    def test_6_a_cancel_while_frozen_ends_the_job_and_hot_backup_mode_at_once(self):
        """job-cancel on a link of its own while the job waits for the unfreeze: the job answers at once that it
        was cancelled, takes the database out of hot-backup mode and closes its link, with no help from the
        appliance's link dropping."""
        with self.agent.connect() as sock:
            self.start_frozen(sock, "Job_6")
            body = self.cancel(sock, "Job_6")
        self.well_formed(body)
        reply = ET.fromstring(body)
        self.assertEqual(("backup-unfreeze", "failed", JOB_CANCELED),
                         (reply.tag, reply.get("value"), reply.get("errorcode")), body)
        self.assertEqual("Job canceled", reply.get("message"), body)
        self.assertEqual(["NOT ACTIVE"] * 3, self.datafile_states())
        self.assert_nothing_left()

    def test_7_a_second_backup_of_a_database_with_a_job_running_is_refused_at_once(self):
        """A backup-start for ORCL on another link while Job_7 holds it in hot-backup mode is refused at once with
        its error, in whatever letter case it names the SID (Oracle on Windows takes any); the running job goes on
        to its end untouched."""
        with self.agent.connect() as sock:
            self.start_frozen(sock, "Job_7")
            for name in ("ORCL", "orcl"):
                with self.subTest(name):
                    with self.agent.connect() as second:
                        second.settimeout(60)
                        second.sendall(frame(0, 0, backup_start("Job_8", name, PASSWORD)))
                        body = reply_of(second, 60)
                        self.assertTrue(wait_closed(second, 60), "the refused job kept its link")
                    self.well_formed(body)
                    reply = ET.fromstring(body)
                    self.assertEqual(("backup-start", "failed", SECOND_BACKUP),
                                     (reply.tag, reply.get("value"), reply.get("errorcode")), body)
                    self.assertIn("Job_7", reply.get("errormessage"), body)
                    self.assertEqual(["ACTIVE"] * 3, self.datafile_states())
            step(self, sock, b"<backup-unfreeze/>", "backup-unfreeze")
            self.assertEqual(["NOT ACTIVE"] * 3, self.datafile_states())
            step(self, sock, b"<backup-cleanup/>", "backup-cleanup")
            _, reply = step(self, sock, b"<backup-finish/>", "backup-finish")
            files = streamed_files(self, sock, reply)
            self.assertEqual([], messages_until_closed(sock))
        self.assertIn("ORCL__rman.conf", files, sorted(files))
        self.assert_nothing_left()

    def test_8_an_agent_killed_while_frozen_ends_hot_backup_mode_at_its_next_start(self):
        """The agent is killed (SIGKILL) between the freeze and the unfreeze: nothing of the job runs again, and
        the database would stay in hot-backup mode for good. Its next start ends the mode, removes the job's
        credential file, and says so in its log."""
        credentials = os.path.join(self.agent.root, "drives", "C", "var", "tal", "log", ".dp_ORCL")
        with self.agent.connect() as sock:
            self.start_frozen(sock, "Job_8")
            self.assertTrue(os.path.exists(credentials), credentials)
            self.agent.process.send_signal(signal.SIGKILL)
            self.agent.process.wait()
        self.assertEqual(["ACTIVE"] * 3, self.datafile_states())
        # What the killed agent left for its next start holds no password in the clear.
        self.assert_no_password_in_files()
        record_start = len(self.record())
        log_start = len(self.agent.log_text())
        self.agent.start()
        self.agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)
        # The mode is ended beside the agent's serving, not before it opens.
        log = self.agent.wait_for_log(ENDED_LEFT_MODE, start_at=log_start)
        self.assertEqual(["NOT ACTIVE"] * 3, self.datafile_states(), log)
        self.assertIn("end backup", self.record()[record_start:])
        self.assertFalse(os.path.exists(credentials), credentials)
        self.assert_the_next_start_ends_nothing()

    def assert_the_next_start_ends_nothing(self):
        """What a start ended is not ended again: its record went with it."""
        log_start = len(self.agent.log_text())
        self.agent.stop()
        self.agent.start()
        log = self.agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)
        self.assertNotIn("hot-backup mode of ORCL", log)
        self.assertNotIn("OracleHotBackupRecovery", log)
        self.assert_no_password_in_files()

    def kill_while_frozen(self, job):
        """A job for ORCL taken to the freeze, and the agent killed (SIGKILL): ORCL stays in hot-backup mode, with
        its record and credential file left for the next start."""
        with self.agent.connect() as sock:
            self.start_frozen(sock, job)
            self.agent.process.send_signal(signal.SIGKILL)
            self.agent.process.wait()
        self.assertTrue(os.path.exists(self.hot_backup_record()))

    def hot_backup_record(self):
        return os.path.join(self.agent.install, "tmpdata", "oracle_hot_backup", "ORCL")

    def test_90_a_start_whose_database_hangs_opens_and_stops_on_time(self):
        """The next start finds ORCL hung (the stand-in holds every RMAN run while oracle/rman-hold is there): the
        agent opens and answers all the same, refuses a backup of ORCL while the mode is still being ended, and a
        SIGTERM stops it at once, ending the held run; ORCL keeps its record, and the start after it ends the
        mode."""
        self.kill_while_frozen("Job_9")
        hold = os.path.join(self.oracle, "rman-hold")
        os.mkfifo(hold)
        try:
            log_start = len(self.agent.log_text())
            record_start = len(self.record())
            self.agent.start()
            self.agent.wait_for_log(OPEN_FOR_BUSINESS, start_at=log_start)
            self.assertTrue(wait_until(lambda: "rman held" in self.record()[record_start:], 60), self.record())
            self.assertEqual("hello-connector", ET.fromstring(self.agent.ask(b"<hello-connector/>")).tag)
            # (The killed run's session never logged its end, so the sessions are not counted here.)
            with self.agent.connect() as sock:
                sock.settimeout(240)
                sock.sendall(frame(0, 0, backup_start("Job_10", "ORCL", PASSWORD)))
                reply = ET.fromstring(reply_of(sock))
                messages_until_closed(sock)
            self.assertEqual(("backup-start", "failed", SECOND_BACKUP),
                             (reply.tag, reply.get("value"), reply.get("errorcode")), reply.attrib)
            self.assertIn("still being ended", reply.get("errormessage"), reply.attrib)
            self.assertEqual(["ACTIVE"] * 3, self.datafile_states())
            self.agent.process.send_signal(signal.SIGTERM)
            # Bounded only so that a hang fails the test: the agent ends the held run and exits at once.
            self.agent.process.wait(timeout=60)
        finally:
            os.remove(hold)
        self.assertIn("stays so", self.agent.log_text()[log_start:])
        self.assertTrue(os.path.exists(self.hot_backup_record()))
        self.assertEqual(["ACTIVE"] * 3, self.datafile_states())

        log_start = len(self.agent.log_text())
        self.agent.start()
        self.agent.wait_for_log(ENDED_LEFT_MODE, start_at=log_start)
        self.assertEqual(["NOT ACTIVE"] * 3, self.datafile_states())
        self.assertFalse(os.path.exists(self.hot_backup_record()))
        self.assert_no_password_in_files()

    def test_91_a_mode_ended_by_someone_else_drops_its_record(self):
        """Someone ends ORCL's hot-backup mode between the kill and the next start: the start's RMAN run finds
        none of the files in backup (ORA-01142), says so, and removes the record and the credential file for good
        instead of trying again at every start."""
        credentials = os.path.join(self.agent.root, "drives", "C", "var", "tal", "log", ".dp_ORCL")
        self.kill_while_frozen("Job_11")
        # The database administrator's "alter database end backup", as the database's files show it.
        write_private(os.path.join(self.oracle, "ORCL.xml"), orcl_document())
        log_start = len(self.agent.log_text())
        self.agent.start()
        log = self.agent.wait_for_log(r"removed the record and the credential files of ORCL", start_at=log_start)
        self.assertIn("is no longer in that mode", log)
        self.assertNotIn("stays so", log)
        self.assertFalse(os.path.exists(self.hot_backup_record()))
        self.assertFalse(os.path.exists(credentials), credentials)
        self.assert_the_next_start_ends_nothing()


class OracleBackupWaitTest(OracleHost, unittest.TestCase):
    """A backup of ORCL waiting for the appliance's backup-prepare, on an agent whose HeartbeatInterval is short:
    the wait sends heartbeats at that interval, and reads a job-cancel at once."""

    INTERVAL = 4
    WINDOW = 10
    settings = {"HeartbeatInterval": str(INTERVAL)}

    def test_the_wait_for_backup_prepare_heartbeats_at_the_interval_and_reads_a_cancel_at_once(self):
        with self.agent.connect() as sock:
            self.start_backup(sock, "Job_1")

            # What the waiting job sends over the window: heartbeats only, one per interval, each with its line.
            log_start = len(self.agent.log_text())
            heartbeats = 0
            deadline = time.time() + self.WINDOW
            while True:
                left = deadline - time.time()
                if left <= 0:
                    break
                sock.settimeout(left)
                try:
                    code, type_, body = read_frame(sock)
                except socket.timeout:
                    break
                self.assertEqual((CONTROL, HEARTBEAT), (code, type_), body)
                heartbeats += 1
            lines = self.agent.log_text()[log_start:].count("Timedout receiving heartbeat")
            most = self.WINDOW // self.INTERVAL + 1
            self.assertTrue(1 <= heartbeats <= most, "%d heartbeats in %d s" % (heartbeats, self.WINDOW))
            self.assertTrue(1 <= lines <= most, "%d time-out lines in %d s" % (lines, self.WINDOW))

            # A job-cancel on a link of its own is answered on the job's link at once, with the awaited request.
            body = self.cancel(sock, "Job_1")
        reply = ET.fromstring(body)
        self.assertEqual(("backup-prepare", "failed", JOB_CANCELED),
                         (reply.tag, reply.get("value"), reply.get("errorcode")), body)
        self.agent.wait_sessions_ended()


if __name__ == "__main__":
    unittest.main()
