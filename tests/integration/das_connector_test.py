#!/usr/bin/env python3
"""The file-system connector loaded from das_connector.conf, against the real agent over TLS: a backup job of a
CIFS share reaches the connector's backup service, which takes the share as its own item; and a whole backup of a
share, played step by step as the appliance does, copies the share onto the staging LUN and names the file it could
not read in its reply.
"""
import hashlib
import glob
import os
import shutil
import subprocess
import unittest
import xml.etree.ElementTree as ET

from loop_host import RSYNC_CHECK, reply_of, step
from zurtest import TlsAgent, frame, make_client_keys, messages_until_closed, run

REQUEST = ('<backup-start jobname="Job_cifs" level="volume">'
           '<application name="\\\\files\\data" type="CIFS" options="stagingdisksize#1"/></backup-start>')


class DasAgent(TlsAgent):
    """The agent with the file-system connector's configuration file in place before it starts."""

    def start(self):
        with open(os.path.join(self.config, "das_connector.conf"), "w") as f:
            f.write("# the file-system connector\nstatic DASProvider\n")
        return TlsAgent.start(self)


class DasConnectorTest(unittest.TestCase):
    def setUp(self):
        self.keys = make_client_keys()
        self.addCleanup(shutil.rmtree, self.keys, True)
        self.agent = DasAgent(self.keys, ChallengeClient="false", **{"Log.Generic": "DEBUG"})
        self.addCleanup(self.agent.close)

    def test_a_share_backup_reaches_the_file_system_connector(self):
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, REQUEST.encode()))
            replies = [body.decode(errors="replace") for body in messages_until_closed(sock)]
        log = self.agent.log_text()
        self.assertNotIn("das_connector.conf refused", log)
        self.assertNotIn("directives failed", log)
        self.assertIn("Found connector DASProvider", log)
        # The connector's backup service took the share: no share of that name is reachable here, so the job
        # then ends with the share's connection failure, not with an item nobody protects.
        self.assertIn("WinCifsBackupService::isProtectableApp: Supported appname \\\\files\\data apptype CIFS", log)
        self.assertTrue(any("backup-start" in reply for reply in replies), replies)


# The staging LUN the appliance presents: disk 1, an empty image whose side record names the LUN.
LUN_ID = "60A98000C1F5D0A1"
DISK_BYTES = 512 << 20
# The appliance's own protected-value key (keys.conf), with which it sends the share's password.
CIPHER_KEY = "5f" * 32
CIPHER_IV = "a0" * 16
PASSWORD = "pa ss"


def protected(plain):
    """The protected value of a text, as the appliance sends it: AES-256-CBC under the configured key, Base64."""
    out = subprocess.run(["openssl", "enc", "-aes-256-cbc", "-K", CIPHER_KEY, "-iv", CIPHER_IV, "-base64", "-A"],
                         input=plain.encode(), stdout=subprocess.PIPE, check=True)
    return out.stdout.decode().strip()


def account_file(name, domain, password):
    """An account of the host's account store: its password as a salted PBKDF2-SHA256 hash."""
    salt = os.urandom(16)
    iterations = 1000
    digest = hashlib.pbkdf2_hmac("sha256", password.encode(), salt, iterations, 32)
    return ("name=%s\ndomain=%s\nsid=S-1-5-21-7-1107\nupn=\nlinuxUser=\nrights=\ndisabled=false\n"
            "password=pbkdf2-sha256$%d$%s$%s\n" % (name, domain, iterations, salt.hex(), digest.hex()))


def write_private(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o600)


class ShareHost(DasAgent):
    """The connector's host: the share \\\\files\\data accepting CORP\\alice, and the staging LUN."""

    def start(self):
        write_private(os.path.join(self.config, "keys.conf"), "CipherKey=%s\nCipherIV=%s\n" % (CIPHER_KEY, CIPHER_IV))
        write_private(os.path.join(self.root, "accounts", "corp", "alice.account"),
                      account_file("alice", "CORP", PASSWORD))
        os.makedirs(os.path.join(self.root, "network", "shares", "files"))
        with open(os.path.join(self.root, "network", "shares", "files", "data.conf"), "w") as f:
            f.write("users=CORP\\alice\n")
        self.share = os.path.join(self.root, "unc", "files", "data")
        os.makedirs(os.path.join(self.share, "docs", "deep"))
        with open(os.path.join(self.share, "a.txt"), "w") as f:
            f.write("first file\n")
        with open(os.path.join(self.share, "docs", "b.bin"), "wb") as f:
            f.write(os.urandom(300000))
        with open(os.path.join(self.share, "docs", "deep", "secret.txt"), "w") as f:
            f.write("nobody may read this\n")
        disks = os.path.join(self.root, "disks")
        os.makedirs(disks)
        with open(os.path.join(disks, "1.img"), "wb") as f:
            f.truncate(DISK_BYTES)
        with open(os.path.join(disks, "1.conf"), "w") as f:
            f.write("page83=%s\n" % LUN_ID)
        return DasAgent.start(self)

    def staging_folder(self):
        """Where the job's copy of the share lies on this host: the folder the staging volume was mounted at (on the
        image tier the volume's files stay in it)."""
        found = glob.glob(os.path.join(self.root, "drives", "C", "Windows", "tal", "Job_share_mountpoint_*"))
        if len(found) != 1:
            raise AssertionError("no single staging folder: %r" % found)
        return found[0]


class ShareBackupTest(unittest.TestCase):
    def setUp(self):
        self.keys = make_client_keys()
        self.addCleanup(shutil.rmtree, self.keys, True)
        self.agent = ShareHost(self.keys, ChallengeClient="false")
        self.addCleanup(self.agent.close)

    def test_a_file_the_copy_cannot_read_is_named_in_the_reply_and_the_rest_is_copied(self):
        options = "username#CORP\\alice|password#%s|stagingdisksize#1" % protected(PASSWORD)
        start = ('<backup-start jobname="Job_share" level="volume"><application name="\\\\files\\data" '
                 'type="CIFS" options="%s"/></backup-start>' % options).encode()
        unreadable = os.path.join(self.agent.share, "docs", "deep", "secret.txt")
        replies = []
        with self.agent.connect() as sock:
            sock.settimeout(240)
            sock.sendall(frame(0, 0, start))
            body = reply_of(sock)
            reply = ET.fromstring(body)
            self.assertEqual(("backup-start", "OK"), (reply.tag, reply.get("value")), body)
            components = [c.get("compuuid") for c in reply.findall("appcomponents/appcomponent")]
            self.assertEqual(1, len(components), body)
            prepare = ('<backup-prepare><appcomponents><appcomponent compuuid="%s" staginglun="%s" '
                       'preformatted="false"/></appcomponents></backup-prepare>' % (components[0], LUN_ID)).encode()
            replies.append(step(self, sock, prepare, "backup-prepare")[0])
            # From now on the copy cannot open the file (the agent runs as root, which no mode keeps out).
            with open(os.path.join(self.agent.root, "faults.txt"), "w") as f:
                f.write("CreateFile 5 0 %s\n" % unreadable)
            for name in ("backup-freeze", "backup-unfreeze", "backup-cleanup", "backup-finish"):
                replies.append(step(self, sock, b"<%s/>" % name.encode(), name)[0])
            messages_until_closed(sock)
        self.agent.wait_sessions_ended()
        texts = [r.decode(errors="replace") for r in replies]

        # The job's result says files were skipped, and its events name the one it could not read.
        warnings = [ET.fromstring(r).get("warningmessage") or "" for r in replies]
        self.assertTrue(any("Files were skipped" in w for w in warnings), texts)
        events = [e.get("eventmsg") for r in replies for e in ET.fromstring(r).findall("events/event")
                  if e.get("id") == "43963"]
        self.assertEqual(1, len(events), texts)
        self.assertIn("Skipped 1 files", events[0])
        self.assertIn("Access is denied", events[0])
        self.assertIn("secret.txt", events[0])

        # Everything else is on the staging volume, byte for byte; the skipped file is not.
        staging = self.agent.staging_folder()
        self.assertFalse(os.path.exists(os.path.join(staging, "docs", "deep", "secret.txt")))
        out = run(*RSYNC_CHECK, "--exclude=/.talvoro", "--exclude=/docs/deep/secret.txt", self.agent.share + "/",
                  staging + "/")
        self.assertEqual([], [line for line in out.splitlines() if not line.endswith(" ./")], out)

if __name__ == "__main__":
    unittest.main()
