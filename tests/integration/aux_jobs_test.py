#!/usr/bin/env python3
"""The cbt, log truncation and pre-flight jobs against the real agent over TLS, on a host with no block-level
change-tracking driver, no application whose logs could be truncated (the VSS stand-in has no writer of one), and no
Oracle installation: enabling tracking is refused as unsupported while disabling and stopping it hold, a truncation
succeeds without having truncated anything, and the Oracle connector's pre-flight checks fail for want of a database
and of disks. Each job answers once and closes the link.
"""
import shutil
import unittest
import xml.etree.ElementTree as ET

from zurtest import TlsAgent, frame, make_client_keys, messages_until_closed

DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>'
UNSUPPORTED = "Talvoro Connector: Encountered unsupported command"


class AuxJobsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, ChallengeClient="false")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def replies(self, request):
        """Every reply to the request, up to the agent's closing the link."""
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request.encode()))
            return messages_until_closed(sock)

    def elements(self, request):
        replies = self.replies(request)
        for reply in replies:
            self.assertTrue(reply.startswith(DECLARATION), reply)
        return [(e.tag, e.attrib) for e in (ET.fromstring(reply) for reply in replies)]

    def test_cbt(self):
        cases = [('<cbt type="block" op="enable"/>', [("cbt", {"value": "failed", "message": UNSUPPORTED})]),
                 ('<cbt type="block" op="disable"/>', [("cbt", {"value": "OK"})]),
                 ('<cbt type="block" op="stoptracking" volumes="E:\\;F:\\"/>', [("cbt", {"value": "OK"})]),
                 ('<cbt type="block" op="stoptracking"/>',
                  [("agentError", {"errorcode": "5522", "errormessage": "Missing volume(s) to stop tracking"})]),
                 ('<cbt op="enable"/>', [("agentError", {"errorcode": "5521", "errormessage": "Missing type"})]),
                 ('<cbt type="block"/>', [("agentError", {"errorcode": "5520", "errormessage": "Missing opcode"})]),
                 # Letter case counts: the job ends without a reply.
                 ('<cbt type="Block" op="enable"/>', []),
                 ('<cbt type="block" op="Enable"/>', [])]
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(expected, self.elements(request))
        log = self.agent.log_text()
        self.assertIn("CbtOps: Invalid op type Block", log)
        self.assertIn("CbtOps::handleBlockType Invalid op name Enable", log)

    def test_log_truncation(self):
        replies = self.elements('<logtruncate-start policyoptions="user#sa|password#s3cretTr"/>')
        # Nothing to truncate is no failure, and is never reported as a truncation.
        self.assertEqual([("logtruncate-finish", {"value": "OK", "logtruncated": "false"})], replies)
        self.assertNotIn("s3cretTr", self.agent.log_text())

    def test_preflight(self):
        # Whether an ASM instance runs on the machine changes the switch check's report, not its failure.
        keys = ("op", "value", "errorcode")
        cases = [('<preflight op="switch"/>', [("preflight", {"op": "switch", "value": "failed", "errorcode": "-1"})]),
                 ('<preflight op="rebalance"/>',
                  [("preflight", {"op": "rebalance", "value": "failed", "errorcode": "5713"})]),
                 ("<preflight/>", [("agentError", {"errorcode": "5700"})]),
                 ('<preflight op="Switch"/>', [("agentError", {"errorcode": "5701"})])]
        for request, expected in cases:
            with self.subTest(request=request):
                self.assertEqual(expected, [(tag, {k: v for k, v in attributes.items() if k in keys})
                                            for tag, attributes in self.elements(request)])
        self.assertEqual([("agentError", {"errorcode": "5700", "errormessage": "Missing Operation type"})],
                         self.elements("<preflight/>"))
        self.assertEqual([("agentError", {"errorcode": "5701", "errormessage": "Unknown Operation"})],
                         self.elements('<preflight op="Switch"/>'))
        self.elements('<preflight op="rebalance" password="pfS3cret"/>')
        log = self.agent.log_text()
        self.assertIn('PreflightCheck: pfoptions <preflight op="rebalance" password="********"/>', log)
        self.assertNotIn("pfS3cret", log)


if __name__ == "__main__":
    unittest.main()
