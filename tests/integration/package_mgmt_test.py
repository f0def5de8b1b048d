#!/usr/bin/env python3
"""Application packages against the real agent over TLS: a package pushed after its "packagemgmt" request is kept
under <install>\\packages\\<apptype>\\<version>\\<filename> once its length and HMAC-SHA1 (computed here with
openssl, as the appliance does) check out; a later "validate" checks it again and deletes it when the digest
differs. Names that would leave the packages folder are refused before anything is written.
"""
import filecmp
import os
import shutil
import socket
import unittest
import xml.etree.ElementTree as ET

from upload_upgrade_test import UploadAgent, hmac_hex
from zurtest import frame, make_client_keys, messages_until_closed


class PackageMgmtTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.keys, ignore_errors=True)

    def setUp(self):
        self.agent = UploadAgent(self, self.keys)
        self.body = os.urandom((1 << 20) + 17)
        self.file = os.path.join(self.agent.root, "package.bin")
        with open(self.file, "wb") as f:
            f.write(self.body)
        self.digest = hmac_hex(self.file)

    def exchange(self, attributes, body=None):
        """Sends the request and the package (none when body is None); every reply up to the agent's closing the
        link, as elements."""
        request = "<packagemgmt %s/>" % " ".join('%s="%s"' % item for item in attributes.items())
        raw = socket.create_connection(("127.0.0.1", self.agent.port), timeout=30)
        with self.agent.context.wrap_socket(raw) as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request.encode()))
            if body is not None:
                sock.sendall(frame(0, 0, body))
            return [ET.fromstring(message) for message in messages_until_closed(sock)]

    def package(self, opcode, hmac=None, **names):
        attributes = {"opcode": opcode, "apptype": "A", "version": "V", "filename": "F",
                      "hmac": hmac or self.digest}
        attributes.update(names)
        return attributes

    def test_uploaded_package_is_kept_checked_and_deleted_when_damaged(self):
        replies = self.exchange(dict(self.package("upload"), size=len(self.body)), self.body)
        self.assertEqual([("packagemgmt", {"value": "OK"})], [(r.tag, r.attrib) for r in replies])
        stored = self.agent.path("packages", "A", "V", "F")
        self.assertTrue(filecmp.cmp(self.file, stored, shallow=False))
        self.assertEqual(["F"], os.listdir(os.path.dirname(stored)))

        # A sound package gets no reply: the link closes.
        self.assertEqual([], self.exchange(self.package("validate")))
        self.assertTrue(filecmp.cmp(self.file, stored, shallow=False))

        other = "0" * 40
        replies = self.exchange(self.package("validate", hmac=other))
        self.assertEqual([("packagemgmt", "failed", "5126")],
                         [(r.tag, r.get("value"), r.get("errorcode")) for r in replies])
        self.assertFalse(os.path.exists(stored))
        replies = self.exchange(self.package("validate", hmac=other))
        self.assertEqual([("failed", "5729", "Connector: Failed to find the package file on target for validation")],
                         [(r.get("value"), r.get("errorcode"), r.get("message")) for r in replies])

    def test_package_that_fails_its_checks_is_not_kept(self):
        changed = bytearray(self.body)
        changed[12345] ^= 1
        for sent, code in ((self.body[:-1], "5128"), (bytes(changed), "5126")):
            with self.subTest(code=code):
                replies = self.exchange(dict(self.package("upload"), size=len(self.body)), sent)
                self.assertEqual([("failed", code)], [(r.get("value"), r.get("errorcode")) for r in replies])
                self.assertEqual([], os.listdir(self.agent.path("packages", "A", "V")))

    def test_requests_that_cannot_run_get_an_agent_error(self):
        cases = [({"opcode": "Upload", "apptype": "A", "version": "V", "filename": "F", "hmac": self.digest},
                  "5040", "Unknown opcode"),
                 ({"apptype": "A", "version": "V", "filename": "F", "hmac": self.digest}, "5039", "Missing opcode")]
        for names in ({"apptype": ".."}, {"version": "..\\..\\config"}, {"filename": "..\\..\\..\\ZurOzira"},
                      {"filename": "a/b"}, {"apptype": "C:"}):
            cases.append((self.package("upload", **names), "5123", "Unknown error from PackageMgmtController::init"))
        cases.append((self.package("validate", hmac=self.digest[:-1]), "5123",
                      "Unknown error from PackageMgmtController::init"))
        def tree():
            return sorted((os.path.relpath(folder, self.agent.install), sorted(names), sorted(files))
                          for folder, names, files in os.walk(self.agent.install) if "log" not in folder.split(os.sep))
        before = tree()
        for attributes, code, text in cases:
            with self.subTest(attributes=attributes):
                replies = self.exchange(attributes)
                self.assertEqual([("agentError", {"errorcode": code, "errormessage": text})],
                                 [(r.tag, r.attrib) for r in replies])
        self.assertEqual(before, tree())


if __name__ == "__main__":
    unittest.main()
