#!/usr/bin/env python3
"""Cluster management and cluster node validation against the real agent over TLS, on a host that is in no
cluster: node discovery answers its fixed failures, node validation answers from what this host can tell (without a
cluster picture no clustered application is found, and an Oracle instance is never the backup node without
SQL*Plus).
"""
import os
import shutil
import unittest
import xml.etree.ElementTree as ET

from zurtest import TlsAgent, frame, make_client_keys, messages_until_closed

DECLARATION = b'<?xml version="1.0" encoding="UTF-8"?>'


class ClusterJobsTest(unittest.TestCase):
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

    def test_node_discovery(self):
        text = b'<clustermgmt errorcode="%s" message="%s" opcode="discovernodes" value="failed"/>'
        cases = [('<clustermgmt opcode="discovernodes"><application name="a" type="Oracle"/></clustermgmt>',
                  text % (b"5116", b"Missing application details for cluster discovery")),
                 ('<clustermgmt opcode="discovernodes"><applications><application name="a" type="Oracle" '
                  'options="k#v"/></applications></clustermgmt>',
                  text % (b"5117", b"ASM instance not running for cluster nodes discovery")),
                 ('<clustermgmt opcode="DiscoverNodes"/>',
                  b'<agentError errorcode="5115" errormessage="Unknown opcode"/>'),
                 ('<clustermgmt opcode="discovernodes"><applications><application name="a"/></applications>'
                  '</clustermgmt>',
                  b'<agentError errorcode="5112" errormessage="Unknown error from ClusterMgmtController::init"/>')]
        for request, reply in cases:
            with self.subTest(request=request):
                self.assertEqual([DECLARATION + reply], self.replies(request))

    def test_node_validation(self):
        oracle = ('<clusternodevalidateapp name="RACDB" type="Oracle" '
                  'policyoptions="authtype#os|servicename#orcl"/>')
        cases = [("<clusternodevalidate/>", {"value": "OK"}),
                 ('<clusternodevalidate><clusternodevalidateapp name="h" type="SAPHANA"/></clusternodevalidate>',
                  {"value": "failed"}),
                 ("<clusternodevalidate>%s</clusternodevalidate>" % oracle, {"value": "failed"}),
                 ('<clusternodevalidate><clusternodevalidateapp name="MailDB" type="Microsoft Exchange Writer"/>'
                  "</clusternodevalidate>",
                  {"value": "failed"}),
                 ('<clusternodevalidate><clusternodevalidateapp type="Oracle"/></clusternodevalidate>',
                  {"errorcode": "5071", "errormessage": "Missing application name"}),
                 ('<clusternodevalidate><clusternodevalidateapp name="d" type="SqlServerWriter"/>'
                  "</clusternodevalidate>",
                  {"errorcode": "5272", "errormessage": "Missing application path"})]
        for request, attributes in cases:
            with self.subTest(request=request):
                replies = [ET.fromstring(reply) for reply in self.replies(request)]
                self.assertEqual([attributes], [reply.attrib for reply in replies])
        log = self.agent.log_text()
        self.assertIn("Cluster validation is not supported for SAPHANA", log)
        self.assertIn("isCurrentBackupNode: Oracle credentials validation failed: RACDB", log)
        self.assertFalse(os.path.exists(os.path.join(self.agent.root, "drives", "C", "var", "tal", "log",
                                                     ".dp_RACDB")))


if __name__ == "__main__":
    unittest.main()
