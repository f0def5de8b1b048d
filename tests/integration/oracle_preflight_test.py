#!/usr/bin/env python3
"""The Oracle connector's pre-flight checks against the real agent over TLS, on a host whose ASM instance (the
stand-in's oracle/+ASM.xml, run by a process named as its monitor) discovers candidate, former and member disks: a
rebalance check lists the disks it could take with their sizes in bytes, and fails with 5713 once there are none;
also where the instance's owner, the grid user, is another user of the host than the agent's.
"""
import fcntl
import getpass
import hashlib
import os
import pwd
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ET

from zurtest import TlsAgent, frame, make_client_keys, messages_until_closed

NO_DISKS = ("query ASM Disks,Failed,Found 0 usable ASM disks with status of CANDIDATE, PROVISIONED or FORMER for "
            "Rebalance")


def write_asm(root, disks_outside_groups, user):
    folder = os.path.join(root, "oracle")
    os.makedirs(folder, exist_ok=True)
    path = os.path.join(folder, "+ASM.xml")
    with open(path, "w") as f:
        f.write('<asm version="19.3.0.0.0" owner="%s" status="OPEN" asm_diskgroups="DATA">'
                '<diskgroup name="DATA" state="MOUNTED">'
                '<disk path="/dev/sdb1" name="DATA_0000" header_status="MEMBER" os_mb="4096"/>'
                '<disk path="/dev/sdc1" name="DATA_0001" header_status="FORMER" os_mb="2048"/>'
                '</diskgroup>%s</asm>\n' % (user, disks_outside_groups))
    # The instance's files are its owner's, as a grid user's own are on a real host.
    if user != getpass.getuser():
        owner = pwd.getpwnam(user)
        for name in [folder] + [os.path.join(folder, entry) for entry in os.listdir(folder)]:
            os.chown(name, owner.pw_uid, owner.pw_gid)


def seed_host(root, user):
    """The instance with a candidate disk of no group, and the account of the instance's owner, whom the agent finds
    by the monitor process and runs SQL*Plus as."""
    write_asm(root, '<disk path="/dev/sdd1" header_status="CANDIDATE" os_mb="1024"/>', user)
    salt = os.urandom(16)
    digest = hashlib.pbkdf2_hmac("sha256", b"unused", salt, 1000, 32)
    path = os.path.join(root, "accounts", "local", user + ".account")
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("name=%s\ndomain=.\nsid=S-1-5-21-7-1108\nupn=\nlinuxUser=%s\nrights=\ndisabled=false\n"
                "password=pbkdf2-sha256$1000$%s$%s\n" % (user, user, salt.hex(), digest.hex()))
    os.chmod(path, 0o600)
    if user != getpass.getuser():
        # Any user may pass through an installation's folders, as through Program Files.
        os.chmod(root, 0o711)


class PreflightSteps:
    """The steps over an ASM instance of `grid_user` (None: the test's own user), run by a process named as its
    monitor."""
    grid_user = None

    @classmethod
    def user(cls):
        return cls.grid_user or getpass.getuser()

    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        # The C++ tests that need no ASM monitor on the machine hold this lock while they run.
        tests = os.path.join(os.environ["ZUR_BIN_DIR"], "zur_oracle_tests")
        cls.lock = open(tests if os.path.exists(tests) else os.devnull, "rb")
        fcntl.flock(cls.lock, fcntl.LOCK_EX)
        cls.monitor = subprocess.Popen(["bash", "-c", "exec -a asm_pmon_+ASM sleep 600"], user=cls.grid_user)
        try:
            cls.agent = TlsAgent(cls.keys, ChallengeClient="false",
                                 before_start=lambda agent: seed_host(agent.root, cls.user()))
        except BaseException:
            cls.tearDownMonitor()
            raise

    @classmethod
    def tearDownMonitor(cls):
        cls.monitor.kill()
        cls.monitor.wait()
        cls.lock.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.tearDownMonitor()

    def ask(self, request):
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request.encode()))
            replies = messages_until_closed(sock)
        self.assertEqual(1, len(replies), replies)
        return ET.fromstring(replies[0])

    def test_rebalance_lists_the_disks_asm_could_take(self):
        write_asm(self.agent.root, '<disk path="/dev/sdd1" header_status="CANDIDATE" os_mb="1024"/>', self.user())
        reply = self.ask('<preflight op="rebalance" name="ORCL"/>')
        self.assertEqual({"op": "rebalance", "status": "OK"}, reply.attrib)
        disks = sorted(((d.tag, d.attrib) for d in reply.find("disks")), key=lambda disk: disk[1].get("path", ""))
        self.assertEqual([("disk", {"path": "/dev/sdc1", "header_status": "FORMER", "size": str(2048 << 20)}),
                          ("disk", {"path": "/dev/sdd1", "header_status": "CANDIDATE", "size": str(1024 << 20)})],
                         disks)
        # The statements were handed over for their run only.
        self.assertEqual([], os.listdir(os.path.join(self.agent.install, "tmpdata", "asm")))

        # ASM answers nothing at all.
        os.remove(os.path.join(self.agent.root, "oracle", "+ASM.xml"))
        reply = self.ask('<preflight op="rebalance" name="ORCL"/>')
        self.assertEqual({"op": "rebalance", "value": "failed", "errorcode": "5713", "errormessage": NO_DISKS,
                          "message": "Oracle: ASM Rebalance query ASM disks for rebalance found 0 usable ASM disks"},
                         reply.attrib)


class OraclePreflightTest(PreflightSteps, unittest.TestCase):
    pass


@unittest.skipUnless(os.geteuid() == 0, "running the ASM instance as another user needs root")
class OraclePreflightOtherGridUserTest(PreflightSteps, unittest.TestCase):
    """The grid user is another user of the host, who reads the statements the agent hands it and nothing else."""
    grid_user = "nobody"


if __name__ == "__main__":
    unittest.main()
