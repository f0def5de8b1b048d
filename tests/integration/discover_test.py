#!/usr/bin/env python3
"""The discover job against the real agent over TLS: one "discover" reply describing the host and the agents on it
(no connector of this build discovers applications), then the agent closes the link.
"""
import os
import shutil
import socket
import subprocess
import unittest
import xml.etree.ElementTree as ET

from zurtest import TlsAgent, frame, make_client_keys, messages_until_closed, run

HOST_AGENT = {"name": "ZurOzira", "type": "zorhostagent", "desc": "Talvoro Data Protection Service",
              "protocolversion": "4"}
EXCHANGE = "Kroll Ontrack Exchange Recovery Agent"
SHAREPOINT = "Kroll Ontrack SharePoint Recovery Agent"


def host_name():
    """The host's name as the agent reports it: the resolver's canonical name of the socket host name."""
    name = socket.gethostname()
    try:
        found = socket.getaddrinfo(name, None, 0, 0, 0, socket.AI_CANONNAME)
        if found and found[0][3]:
            return found[0][3]
    except socket.gaierror:
        pass
    return name


class DiscoverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, ChallengeClient="false")
        cls.hive = os.path.join(cls.agent.root, "registry", "HKLM.reg")

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def discover(self, request):
        """Every ordinary message the agent sends for the request, up to its closing the link."""
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request))
            return messages_until_closed(sock)

    def well_formed(self, body):
        result = subprocess.run(["xmllint", "--noout", "-"], input=body, stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, timeout=60)
        self.assertEqual(0, result.returncode, result.stdout.decode(errors="replace"))

    def hello_version(self):
        return ET.fromstring(self.agent.ask(b"<hello-connector/>")).get("connectorserviceversion")

    def agents(self):
        replies = self.discover(b'<discover level="wide"/>')
        self.assertEqual(1, len(replies), replies)
        self.well_formed(replies[0])
        root = ET.fromstring(replies[0])
        now = int(run("date", "+%s"))
        self.assertEqual("discover", root.tag)
        self.assertEqual({"level": "wide", "value": "OK"}, root.attrib)
        self.assertEqual(["host", "hostagents", "applications"], [child.tag for child in root])
        self.assertEqual(host_name(), root.find("host").get("name"))
        # A fresh host has no writers of its own: the VSS connector finds the host's system state alone, and the
        # file-system connector the seeded drive C.
        applications = list(root.find("applications"))
        self.assertEqual([("application", "FileSystem"), ("application", "SystemState")],
                         [(app.tag, app.get("type")) for app in applications])
        self.assertTrue(all(app.get("name") for app in applications), [app.attrib for app in applications])
        agents = list(root.find("hostagents"))
        for agent in agents:
            self.assertEqual("agent", agent.tag)
            self.assertLessEqual(abs(int(agent.get("uptime")) - now), 5, agent.attrib)
        return agents

    def test_wide_discovery_reports_the_host_and_this_agent_and_closes_the_link(self):
        agents = self.agents()
        self.assertEqual(1, len(agents))
        expected = dict(HOST_AGENT, port=str(self.agent.port), version=self.hello_version())
        self.assertEqual(expected, {key: agents[0].get(key) for key in expected})

    def test_recovery_agents_follow_this_agent_when_their_registry_key_is_there(self):
        with open(self.hive) as f:
            before = f.read()
        self.addCleanup(self.restore_hive, before)
        with open(self.hive, "a") as f:
            f.write("\n[Software\\Ontrack]\n\n[Software\\Ontrack\\PowerControls]\n")

        agents = self.agents()
        self.assertEqual(["ZurOzira", EXCHANGE, SHAREPOINT], [agent.get("name") for agent in agents])
        self.assertEqual(["zorhostagent", "PowerControlsForExchange", "PowerControlsForSharePoint"],
                         [agent.get("type") for agent in agents])
        self.assertEqual(str(self.agent.port), agents[0].get("port"))
        for agent in agents[1:]:
            self.assertEqual(agent.get("name"), agent.get("desc"))
            for absent in ("port", "protocolversion", "version"):
                self.assertNotIn(absent, agent.attrib)

    def restore_hive(self, text):
        with open(self.hive, "w") as f:
            f.write(text)


if __name__ == "__main__":
    unittest.main()
