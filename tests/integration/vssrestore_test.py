#!/usr/bin/env python3
"""The agent's vssrestore command as a whole program on a seeded root with the sqlcmd stand-in: its options, an
attach of a database's files found on a mounted image (copied, renamed, read-only), its own log, and the password
asked for at the console with the echo off."""
import hashlib
import os
import pty
import select
import socket
import subprocess
import time
import unittest
import xml.etree.ElementTree as ET

from zurtest import AGENT, Installation

INVALID = "One or more parameters are invalid. Check usage below."
REQUIRED = "appname, sql-instance, writer-metadata, mount-path parameters are required."
BACKUP_METADATA = "backup-metadata parameter must be specified for restore. It can be omitted when --attach is specified."
USAGE = ("Usage: vssrestore [options] -appname <application name>\n"
         "   --appname <application name>   The name of application to be restore\n"
         " Options:\n"
         "User options:\n")
HOST = socket.gethostname().split(".")[0].upper()[:15]
MDF = bytes(range(256)) * 1200
LDF = b"log records\n" * 300


def windows_login():
    """The Windows login sqlcmd presents when the agent runs it as itself."""
    return "NT AUTHORITY\\SYSTEM" if os.geteuid() == 0 else None


def run_agent(installation, args, **kwargs):
    return subprocess.run([AGENT] + args, env=installation.env, capture_output=True, text=True, timeout=120, **kwargs)


def restore_log(installation):
    path = os.path.join(installation.install, "log", "VssRestore.log")
    if not os.path.exists(path):
        return ""
    with open(path, errors="replace") as f:
        return f.read()


class VssrestoreCommandTest(unittest.TestCase):
    def setUp(self):
        if windows_login() is None:
            self.skipTest("the agent's own Windows login is SYSTEM only when it runs as root")
        self.installation = Installation(test=self, prefix="zur-vssrestore-")
        self.root = self.installation.root

    def drive_path(self, windows_path):
        letter, rest = windows_path[0], windows_path[3:]
        return os.path.join(self.root, "drives", letter, *rest.split("\\"))

    def put(self, windows_path, content):
        path = self.drive_path(windows_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content if isinstance(content, bytes) else content.encode())

    def seed(self, databases="", logins=""):
        """The instance HOST (the default one), the writer metadata saved at backup time and the mounted image."""
        os.makedirs(os.path.join(self.root, "sqlserver"), exist_ok=True)
        with open(os.path.join(self.root, "sqlserver", "MSSQLSERVER.xml"), "w") as f:
            f.write('<instance version="SQL Server 2019 (15.0.2000.5)">\n'
                    '  <login name="%s" sid="0x01" windows="true" sysadmin="true"/>\n%s%s</instance>\n'
                    % (windows_login(), logins, databases))
        self.put("C:\\meta\\writer.xml",
                 '<WRITER_METADATA xmlns="x-schema:#VssWriterMetadataInfo"><BACKUP_LOCATIONS>'
                 '<DATABASE componentName="Sales" logicalPath="%s">'
                 '<FILE_GROUP path="C:\\Data" filespec="Sales.mdf"/>'
                 '<FILE_GROUP path="C:\\Logs" filespec="Sales_log.ldf"/>'
                 '</DATABASE></BACKUP_LOCATIONS></WRITER_METADATA>' % HOST)
        self.put("M:\\image\\Data\\Sales.mdf", MDF)
        self.put("M:\\image\\Logs\\Sales_log.ldf", LDF)

    def databases(self):
        tree = ET.parse(os.path.join(self.root, "sqlserver", "MSSQLSERVER.xml"))
        return {d.get("name"): (d.get("state"), d.get("readonly"), [f.get("physical") for f in d.findall("file")])
                for d in tree.getroot().findall("database")}

    def run_agent(self, args, **kwargs):
        return run_agent(self.installation, args, **kwargs)

    def attach_args(self, *extra):
        return ["vssrestore", "--appname", HOST + "\\Sales", "--sql-instance", HOST, "--writer-metadata",
                "C:\\meta\\writer.xml", "--mount-path", "M:\\image", "--attach", "--copy-files", "--new-name",
                "SalesCopy", "--new-location", "D:\\Copy", "--readonly"] + list(extra)

    def restore_log(self):
        return restore_log(self.installation)

    def test_attach_copies_renames_and_marks_read_only(self):
        self.seed()
        r = self.run_agent(self.attach_args("--username", "ignored", "--password", "Pw-5539", "--sqlauthentication"))
        self.assertEqual(r.returncode, 1, r.stderr)  # no such SQL Server login
        log = self.restore_log()
        self.assertIn("Failed to attach database with name: SalesCopy", log)
        self.assertNotIn("Pw-5539", log + r.stderr)

        r = self.run_agent(self.attach_args())
        self.assertEqual(r.returncode, 0, r.stderr + self.restore_log())
        self.assertEqual(self.databases()["SalesCopy"],
                         ("ONLINE", "true", ["D:\\Copy\\Sales.mdf", "D:\\Copy\\Sales_log.ldf"]))
        for image, copy in (("M:\\image\\Data\\Sales.mdf", "D:\\Copy\\Sales.mdf"),
                            ("M:\\image\\Logs\\Sales_log.ldf", "D:\\Copy\\Sales_log.ldf")):
            subprocess.run(["cmp", self.drive_path(image), self.drive_path(copy)], check=True)
        log = self.restore_log()
        for line in ("-" * 146, "Database Name: %s\\Sales" % HOST, "Restore database with name: SalesCopy",
                     "Restore database to location: D:\\Copy", "SQL Server Instance: %s" % HOST,
                     "Restore type: Attach", "Recover Database: Unspecified", "ReadOnly Database: True",
                     "User Name: Unspecified", "SQL Authentication: False", "File Copy: True",
                     "Mount Path: M:\\image", "SQL Server Writer Metadata: C:\\meta\\writer.xml", "Use Metadata: False",
                     "Debug: False"):
            self.assertIn(line, log)
        self.assertNotIn("Pw-5539", log)
        self.assertEqual(os.listdir(os.path.join(self.installation.install, "tmpdata", "sqlcmd")), [])

    def test_a_database_already_there_or_a_refused_attach(self):
        self.seed(databases='  <database name="SalesCopy" state="ONLINE" readonly="false">'
                            '<file logical="SalesCopy" physical="C:\\Old\\SalesCopy.mdf"/></database>\n')
        r = self.run_agent(self.attach_args())
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn("Failed to attach database with name: SalesCopy", self.restore_log())
        self.assertEqual(self.databases()["SalesCopy"], ("ONLINE", "false", ["C:\\Old\\SalesCopy.mdf"]))

    def test_a_path_that_finds_no_files_is_tried_whole(self):
        self.seed()
        self.put("C:\\meta\\writer.xml",
                 '<WRITER_METADATA><BACKUP_LOCATIONS><DATABASE componentName="Archive\\Sales" logicalPath="X">'
                 '<FILE_GROUP path="C:\\Data" filespec="Sales.mdf"/></DATABASE></BACKUP_LOCATIONS>'
                 '</WRITER_METADATA>')
        args = self.attach_args()
        args[2] = "Archive\\Sales"
        r = self.run_agent(args)
        self.assertEqual(r.returncode, 0, r.stderr + self.restore_log())
        self.assertIn("Failed to identify data files, trying with database name Archive\\Sales", self.restore_log())
        self.assertEqual(self.databases()["SalesCopy"], ("ONLINE", "true", ["D:\\Copy\\Sales.mdf"]))

    def test_dry_run_changes_nothing(self):
        self.seed()
        before = self.databases()
        r = self.run_agent(self.attach_args("--dry-run"))
        self.assertEqual(r.returncode, 0, r.stderr + self.restore_log())
        self.assertEqual(self.databases(), before)
        self.assertFalse(os.path.exists(self.drive_path("D:\\Copy")))
        self.assertIn("Database file: M:\\image\\Data\\Sales.mdf, target: D:\\Copy\\Sales.mdf", self.restore_log())

    def test_the_password_is_asked_for_with_the_echo_off(self):
        password = "Pw-8817"
        self.seed(logins='  <login name="restorer" sid="0x02" hash="%s" windows="false" sysadmin="true"/>\n'
                  % hashlib.sha256(password.encode()).hexdigest())
        master, slave = pty.openpty()
        slave_name = os.ttyname(slave)
        self.addCleanup(os.close, master)
        process = subprocess.Popen([AGENT] + self.attach_args("--username", "restorer", "--sqlauthentication"),
                                   env=self.installation.env, stdin=slave, stdout=slave,
                                   stderr=subprocess.DEVNULL)
        self.addCleanup(process.kill)
        os.close(slave)

        def stty():
            with open(slave_name, "rb") as terminal:
                return subprocess.run(["stty", "-a"], stdin=terminal, capture_output=True, text=True,
                                      check=True).stdout.split()

        shown = b""
        deadline = time.monotonic() + 60
        while b"Type in password for user: " not in shown:
            self.assertLess(time.monotonic(), deadline, shown)
            ready, _, _ = select.select([master], [], [], 1)
            if ready:
                shown += os.read(master, 1024)
        self.assertIn("-echo", stty())
        os.write(master, (password + "\n").encode())
        self.assertEqual(process.wait(timeout=120), 0, self.restore_log())
        while True:
            ready, _, _ = select.select([master], [], [], 0.2)
            if not ready:
                break
            try:
                chunk = os.read(master, 1024)
            except OSError:
                break
            if not chunk:
                break
            shown += chunk
        self.assertNotIn(password.encode(), shown)
        self.assertIn("echo", stty())
        self.assertNotIn("-echo", stty())
        self.assertEqual(self.databases()["SalesCopy"][:2], ("ONLINE", "true"))
        self.assertNotIn(password, self.restore_log())


class VssrestoreOptionsTest(unittest.TestCase):
    """Parsing alone: every case ends before the run, so nothing needs root."""
    def setUp(self):
        self.installation = Installation(test=self, prefix="zur-vssrestore-")

    def test_options(self):
        required = ["--appname", "HOST\\Sales", "--sql-instance", "HOST", "--writer-metadata", "C:\\w.xml"]
        # (arguments after the word, whether the three ERROR lines come, a text standard error holds)
        cases = [
            (["--help"], True, USAGE),
            ([], True, USAGE),
            (required + ["--mount-path", "M:\\a"], True, USAGE),  # neither --attach nor --backup-metadata
            (required + ["--attach"], True, USAGE),  # no mount path and no file
            (required + ["--attach", "--mount-path", "M:\\a", "--help"], False, USAGE),
            (required + ["--backup-metadata", "C:\\b.xml", "--file", "M:\\a.mdf", "--file", "M:\\b.ldf", "--help"],
             False, USAGE),
            (required + ["--attach", "--mount-path", "M:\\a", "--mount-path", "M:\\b", "--help"], False, USAGE),
            (["--app", "HOST\\Sales", "--sql-inst", "HOST", "--writer", "C:\\w.xml", "--attach", "--mount", "M:\\a",
              "--help"], False, USAGE),
            (["-appname", "Sales"], False, "Error: "),
            (required + ["--sql-instance", "OTHER", "--attach", "--mount-path", "M:\\a"], False, "Error: "),
            (required + ["--attach", "--attach", "--mount-path", "M:\\a"], False, "Error: "),
            (["--no-such-option"], False, "Error: "),
        ]
        for args, invalid, text in cases:
            with self.subTest(args=args):
                r = run_agent(self.installation, ["vssrestore"] + args)
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertEqual(r.stdout, "")
                self.assertIn(text, r.stderr)
                for line in (INVALID, REQUIRED, BACKUP_METADATA):
                    self.assertEqual(line in r.stderr, invalid, r.stderr)
                if text == USAGE:
                    group = r.stderr[r.stderr.index("User options:"):]
                    self.assertIn("  --dry-run", group)
                    self.assertIn("dry run only, no restore is done", group)
                    self.assertNotIn("--use-metadata", group)
                    self.assertTrue(all(len(line) <= 80 for line in group.splitlines()), group)
                else:
                    self.assertTrue(r.stderr.startswith("Error: "), r.stderr)
                    self.assertIn(USAGE[:-len("User options:\n")], r.stderr)
                    self.assertNotIn("User options:", r.stderr)
                # Nothing ran: the command's own log was never opened.
                self.assertEqual(restore_log(self.installation), "")



if __name__ == "__main__":
    unittest.main()
