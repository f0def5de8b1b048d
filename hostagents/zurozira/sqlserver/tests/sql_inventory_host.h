/*
 * Builds the surroundings that the SQL Server inventory code reads, as files under the test host:
 * executables, the writer's state and WMI class files. Setup and teardown also empty the instance
 * map, which outlives a single test. A test normally takes a record from served(), fills in
 * databases or log paths, and then saves it; a cluster is described separately through
 * writeCluster(). Fixtures with their own SetUp or TearDown must call the ones here.
 */
#pragma once
// A SQL Server host whose instances WMI shows as Windows does (the stand-in's SqlService and Win32_Service,
// computed from the instance files), with COM ready, the instance map discovered afresh for each test, and class
// files of the test's own for the failover cluster.
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_repository.h"
#include "hostagents/zurozira/sqlserver/sql_instance_map.h"
#include "hostagents/zurozira/sqlserver/tests/sql_server_host.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace sqlserver_testing {

class SqlInventoryHost : public SqlServerHost {
protected:
    void SetUp() override
    {
        // The host comes first, then COM, then the empty map, so that no instance found by an
        // earlier test is still known.
        SqlServerHost::SetUp();
        platform::coInitializeEx(platform::COINIT_MULTITHREADED);
        setSqlInstanceDetails({});
    }
    void TearDown() override
    {
        // Undone in reverse order; each coInitializeEx needs its matching coUninitialize.
        setSqlInstanceDetails({});
        platform::coUninitialize();
        SqlServerHost::TearDown();
    }

    static std::string binaryOf(const std::string& name)
    {
        // Every instance gets a folder of its own, such as MSSQL.SALESDB, so versions and files do
        // not mix.
        return "C:\\Program Files\\Microsoft SQL Server\\MSSQL." + name + "\\MSSQL\\Binn\\sqlservr.exe";
    }
    // An instance that runs as a service: its executable exists and carries the version.
    platform::SqlServerInstance served(const std::string& name, const std::string& version,
                                       const std::string& state = "Running")
    {
        // Only the executable is written here. The returned record has no effect until the caller
        // passes it to save().
        platform::SqlServerInstance made = instance(name);
        made.version = version;
        made.binary = binaryOf(name);
        made.serviceState = state;
        makeFile(made.binary, "MZ");
        return made;
    }
    void makeFile(const std::string& windowsPath, const std::string& content)
    {
        const std::filesystem::path path = platform::hostPath(windowsPath);
        // An output stream does not create folders. The stream below is a temporary, so the file
        // is closed and readable once the statement ends.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << content;
    }
    void writeClass(const std::string& nameSpace, const std::string& className, const std::string& text)
    {
        const std::string folder = platform::wmiNamespaceFolder(platform::fromUtf8(nameSpace));
        // With an empty folder the path below would begin at the file system root. ASSERT leaves
        // only this function; the caller carries on.
        ASSERT_FALSE(folder.empty()) << nameSpace;
        std::filesystem::create_directories(folder);
        // The whole class file is replaced, so a second writeCluster call replaces the earlier
        // cluster instead of adding to it.
        ASSERT_EQ(platform::writeFileAtomically(folder + "/" + className + ".class", text), 0);
    }
    void setWriterState(const std::string& state)
    {
        std::ofstream(root_.path() / "sqlserver" / "writer.conf") << "state=" << state << "\n";
    }

    // One SQL Server resource of the cluster and the Network Name resource it depends on.
    struct ClusterSql {
        std::string resource;
        std::string instance; // none: the resource has no private properties
        // Also part of the Network Name resource's key, so each entry needs a different one.
        std::string networkName;
        // 2 is online, 3 is offline.
        uint32_t state;
        std::string owner;
    };
    void writeCluster(const std::vector<ClusterSql>& resources)
    {
        // This class gets no instances of its own; its objects are embedded in the resources
        // below.
        writeClass("root\\mscluster", "MSCluster_Property",
                   "class MSCluster_Property\nproperty InstanceName string\nproperty Name string\n"
                   "property VirtualServerName string\n");
        std::string text = "class MSCluster_Resource\nproperty Name string key\nproperty Type string\n"
                           "property State uint32\nproperty OwnerNode string\n"
                           "property PrivateProperties object:MSCluster_Property\n";
        std::string links = "class MSCluster_ResourceToDependentResource\nqualifier Association\n"
                            "property Antecedent ref:MSCluster_Resource key\n"
                            "property Dependent ref:MSCluster_Resource key\n";
        for (const ClusterSql& sql : resources) {
            text += "instance\n  Name = \"" + sql.resource +
                    "\"\n  Type = \"SQL Server\"\n  State = " + std::to_string(sql.state) + "\n  OwnerNode = \"" +
                    sql.owner + "\"\n";
            if (!sql.instance.empty())
                text += "  PrivateProperties = object MSCluster_Property { InstanceName = \"" + sql.instance +
                        "\"; VirtualServerName = \"" + sql.networkName + "\" }\n";
            // VNNCLU gives "SQL Network Name (VNNCLU)". The text must be the same in the resource
            // and in the link, or the reference finds nothing.
            const std::string network = "SQL Network Name (" + sql.networkName + ")";
            text += "instance\n  Name = \"" + network +
                    "\"\n  Type = \"Network Name\"\n  State = 2\n"
                    "  PrivateProperties = object MSCluster_Property { Name = \"" +
                    sql.networkName + "\" }\n";
            // The SQL Server resource depends on the network name, so the network name is the
            // antecedent. The inner quotes stay escaped in the file because the reference is
            // itself a quoted string.
            links += "instance\n  Antecedent = \"MSCluster_Resource.Name=\\\"" + network +
                     "\\\"\"\n  Dependent = \"MSCluster_Resource.Name=\\\"" + sql.resource + "\\\"\"\n";
        }
        writeClass("root\\mscluster", "MSCluster_Resource", text);
        writeClass("root\\mscluster", "MSCluster_ResourceToDependentResource", links);
    }
};

} // namespace sqlserver_testing
