#pragma once
// A host for discovery tests: the platform's four-volume fixture (C:, E:, C:\mnt\vol1, removable R:) and the VSS
// writers of an Exchange server, a Hyper-V host, SQL Server with two instances, a writer with nested components
// and the System Writer; the log caught; applications described in one line each for tables of expectations.
#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/testing/vss_writer_files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/cluster/cluster.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace discovery_testing {

inline const std::string kVolumeC = platform::toUtf8(platform::testing::kVolumeC);
inline const std::string kVolumeE = platform::toUtf8(platform::testing::kVolumeE);
inline const std::string kVolumeMounted = platform::toUtf8(platform::testing::kVolumeMounted);

inline constexpr char kVmOne[] = "{11111111-0000-0000-0000-000000000001}";
inline constexpr char kVmTwo[] = "{22222222-0000-0000-0000-000000000002}";
inline constexpr char kDepWriterId[] = "{d0d0d0d0-0000-0000-0000-0000000000d0}";
inline constexpr char kExchangeLogicalPath[] = "Microsoft Exchange Server\\Microsoft Information Store\\EX1";

// The host's writers by file name (read in that order; the requestor keeps them in the order of their names).
inline std::vector<std::pair<std::string, std::string>> hostWriters()
{
    return {
        {"10-exchange", std::string("name=Microsoft Exchange Writer\nid={76fe1ac4-15f7-4bcd-987e-8e1acb462fb7}\n"
                                    "instance={00000000-0000-0000-0000-0000000000e1}\n"
                                    "component=DB1\nlogicalpath=") +
                            kExchangeLogicalPath +
                            "\ncaption=Mailbox Database\nselectable=true\nfile=E:\\mail\\|db1.edb|false\n"},
        {"20-hyperv", std::string("name=Microsoft Hyper-V VSS Writer\nid={66841cd4-6ded-4f4b-8f17-fd23f8ddc3de}\n"
                                  "instance={00000000-0000-0000-0000-0000000000f1}\n"
                                  "component=Host Component\nselectable=true\n"
                                  "file=C:\\ProgramData\\Hyper-V\\|InitialStore.xml|false\n"
                                  "component=") +
                          kVmOne + "\ncaption=Backup Using Saved State\\VM One\nselectable=true\n" +
                          "file=E:\\vms\\|vm1.vhdx|false\ncomponent=" + kVmTwo +
                          "\ncaption=Online\\VM\tTwo\nselectable=true\nfile=C:\\vms\\|vm2.vhdx|false\n"},
        // A component that is not selectable at the top, one below it that is not either (folded into it) and a
        // selectable one below it (an application of its own).
        {"30-nested", "name=Nested Writer\nid={30303030-0000-0000-0000-000000000030}\n"
                      "instance={00000000-0000-0000-0000-000000000031}\n"
                      "component=parent\ncaption=Parent\nfile=C:\\p\\|*|true\n"
                      "component=child\nlogicalpath=parent\ncaption=Child\nfile=E:\\c\\|*|true\n"
                      "component=picked\nlogicalpath=parent\ncaption=Picked\nselectable=true\nfile=E:\\k\\|*|true\n"},
        {"40-sql", std::string("name=SqlServerWriter\nid={a65faa63-5ea8-4ebc-9dbd-a0c4db26912a}\n"
                               "instance={00000000-0000-0000-0000-0000000000a1}\n"
                               "component=master\nlogicalpath=HOST1\ncaption=master\nselectable=true\n"
                               "file=C:\\sql\\|master.mdf|false\n"
                               "component=db1\nlogicalpath=HOST1\nselectable=true\nfile=C:\\sql\\|db1.mdf|false\n"
                               "dependency=") +
                       kDepWriterId + "||xc\n" +
                       "component=db2\nlogicalpath=HOST1\nselectable=true\nfile=E:\\sql\\|db2.mdf|false\n"
                       "component=master\nlogicalpath=HOST2\ncaption=master\nselectable=true\n"
                       "file=E:\\sql2\\|master.mdf|false\n"
                       "component=sales\nlogicalpath=HOST2\nselectable=true\nfile=E:\\sql2\\|sales.mdf|false\n"},
        {"50-dep", std::string("name=Dep Writer\nid=") + kDepWriterId +
                       "\ninstance={00000000-0000-0000-0000-0000000000d1}\n"
                       "component=xc\nfile=E:\\x\\|x.dat|true\nfile=C:\\y\\|*.log|false\n"},
        {"60-system", "name=System Writer\nid={e8132975-6f93-4464-a53e-1050253ae220}\n"
                      "instance={00000000-0000-0000-0000-000000000051}\nusage=system\n"
                      "component=System Files\nselectable=true\nfile=C:\\Windows\\|*|true\n"},
    };
}

// The volume's drive letter for the two lettered volumes, else the name itself.
inline std::string shortVolume(const std::string& volume)
{
    if (volume == kVolumeC)
        return "C";
    if (volume == kVolumeE)
        return "E";
    return volume;
}

// "name|display name|type|friendly type|path|full path|volumes", then "|system" for a system writer's
// application and "|cluster <record's full name> kind <n>" for a clustered one.
inline std::string describe(const std::shared_ptr<ManagedEntity>& entity)
{
    auto application = std::dynamic_pointer_cast<VssApplication>(entity);
    if (!application)
        return "not a VSS application";
    std::string volumes;
    for (const std::string& volume : application->getChildNames())
        volumes += (volumes.empty() ? "" : ",") + shortVolume(volume);
    std::string text = application->getName() + "|" + application->getDisplayName() + "|" + application->getType() +
                       "|" + application->getFriendlyType() + "|" + application->getPath() + "|" +
                       application->getFullPath() + "|" + volumes;
    if (application->getFlag1())
        text += "|system";
    if (application->getCluster()) {
        text += "|cluster";
        if (auto record = application->getClusterApplication())
            text += " " + record->name + " kind " + std::to_string(record->kind);
    }
    return text;
}

inline std::vector<std::string> describeAll(const VssRequestor::ApplicationList& applications)
{
    std::vector<std::string> lines;
    for (const auto& application : applications)
        lines.push_back(describe(application));
    return lines;
}

// The names of the application's logical components, in order.
inline std::vector<std::string> componentNames(const std::shared_ptr<ManagedEntity>& entity)
{
    std::vector<std::string> names;
    if (auto application = std::dynamic_pointer_cast<Application>(entity))
        for (const auto& component : application->getLogicalComponents())
            names.push_back(component->getName());
    return names;
}

class DiscoveryHost : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        for (const auto& [file, text] : hostWriters())
            ASSERT_TRUE(platform::testing::writeVssWriterFile(root_.path(), file, text));
    }
    void TearDown() override
    {
        platform::clearFaults();
        Cluster::setInstance(nullptr);
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }

    core_testing::TempPlatformRoot root_{"vssdisc"};
    core_testing::LogCapture log_;
};

} // namespace discovery_testing
