#!/usr/bin/env python3
"""Cluster management and cluster node validation against the real agent over TLS. On a host that is in no
cluster: node discovery answers its fixed failures, node validation answers from what this host can tell (without a
cluster picture no clustered application is found, and an Oracle instance is never the backup node without
SQL*Plus). On a node of a cluster, the validation of a clustered SQL Server instance follows the cluster's own
state: where the instance runs now; that of an availability-group database follows where the group's primary
replica is, as the agent's availability-group script reports it (a fake powershell here).
"""
import os
import shutil
import time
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
        self.assertIn("isCurrentBackupNode: Oracle credentials validation failed: ERROR:", log)
        self.assertFalse(os.path.exists(os.path.join(self.agent.root, "drives", "C", "var", "tal", "log",
                                                     ".dp_RACDB")))


def write_file(root, relative, text):
    path = os.path.join(root, relative)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as out:
        out.write(text)


def sql_owner(root, node):
    """The clustered instance SQLVS\\INST runs on `node` from now on."""
    write_file(root, "cluster/resources/sql.conf",
               "name=SQL Server (INST)\ntype=SQL Server\nowner=%s\nprivate.VirtualServerName=SQLVS\n"
               "private.InstanceName=INST\ndependson=SQL Network Name (SQLVS)\n" % node)


def two_node_cluster(installation):
    """This host is NODE1 of the two-node cluster CL01; the clustered instance SQLVS\\INST runs on NODE1."""
    root = installation.root
    write_file(root, "computer.conf", "name=NODE1\ndomain=corp.example\n")
    write_file(root, "cluster/cluster.conf", "name=CL01\n")
    write_file(root, "cluster/networks/client.conf", "name=Client\nrole=3\n")
    write_file(root, "cluster/nodes/1.conf", "name=NODE1\ninterface=10.0.0.1 Client\n")
    write_file(root, "cluster/nodes/2.conf", "name=NODE2\ninterface=10.0.0.2 Client\n")
    write_file(root, "cluster/resources/core-ip.conf",
               "name=Cluster IP Address\ntype=IP Address\nowner=NODE1\ncore=true\nprivate.Address=10.0.0.100\n")
    write_file(root, "cluster/resources/core-name.conf",
               "name=Cluster Name\ntype=Network Name\nowner=NODE1\ncore=true\nprivate.Name=CL01\n"
               "dependson=Cluster IP Address\n")
    write_file(root, "cluster/resources/sql-ip.conf",
               "name=SQL IP Address (SQLVS)\ntype=IP Address\nprivate.Address=10.0.0.50\n")
    write_file(root, "cluster/resources/sql-name.conf",
               "name=SQL Network Name (SQLVS)\ntype=Network Name\nprivate.Name=SQLVS\n"
               "dependson=SQL IP Address (SQLVS)\n")
    sql_owner(root, "NODE1")


# Stands in for powershell.exe: records its arguments, one a line, in calls.txt and writes the root's ag.xml where
# -outFile says (the availability-group script); the DAG script gets nothing.
FAKE_POWERSHELL = r"""#!/bin/sh
R="$ZUROZIRA_PLATFORM_ROOT"
printf '%s\n' "$@" >> "$R/calls.txt"
out=
while [ $# -gt 0 ]; do
  case "$1" in -outFile) out="$2"; shift;; esac
  shift
done
[ -n "$out" ] || exit 0
target="$R/$(printf '%s' "$out" | sed -e 's|^\([A-Za-z]\):|drives/\1|' -e 's|\\|/|g')"
mkdir -p "${target%/*}" && cp "$R/ag.xml" "$target"
"""


def availability_group(root):
    """The group AG1 with the database SalesDB: its primary replica is NODE2, this host holds a secondary."""
    write_file(root, "cluster/resources/ag.conf", "name=AG1\ntype=SQL Server Availability Group\nowner=NODE2\n")
    write_file(root, "ag.xml",
               '<AvailabilityGroups><AvailabilityGroup name="AG1" instanceName="DEFAULT">'
               '<Databases><Database name="SalesDB"/></Databases>'
               '<Replicas><Replica name="NODE1" ip="10.0.0.1" status="FAILOVER"/>'
               '<Replica name="NODE2" ip="10.0.0.2" status="ACTIVE"/></Replicas>'
               '<Listeners><Listener name="AGL" ip="10.0.0.70"/></Listeners>'
               "</AvailabilityGroup></AvailabilityGroups>")
    write_file(root, "tools/powershell", FAKE_POWERSHELL)
    os.chmod(os.path.join(root, "tools", "powershell"), 0o755)


class ClusterNodeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.keys = make_client_keys()
        cls.agent = TlsAgent(cls.keys, ChallengeClient="false", before_start=two_node_cluster)

    @classmethod
    def tearDownClass(cls):
        cls.agent.close()
        shutil.rmtree(cls.keys, ignore_errors=True)

    def validate(self, request=None):
        request = request or ('<clusternodevalidate><clusternodevalidateapp name="SQLVS\\INST\\Sales" '
                              'type="SqlServerWriter" path="SQLVS"/></clusternodevalidate>')
        with self.agent.connect() as sock:
            sock.settimeout(120)
            sock.sendall(frame(0, 0, request.encode()))
            return [ET.fromstring(reply).attrib for reply in messages_until_closed(sock)]

    def test_the_clustered_instance_is_backed_up_where_it_runs(self):
        self.assertEqual([{"value": "OK"}], self.validate())
        sql_owner(self.agent.root, "NODE2")
        self.assertEqual([{"value": "failed"}], self.validate())
        sql_owner(self.agent.root, "node1")
        self.assertEqual([{"value": "OK"}], self.validate())
        log = self.agent.log_text()
        self.assertIn("Cluster Details: CL01.CORP.EXAMPLE, Active Node: NODE1, IP: 10.0.0.100", log)
        self.assertNotIn("Couldn't connect to namespace", log)

    def test_the_monitor_records_where_the_clustered_instance_runs(self):
        config = self.agent.config
        moves = os.path.join(config, "ResourceState.txt")
        for _ in range(100):
            if os.path.exists(moves) and os.path.getsize(moves):
                break
            time.sleep(0.1)
        with open(os.path.join(config, "clusterState.txt"), "rb") as state:
            self.assertEqual(b"Service Name: SQLVS\\INST\r\nFailover State: False\r\n"
                             b"Active Node: NODE1.CORP.EXAMPLE\r\nEnd Of Record\r\n", state.read())
        with open(moves, "rb") as log:
            lines = log.read().split(b"\r\n")
        self.assertEqual(2, len(lines), lines)
        self.assertEqual(b"", lines[1])
        fields = lines[0].split(b" ")
        self.assertEqual([b"SQL", b"online", b"SQLVS\\INST", b"NODE1"], fields[3:], lines)
        self.assertTrue(fields[0].isdigit() and fields[1].startswith(b"[") and fields[2].endswith(b"]:"), lines)
        self.assertNotIn("This host is not part of cluster", self.agent.log_text())

    def test_an_availability_group_database_is_backed_up_where_its_primary_is(self):
        availability_group(self.agent.root)
        request = ('<clusternodevalidate nodestate="active"><clusternodevalidateapp name="SalesDB" '
                   'type="SQLServerAvailabilityGroup" path="AG1"/></clusternodevalidate>')
        self.assertEqual([{"nodestate": "failover", "value": "failed"}], self.validate(request))
        with open(os.path.join(self.agent.root, "calls.txt")) as calls:
            arguments = calls.read().split("\n")
        install = "C:\\Program Files\\Talvoro"
        self.assertIn("\n".join(["-File", install + "\\tal_scripts\\Get-SqlAvailabilityGroupDetails.ps1",
                                 "-serverName", "NODE1", "-outFile", install + "\\tmpData\\SqlAGDetails.xml",
                                 "-logFile", install + "\\tmpData\\SqlAGDetails.log"]), "\n".join(arguments))


if __name__ == "__main__":
    unittest.main()
