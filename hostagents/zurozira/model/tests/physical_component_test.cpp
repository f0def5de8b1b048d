/*
 * Checks how a PhysicalComponent obtains its volume uuid, sizes and LUN extents, and what of it
 * survives being written to XML and read back. The fixture describes one volume, E:\, to a
 * recording disk manager, and the component asks for it by the full path of its FilesetDesc.
 * Initialization runs its three queries in a fixed order, stops at the first failure and, once it
 * has succeeded, is not repeated. Reading is narrower than writing: extents, metadata, description
 * and the fileset flags are written but not restored.
 */
#include "hostagents/zurozira/model/physical_component.h"

#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/fileset_desc.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using Calls = std::vector<std::string>;

// The tables are filled under the same path that component() uses by default; with another path a
// test has to do without them.
class PhysicalComponentTest : public ::testing::Test {
protected:
    PhysicalComponentTest()
    {
        disks_.volumeUuids["E:\\"] = "\\\\?\\Volume{e}\\";
        disks_.sizes["E:\\"] = {1000, 400};
        // The id is in lower case so that the tests can see the component turn it into upper case,
        // "6000abc" into "6000ABC".
        disks_.lunExtents["E:\\"] = {LunExtent("6000abc", 1048576, 999)};
    }

    std::shared_ptr<PhysicalComponent> component(const std::string& path = "E:\\")
    {
        return std::make_shared<PhysicalComponent>("E", "", "volume", "d", 0, 0,
                                                   std::make_shared<FilesetDesc>(path, "*", true, true));
    }

    core_testing::CallJournal journal_;
    // Keeps a reference to journal_, so it has to stay below it.
    disk_testing::RecordingVdsManager disks_{journal_};
};

TEST_F(PhysicalComponentTest, InitializesFromTheDiskManagerOnce)
{
    auto volume = component();
    // Only the uuid lookup carries this flag, as forceOob=1; the other two calls have no trace of
    // it.
    volume->setForceOob(true);
    std::vector<LunExtent> found;
    ASSERT_EQ(volume->initialize(found), 0);
    EXPECT_EQ(journal_.calls(), (Calls{"findVolumeUuid E:\\ forceOob=1", "computeSize E:\\", "findLunExtents E:\\"}));
    EXPECT_TRUE(volume->isInitialized());
    EXPECT_EQ(volume->getVolumeUuid(), "\\\\?\\Volume{e}\\");
    EXPECT_EQ(volume->getTotalSize(), 1000u);
    EXPECT_EQ(volume->getFreeSpace(), 400u);
    ASSERT_EQ(volume->getLunExtents().size(), 1u);
    EXPECT_EQ(volume->getLunExtents()[0].getLunDescriptor().lunId, "6000ABC");

    journal_.clear();
    EXPECT_EQ(volume->initialize(), 0);
    // A success, not an error, once the component is initialized, and the LUN given here is
    // ignored: the extent count stays at one.
    EXPECT_EQ(volume->initializeFromLun("other", 5), 0);
    EXPECT_TRUE(journal_.calls().empty());
    EXPECT_EQ(volume->getLunExtents().size(), 1u);
}

// A query that answers -1 is reported as 5043, while another code such as 5572 comes back
// unchanged. The log keeps the query's own code in both cases, so the -1 can still be found there.
TEST_F(PhysicalComponentTest, StopsAtTheFirstFailingStepAndTriesAgainLater)
{
    const struct {
        const char* failing;
        int code;
        int result;
        Calls calls;
    } cases[] = {
        {"findVolumeUuid E:\\ forceOob=0", -1, 5043, {"findVolumeUuid E:\\ forceOob=0"}},
        {"computeSize E:\\", 5572, 5572, {"findVolumeUuid E:\\ forceOob=0", "computeSize E:\\"}},
        {"findLunExtents E:\\",
         -1,
         5043,
         {"findVolumeUuid E:\\ forceOob=0", "computeSize E:\\", "findLunExtents E:\\"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failing);
        // Removes the calls of the previous row's retry, which would otherwise precede the
        // expected ones.
        journal_.clear();
        journal_.failWith(c.failing, c.code);
        core_testing::LogCapture log;
        auto volume = component();
        EXPECT_EQ(volume->initialize(), c.result);
        EXPECT_EQ(journal_.calls(), c.calls);
        EXPECT_FALSE(volume->isInitialized());
        EXPECT_NE(log.text().find("PhysicalComponent: Failed initializing volume and lun extent properties for volpath "
                                  "E:\\, err " +
                                  std::to_string(c.code)),
                  std::string::npos);
        // A later call starts again from the first step.
        journal_.failWith(c.failing, 0);
        journal_.clear();
        EXPECT_EQ(volume->initialize(), 0);
        // Three calls even where only the last step had failed, so the uuid and sizes found in the
        // first attempt are not reused.
        EXPECT_EQ(journal_.calls().size(), 3u);
    }
}

// The path to ask about comes from the fileset description, so without one both ways of
// initializing fail before any call, with different codes: -1 from the disk manager's way and -22
// from the LUN's.
TEST_F(PhysicalComponentTest, WithoutAFilesetNothingIsAsked)
{
    PhysicalComponent volume;
    EXPECT_EQ(volume.initialize(), -1);
    EXPECT_EQ(volume.initializeFromLun("6000abc", 4096), -22);
    EXPECT_FALSE(volume.isInitialized());
    EXPECT_TRUE(volume.getLunExtents().empty());
    EXPECT_EQ(volume.getVolumeUuid(), "");
    EXPECT_TRUE(journal_.calls().empty());
}

// The caller already knows the LUN, so the manager is not needed. The fileset's path is taken as
// the volume uuid, and the extent covers the LUN from offset 0 over the whole 4096 given.
TEST_F(PhysicalComponentTest, InitializesFromALun)
{
    auto volume = component("\\\\?\\Volume{f}\\");
    ASSERT_EQ(volume->initializeFromLun("6000def", 4096), 0);
    EXPECT_TRUE(volume->isInitialized());
    EXPECT_EQ(volume->getVolumeUuid(), "\\\\?\\Volume{f}\\");
    ASSERT_EQ(volume->getLunExtents().size(), 1u);
    EXPECT_EQ(volume->getLunExtents()[0].getLunDescriptor().lunId, "6000DEF");
    EXPECT_EQ(volume->getLunExtents()[0].getStartOffset(), 0u);
    EXPECT_EQ(volume->getLunExtents()[0].getLength(), 4096u);
    EXPECT_TRUE(journal_.calls().empty());
}

TEST_F(PhysicalComponentTest, ReadsBackWithoutExtentsOrMetadata)
{
    auto volume = component();
    volume->setVolumeMetadata("<logicalVolume volName=\"v\"/>");
    // The component hands out its shared description, so a change made here appears in the text
    // written below.
    volume->getFilesetDesc()->setMntSpec("M:\\");
    ASSERT_EQ(volume->initialize(), 0);
    std::string text;
    ASSERT_EQ(volume->toXml(text), 0);
    // The comparison is exact, so the attributes have to come in alphabetical order and the
    // children as metadata, extents, fileset description.
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><PhysicalComponent description=\"d\" freespace=\"400\" "
                    "name=\"E\" totalsize=\"1000\" type=\"volume\"><VolumeMetadata><logicalVolume volName=\"v\"/>"
                    "</VolumeMetadata><LunExtents><LunExtent length=\"999\" startOffset=\"1048576\" uuid=\"6000ABC\"/>"
                    "</LunExtents><FilesetDesc fullpath=\"E:\\\" mntspec=\"M:\\\" recursive=\"true\" spec=\"*\" "
                    "wholepartition=\"true\"/></PhysicalComponent>");

    PhysicalComponent read;
    ASSERT_EQ(read.fromXml(text), 0);
    // The sizes come back from the text, but the uuid and extents do not, so the component does
    // not count as initialized.
    EXPECT_FALSE(read.isInitialized());
    EXPECT_TRUE(read.getLunExtents().empty());
    EXPECT_EQ(read.getVolumeMetadata(), "");
    EXPECT_EQ(read.getDescription(), "");
    EXPECT_EQ(read.getTotalSize(), 1000u);
    ASSERT_TRUE(read.getFilesetDesc());
    EXPECT_EQ(read.getFilesetDesc()->getFullPath(), "E:\\");
    EXPECT_EQ(read.getFilesetDesc()->getMntSpec(), "M:\\");
}

// A missing attribute, a wrong root element or a component without children gives -22. With
// children but no FilesetDesc that could be read, the result is -1.
TEST_F(PhysicalComponentTest, ReadingNeedsItsAttributesAndAFilesetDescription)
{
    // Carries the four required attributes, so the rows that use it fail or succeed by their
    // children alone.
    const std::string head = "<PhysicalComponent freespace=\"1\" name=\"n\" totalsize=\"2\" type=\"t\">";
    const struct {
        std::string text;
        int result;
        const char* warning;
        // An empty string differs from null here: a description was attached, but its path was
        // never read.
        const char* fullPath; // of the description left attached, or null for none
    } cases[] = {
        {"<PhysicalComponent name=\"n\" totalsize=\"2\" type=\"t\"/>", -22, "Cannot find freespace xml attribute",
         nullptr},
        {"<LogicalComponent/>", -22, "Cannot find PhysicalComponent xml element", nullptr},
        {"<PhysicalComponent freespace=\"1\" name=\"n\" totalsize=\"2\" type=\"t\"/>", -22,
         "Cannot find FilesetDesc xml elements", nullptr},
        {head + "<LunExtents/></PhysicalComponent>", -1, nullptr, nullptr},
        {head + "<FilesetDesc spec=\"*\"/></PhysicalComponent>", -1, "Cannot find fullpath xml attribute", ""},
        // The last description stays attached whatever its reading gave; one good reading is enough.
        {head + "<FilesetDesc fullpath=\"A:\\\" spec=\"*\"/><FilesetDesc fullpath=\"B:\\\"/></PhysicalComponent>", 0,
         "Cannot find spec xml attribute", "B:\\"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        core_testing::LogCapture log;
        // A new object for each row, since a description attached by one row would still be there
        // for the next.
        PhysicalComponent read;
        EXPECT_EQ(read.fromXml(c.text), c.result);
        if (c.warning) {
            EXPECT_NE(log.text().find(std::string("RestoreVolumeSet: ") + c.warning), std::string::npos) << log.text();
        }
        if (c.fullPath) {
            ASSERT_TRUE(read.getFilesetDesc());
            EXPECT_EQ(read.getFilesetDesc()->getFullPath(), c.fullPath);
        } else {
            EXPECT_FALSE(read.getFilesetDesc());
        }
    }
}

// Both flags are written as false and read back as true, the value a new FilesetDesc has. Writing
// true would hide that they are not read.
TEST(FilesetDescTest, FlagsAreWrittenButNotReadBack)
{
    FilesetDesc written("D:\\data", "*.mdf", false, false);
    std::string text;
    ASSERT_EQ(written.toXml(text), 0);
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><FilesetDesc fullpath=\"D:\\data\" recursive=\"false\" "
                    "spec=\"*.mdf\" wholepartition=\"false\"/>");
    FilesetDesc read;
    ASSERT_EQ(read.fromXml(text), 0);
    EXPECT_EQ(read.getFullPath(), "D:\\data");
    EXPECT_EQ(read.getSpec(), "*.mdf");
    // An empty mntspec is left out of the text altogether, and reading accepts its absence, unlike
    // that of fullpath or spec.
    EXPECT_EQ(read.getMntSpec(), "");
    EXPECT_TRUE(read.isRecursive());
    EXPECT_TRUE(read.isWholePartition());
}

} // namespace
