#pragma once
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/cluster/cluster_resource_operations.h"
#include "hostagents/zurozira/cluster/windows_cluster.h"
#include "hostagents/zurozira/common/testing/fake_tool_runs.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/installation_folder.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace cluster_testing {

namespace fs = std::filesystem;

// Cluster files of the platform root's WMI stand-in, written by the test. twoNodes() is a two-node cluster CL01 in
// the domain corp.example, seen from NODE1: NODE1 owns the core network name; each node has an interface on the
// client network (Role 3) and one on the private network (Role 1). installAgent() records the agent's installation
// folder, C:\Program Files\Talvoro, and puts a fake powershell first on the tool path (the root's tools/): it
// appends its argument vector, one element a line after a "[powershell]" line, to calls.txt; copies ag.xml (for
// Get-SqlAvailabilityGroupDetails.ps1) or dag.xml (for Get-DAGInfo.ps1) of the root, when the test wrote one, to
// where -outFile or -XmlFileName says; and exits with the code in ps.exit (0 without it). The clock is the real one:
// a fake clock would let a script's time limit pass while it runs.
class ClusterFilesHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        Cluster::setInstance(nullptr);
        logger_ = TalvoroLogger::instance();
        threshold_ = logger_->threshold(LogChannel::GENERIC);
        logger_->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
    }
    void TearDown() override
    {
        logger_->setLevel(LogChannel::GENERIC, threshold_, true);
        Cluster::setInstance(nullptr);
    }

    void write(const std::string& relative, const std::string& text)
    {
        const fs::path path = fs::path(wmi_.root()) / relative;
        fs::create_directories(path.parent_path());
        ASSERT_EQ(platform::writeFileAtomically(path.string(), text), 0) << relative;
    }
    void remove(const std::string& relative) { fs::remove(fs::path(wmi_.root()) / relative); }
    // What the cluster shows of a resource now, read without counting as a re-read: State and OwnerGroup;
    // "(gone)" when there is no such resource.
    std::string shown(const std::string& name)
    {
        std::shared_ptr<WmiInstance> found = getClusterResourceByName(name);
        if (!found)
            return "(gone)";
        return std::to_string(found->getUInt32Property("State")) + " " + found->getStringProperty("OwnerGroup");
    }

    void twoNodes()
    {
        write("computer.conf", "name=NODE1\ndomain=corp.example\n");
        write("cluster/cluster.conf", "name=CL01\n");
        write("cluster/networks/client.conf", "name=Client\nrole=3\n");
        write("cluster/networks/private.conf", "name=Private\nrole=1\n");
        write("cluster/nodes/1.conf", "name=NODE1\ninterface=192.168.0.1 Private\ninterface=10.0.0.1 Client\n");
        write("cluster/nodes/2.conf", "name=NODE2\ninterface=10.0.0.2 Client\ninterface=192.168.0.2 Private\n");
        write("cluster/groups/core.conf", "name=Cluster Group\ntype=1\nowner=NODE1\n");
        write("cluster/resources/core-ip.conf", "name=Cluster IP Address\ntype=IP Address\nowner=NODE1\n"
                                                "group=Cluster Group\ncore=true\nprivate.Address=10.0.0.100\n");
        write("cluster/resources/core-name.conf", "name=Cluster Name\ntype=Network Name\nowner=NODE1\n"
                                                  "group=Cluster Group\ncore=true\nprivate.Name=CL01\n"
                                                  "dependson=Cluster IP Address\n");
    }
    // A resource reached through a network name of its own with the given addresses.
    void withAccessName(const std::string& file, const std::string& resource, const std::string& networkName,
                        const std::vector<std::string>& addresses)
    {
        std::string name = "name=" + networkName + " (name)\ntype=Network Name\nprivate.Name=" + networkName + "\n";
        for (size_t n = 0; n < addresses.size(); ++n) {
            const std::string ip = networkName + " (ip " + std::to_string(n) + ")";
            write("cluster/resources/" + file + "-ip" + std::to_string(n) + ".conf",
                  "name=" + ip + "\ntype=IP Address\nprivate.Address=" + addresses[n] + "\n");
            name += "dependson=" + ip + "\n";
        }
        write("cluster/resources/" + file + "-name.conf", name);
        write("cluster/resources/" + file + ".conf", resource + "dependson=" + networkName + " (name)\n");
    }

    std::shared_ptr<WindowsCluster> build()
    {
        return std::dynamic_pointer_cast<WindowsCluster>(Cluster::getInstance(true));
    }

    static std::vector<std::string> describeNodes(const Cluster& cluster)
    {
        std::vector<std::string> described;
        for (const std::shared_ptr<ClusterNode>& node : cluster.getNodes()) {
            std::string text = node->getName() + " " + node->getFqdn() + " " + clusterNodeStateText(node->getState());
            for (const std::string& address : node->getIpAddresses())
                text += " " + address;
            described.push_back(text);
        }
        return described;
    }
    static std::string describe(const Cluster::HostedApplication& record)
    {
        std::string text = record.type + "|" + std::to_string(record.kind) + "|" + record.name + "|" +
                           record.networkName + "|" + record.ipAddress + "|";
        for (const Cluster::ApplicationNode& node : record.nodes)
            text += node.name + "=" + clusterNodeStateText(node.state) + ";";
        return text;
    }
    static const Cluster::HostedApplication* findRecord(const Cluster& cluster, const std::string& name)
    {
        for (const Cluster::HostedApplication& record : cluster.getHostedApplications())
            if (record.name == name)
                return &record;
        return nullptr;
    }
    size_t count(const std::string& text)
    {
        const std::string all = log_.text();
        size_t found = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++found;
        return found;
    }

    void installAgent()
    {
        ASSERT_EQ(core_testing::recordInstallationFolder(L"C:\\Program Files\\Talvoro"), 0u);
        write("tools/powershell", R"SH(#!/bin/sh
R="$ZUROZIRA_PLATFORM_ROOT"
{ echo '[powershell]'; for a in "$@"; do printf '%s\n' "$a"; done; } >> "$R/calls.txt"
script=; out=
while [ $# -gt 0 ]; do
  case "$1" in
    -File) script="$2"; shift;;
    -outFile|-XmlFileName) out="$2"; shift;;
  esac
  shift
done
case "$script" in
  *\\Get-SqlAvailabilityGroupDetails.ps1) fixture="$R/ag.xml";;
  *\\Get-DAGInfo.ps1) fixture="$R/dag.xml";;
  *) fixture=;;
esac
if [ -n "$out" ] && [ -n "$fixture" ] && [ -f "$fixture" ]; then
  target="$R/$(printf '%s' "$out" | sed -e 's|^\([A-Za-z]\):|drives/\1|' -e 's|\\|/|g')"
  mkdir -p "${target%/*}" && cat "$fixture" > "$target"
fi
exit $(cat "$R/ps.exit" 2>/dev/null || echo 0)
)SH");
        fs::permissions(fs::path(wmi_.root()) / "tools/powershell", fs::perms::owner_all);
    }
    // The installation folder's file of that path below it ("tmpdata/DAGInfo.xml").
    fs::path installed(const std::string& relative) const
    {
        return fs::path(wmi_.root()) / "drives/C/Program Files/Talvoro" / relative;
    }
    // Each run's argument vector.
    std::vector<std::vector<std::string>> calls() const
    {
        return common_testing::recordedToolRuns(fs::path(wmi_.root()) / "calls.txt", "[powershell]");
    }

    platform::testing::WmiRepositoryFixture wmi_{"windows-cluster"};
    core_testing::LogCapture log_;
    TalvoroLogger* logger_ = nullptr;
    int threshold_ = 0;
};

} // namespace cluster_testing
