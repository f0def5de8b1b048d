#include "hostagents/zurozira/model/vss_application.h"

#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/hyperv/testing/hyperv_fixture.h"
#include "hostagents/zurozira/model/database.h"
#include "hostagents/zurozira/model/log_seq.h"
#include "hostagents/zurozira/model/logical_component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

const char* const kVssApplicationHyperV = "Microsoft Hyper-V VSS Writer";
const char* const kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::shared_ptr<LogicalComponent> component(const std::string& name)
{
    // The sizes 10 and 2 come out as totalsize and freespace in the expected XML.
    return std::make_shared<LogicalComponent>(name, "", "SqlServerWriter", "database", 10, 2);
}

TEST(VssApplicationTest, WritesTheApplicationElementWithItsExtras)
{
    VssApplication application("db1", "", "SqlServerWriter", "SQL Server", "SRV\\INST", "");
    application.addLogicalComponent(component("db1"));
    std::string base;
    // The qualified call skips the override and gives the base class's text. With no log range and
    // no details set, the override has to produce exactly the same.
    ASSERT_EQ(application.Application::saveAsXml(base), 0);
    std::string out;
    ASSERT_EQ(application.saveAsXml(out), 0);
    EXPECT_EQ(out, base);

    application.setLogRange(100, 200);
    auto details = std::make_shared<VssApplication::VssApplicationDetails>();
    details->version = "15.0";
    details->logMode = "FULL";
    application.setDetails(details);
    ASSERT_EQ(application.saveAsXml(out), 0);
    // Attributes come out in alphabetical order and LogSequences ahead of LogicalComponents. The
    // earlier content of the string is replaced, not appended to.
    EXPECT_EQ(out, std::string(kDeclaration) +
                       "<application friendlytype=\"SQL Server\" iscustomapp=\"false\" isprotectable=\"true\" "
                       "logmode=\"FULL\" name=\"db1\" pathname=\"SRV\\INST\" type=\"SqlServerWriter\" "
                       "version=\"15.0\"><LogSequences><LogSequence beginPIT=\"100\" endPIT=\"200\"/></LogSequences>"
                       "<LogicalComponents><LogicalComponent description=\"database\" freespace=\"2\" name=\"db1\" "
                       "totalsize=\"10\" type=\"SqlServerWriter\"/></LogicalComponents></application>");

    // Details alone: no log sequences; a range without an end is no range.
    application.setLogRange(100, 0);
    ASSERT_EQ(application.saveAsXml(out), 0);
    EXPECT_EQ(out.find("LogSequences"), std::string::npos);
    EXPECT_NE(out.find("version=\"15.0\""), std::string::npos);
}

TEST(VssApplicationTest, ReadsWhatItWrote)
{
    VssApplication written("db1", "", "SqlServerWriter", "SQL Server", "SRV\\INST", "\\\\?\\Volume{d}\\db1.mdf");
    written.addLogicalComponent(component("db1"));
    written.addLogicalComponent(component("db1_log"));
    auto details = std::make_shared<VssApplication::VssApplicationDetails>();
    details->version = "15.0";
    // Only the version is set, so the log mode has to read back as an empty string.
    written.setDetails(details);
    std::string text;
    ASSERT_EQ(written.saveAsXml(text), 0);

    VssApplication read;
    ASSERT_EQ(read.loadFromMetadata(text), 0);
    EXPECT_EQ(read.getName(), "db1");
    EXPECT_EQ(read.getType(), "SqlServerWriter");
    EXPECT_EQ(read.getFriendlyType(), "SQL Server");
    EXPECT_EQ(read.getPath(), "SRV\\INST");
    EXPECT_EQ(read.getFullPath(), "\\\\?\\Volume{d}\\db1.mdf");
    ASSERT_TRUE(read.getDetails());
    EXPECT_EQ(read.getDetails()->version, "15.0");
    EXPECT_EQ(read.getDetails()->logMode, "");
    ASSERT_EQ(read.getLogicalComponents().size(), 2u);
    // Components come back in reverse: db1 was added first, yet db1_log is at index 0.
    EXPECT_EQ(read.getLogicalComponents()[0]->getName(), "db1_log");
}

// Three outcomes are told apart. Without an application element the result is -22 and the object
// keeps its old name and has no details. With the element but no readable component it is -1,
// although name and details have already been taken over. The FileSystem type needs no components
// and gives 0.
TEST(VssApplicationTest, LoadingNeedsAnApplicationWithComponents)
{
    const struct {
        const char* text;
        int result;
        const char* name;
        bool details;
    } cases[] = {
        {"<entity entityName=\"db1\" entityType=\"SqlServerWriter\"/>", -22, "old", false},
        {"", -22, "old", false},
        {"not xml", -22, "old", false},
        {"<application name=\"db1\" type=\"SqlServerWriter\" version=\"15\"/>", -1, "db1", true},
        {"<application name=\"D:\\\" type=\"FileSystem\" version=\"15\"/>", 0, "D:\\", true},
        // Components that cannot be read count as none.
        {"<application name=\"db1\" type=\"SqlServerWriter\"><LogicalComponents><LogicalComponent name=\"x\"/>"
         "</LogicalComponents></application>",
         -1, "db1", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        core_testing::LogCapture log;
        VssApplication application("old", "", "old", "", "", "");
        EXPECT_EQ(application.loadFromMetadata(c.text), c.result);
        EXPECT_EQ(application.getName(), c.name);
        EXPECT_EQ(static_cast<bool>(application.getDetails()), c.details);
        if (c.result == -22) {
            EXPECT_NE(log.text().find("VssApplication: Cannot find application xml element in the metadata"),
                      std::string::npos);
        }
    }
}

class VssApplicationHypervTest : public ::testing::Test {
protected:
    VssApplicationHypervTest()
    {
        hyperv_.addMachine("vm1", "B2C0-11");
        // The two numbers are a maximum capacity and a second size. The first one counts when it
        // is not zero, so this disk counts as 4096 and not 1024.
        hyperv_.addDisk("B2C0-11", "C:\\VMs\\boot.vhdx", true, 4096, 1024);
        // With a maximum capacity of 0 the second number is used, so this disk counts as 512.
        hyperv_.addDisk("B2C0-11", "D:\\VMs\\data.vhdx", false, 0, 512);
        hyperv_.addDisk("B2C0-11", "c:\\VMs\\more.vhdx", false, 8192, 100);
        // This file gets no entry in the volume table below, which makes its volume lookup fail.
        hyperv_.addDisk("B2C0-11", "X:\\lost.vhdx", false, 1, 1);
        // The volume names differ in case, {C} here and {c} for the third disk, and both have to
        // match the {c} that the test asks for.
        disks_.volumesOfFiles["C:\\VMs\\boot.vhdx"] = "\\\\?\\Volume{C}\\";
        disks_.volumesOfFiles["D:\\VMs\\data.vhdx"] = "\\\\?\\Volume{d}\\";
        disks_.volumesOfFiles["c:\\VMs\\more.vhdx"] = "\\\\?\\volume{c}\\";
    }

    // Comes before the two recorders because both take it by reference when they are built.
    core_testing::CallJournal journal_;
    hyperv_testing::HypervFixture hyperv_{journal_};
    disk_testing::RecordingVdsManager disks_{journal_};
    VssApplication application_{"vm1", "", kVssApplicationHyperV, "Hyper-V", "Online\\vm1", ""};
};

// For volume {c} the boot disk alone gives 4096, and with the third disk 4096 + 8192 = 12288.
// Volume {d} holds 512 but no boot disk, so asking for boot disks only gives 0. The flag is read
// without regard to case, and an empty volume name matches nothing.
TEST_F(VssApplicationHypervTest, CountsTheDisksOnTheVolume)
{
    const struct {
        const char* volume;
        const char* bootDisksOnly;
        uint64_t size;
    } cases[] = {
        {"\\\\?\\Volume{c}\\", "YES", 4096},
        {"\\\\?\\Volume{c}\\", "no", 4096 + 8192},
        {"\\\\?\\Volume{d}\\", "no", 512},
        {"\\\\?\\Volume{d}\\", "yes", 0},
        {"", "no", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.volume) + " " + c.bootDisksOnly);
        core_testing::LogCapture log;
        EXPECT_EQ(application_.computeHypervVmSize(c.volume, c.bootDisksOnly), c.size);
        // Picks out the row that counts every disk on {c}, where both log lines are checked. The
        // lost disk has a size of 1, so counting it would give 12289.
        if (c.size == 4096 + 8192) {
            // The disk whose volume cannot be found is left out with a warning.
            EXPECT_NE(log.text().find("VssApplication: Cannot find volume for file X:\\lost.vhdx"), std::string::npos);
            EXPECT_NE(log.text().find("VssApplication: adding capacity of file c:\\VMs\\more.vhdx (using VHD Max "
                                      "Capacity) as 8192, total size 12288"),
                      std::string::npos)
                << log.text();
        }
    }
    VssApplication database("vm1", "", "SqlServerWriter", "", "Online\\vm1", "");
    // Clears the lines of the rows above, so the empty journal below shows that another writer
    // type returns 0 without any lookup.
    journal_.clear();
    EXPECT_EQ(database.computeHypervVmSize("\\\\?\\Volume{c}\\", "no"), 0u);
    EXPECT_TRUE(journal_.calls().empty());
}

TEST_F(VssApplicationHypervTest, LoadsTheMachineOnceFound)
{
    EXPECT_TRUE(application_.isHypervWriter());
    EXPECT_TRUE(VssApplication("x", "", "microsoft hyper-v vss writer", "", "", "").isHypervWriter());
    EXPECT_FALSE(application_.isReplicaVM());
    // While no machine is loaded, the question goes to the service with the name and path, and it
    // does not load the machine by itself.
    EXPECT_EQ(journal_.calls(), std::vector<std::string>{"isReplicaVM vm1 Online\\vm1"});

    ASSERT_TRUE(application_.getVMDetails());
    EXPECT_EQ(application_.getVMDetails()->uuid, "B2C0-11");
    journal_.clear();
    // With the machine loaded, the answer comes without another call: the disk request is the only
    // line in the journal afterwards.
    EXPECT_FALSE(application_.isReplicaVM());
    Application::VirtualDiskList disks;
    application_.getVirtualDisks(disks, 1);
    EXPECT_EQ(disks.size(), 4u);
    EXPECT_EQ(journal_.calls(), std::vector<std::string>{"getVirtualMachineDisks B2C0-11 flag=1"});

    // A machine that is not found is asked for again, and has no disks.
    VssApplication missing("vm9", "", kVssApplicationHyperV, "", "p", "");
    EXPECT_FALSE(missing.getVMDetails());
    // Starts the list with two entries, to show that a failed lookup empties what the caller
    // passed in.
    disks.resize(2);
    missing.getVirtualDisks(disks, 0);
    EXPECT_TRUE(disks.empty());
    // Two lookups, one from getVMDetails() and one from getVirtualDisks(): a miss is not
    // remembered, so a machine that appears later can still be found.
    EXPECT_EQ(journal_.callsStartingWith("getVirtualMachine vm9").size(), 2u);
}

class TestDatabase : public Database {
public:
    bool isProtectable() const override { return true; }
    // Answers false, while the XML below still says ARCHIVELOG: the written log mode is the text
    // given to setLogMode(), not this answer.
    bool isArchivelogMode() override { return false; }
};

TEST(DatabaseTest, AddsVersionAndLogMode)
{
    TestDatabase database;
    database.setName("ORCL");
    database.setType("Oracle");
    database.setVersion("19c");
    database.setLogMode("ARCHIVELOG");
    database.setCredentials("sys", "secret");
    std::string out;
    ASSERT_EQ(database.saveAsXml(out), 0);
    // The whole text is compared, which also shows that the credentials set above are not written
    // to the XML.
    EXPECT_EQ(out, std::string(kDeclaration) +
                       "<application iscustomapp=\"false\" isprotectable=\"true\" logmode=\"ARCHIVELOG\" "
                       "name=\"ORCL\" type=\"Oracle\" version=\"19c\"/>");
    // Loads with 0 although the element has no components, whereas a VssApplication of type
    // SqlServerWriter answers -1 for that.
    EXPECT_EQ(database.loadFromMetadata(out), 0);
}

// The thread decides whether LSNs are written. The first row has LSNs 10 and 20 but no thread, and
// they are left out. The third has a thread but empty LSNs, which are dropped one by one. Both
// times are written in each row, even when they are 0.
TEST(DatabaseTest, LogSequenceElement)
{
    const struct {
        LogSeq sequence;
        const char* expected;
    } cases[] = {
        {{"", "10", "20", 100, 200}, "<LogSequence beginPIT=\"100\" endPIT=\"200\"/>"},
        {{"1", "10", "20", 100, 200},
         "<LogSequence Thread=\"1\" beginLSN=\"10\" beginPIT=\"100\" endLSN=\"20\" endPIT=\"200\"/>"},
        {{"2", "", "", 0, 0}, "<LogSequence Thread=\"2\" beginPIT=\"0\" endPIT=\"0\"/>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        std::string out;
        EXPECT_EQ(Database::logSequenceToXml(c.sequence, out), 0);
        EXPECT_EQ(out, std::string(kDeclaration) + c.expected);
    }
}

} // namespace
