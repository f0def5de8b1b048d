#!/usr/bin/env python3
"""The Oracle connector's discovery against the real agent over TLS: a host whose database ORCL (ARCHIVELOG, READ
WRITE) has its service and listener running, served by the SQL*Plus stand-in.
"""
import os
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ET

from zurtest import TlsAgent, frame, make_client_keys, messages_until_closed

SERVICE_RUNNING = 4
PASSWORD = "right"
WRONG = "wr0ng-Pa55"


def register_running_service(root, name, binary, pid):
    """A registration of the file-backed service manager whose process (pid) reports it running (its values
    escaped as the manager writes them)."""
    folder = os.path.join(root, "services")
    os.makedirs(folder, exist_ok=True)
    base = os.path.join(folder, name.lower())
    with open(base + ".conf", "w") as f:
        f.write("name=%s\ndisplayName=%s\nbinaryPath=%s\nserviceType=16\nstartType=2\nerrorControl=1\n"
                "account=LocalSystem\n" % (name, name, binary.replace("\\", "\\\\")))
    with open(base + ".status", "w") as f:
        f.write("state=%d\nserviceType=16\ncontrolsAccepted=1\nwin32ExitCode=0\nserviceSpecificExitCode=0\n"
                "checkPoint=0\nwaitHint=0\nprocessId=%d\n" % (SERVICE_RUNNING, pid))
    os.chmod(base + ".conf", 0o600)
    os.chmod(base + ".status", 0o600)


class OracleDiscoverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        # One live process stands for both Oracle services' processes.
        cls.service_process = subprocess.Popen(["sleep", "600"])

        def seed_orcl(agent):
            os.makedirs(os.path.join(agent.root, "oracle"), exist_ok=True)
            with open(os.path.join(agent.root, "oracle", "ORCL.xml"), "w") as f:
                f.write('<database sid="ORCL" osauth="false" dbid="1593416541" dbname="ORCL" logmode="ARCHIVELOG" '
                        'openmode="READ WRITE" role="PRIMARY">'
                        '<user name="SYS" password="%s" role="sysdba"/></database>\n' % PASSWORD)
            pid = cls.service_process.pid
            register_running_service(agent.root, "OracleServiceORCL",
                                     '"C:\\oracle\\home\\bin\\ORACLE.EXE" ORCL', pid)
            register_running_service(agent.root, "OracleOraDB19Home1TNSListener",
                                     '"C:\\oracle\\home\\bin\\TNSLSNR.EXE"', pid)

        try:
            cls.agent = TlsAgent(cls.keys, before_start=seed_orcl, ChallengeClient="false")
        except BaseException:
            cls.service_process.kill()
            cls.service_process.wait()
            raise

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        cls.service_process.kill()
        cls.service_process.wait()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def discover(self, request):
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request))
            replies = messages_until_closed(sock)
        self.assertEqual(1, len(replies), replies)
        result = subprocess.run(["xmllint", "--noout", "-"], input=replies[0], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(0, result.returncode, result.stdout.decode(errors="replace"))
        return ET.fromstring(replies[0])

    def oracle_applications(self, root):
        return [app for app in root.find("applications") if app.get("type") == "Oracle"]

    def assert_no_password_logged(self):
        log = self.agent.log_text()
        self.assertNotIn("=\"" + PASSWORD + "\"", log)
        self.assertNotIn("/" + PASSWORD + "@", log)
        self.assertNotIn(WRONG, log)

    def test_wide_discovery_lists_orcl_with_its_version(self):
        root = self.discover(b'<discover level="wide"/>')
        self.assertEqual("OK", root.get("value"), ET.tostring(root))
        apps = self.oracle_applications(root)
        self.assertEqual(["ORCL"], [app.get("name") for app in apps], ET.tostring(root))
        self.assertIn("Release 19.0.0.0.0", ET.tostring(apps[0]).decode())

    def test_authenticated_discovery_of_orcl(self):
        root = self.discover(('<discover level="authenticate" name="ORCL" type="Oracle" authtype="DB" '
                              'username="sys" password="%s"/>' % PASSWORD).encode())
        self.assertEqual("OK", root.get("value"), ET.tostring(root))
        apps = self.oracle_applications(root)
        self.assertEqual(["ORCL"], [app.get("name") for app in apps], ET.tostring(root))
        self.assertEqual("ARCHIVELOG", apps[0].get("logmode"), apps[0].attrib)
        self.assertEqual("true", apps[0].get("archiveLodMode"), apps[0].attrib)
        self.assertEqual("PRIMARY", apps[0].get("databaserole"), apps[0].attrib)
        self.assertIn("1593416541", apps[0].attrib.values(), apps[0].attrib)
        self.assert_no_password_logged()

    def test_a_wrong_password_fails_with_the_pre_check_report(self):
        root = self.discover(('<discover level="authenticate" name="ORCL" type="Oracle" authtype="DB" '
                              'username="sys" password="%s"/>' % WRONG).encode())
        self.assertEqual("failed", root.get("value"), ET.tostring(root))
        self.assertEqual("5999", root.get("errorcode"), root.attrib)
        self.assertIn("Listener Service Check: OK;DB user Credentials Validation: FAILED;ArchivelogMode Check: skipped",
                      root.get("errormessage"), root.attrib)
        self.assert_no_password_logged()


if __name__ == "__main__":
    unittest.main()
