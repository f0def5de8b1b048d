/*
 * Tests how a logical component is written to XML and read back, and how its lists of parts
 * behave. Writing and reading are not mirror images: physical components come out in reverse
 * order, sub-components are written but not restored, and empty texts are dropped. Reading stores
 * values as it goes, so a failure part way leaves the component partly changed. Several tests
 * therefore start from known old values and check which were overwritten.
 */
#include "hostagents/zurozira/model/logical_component.h"

#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/physical_component.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// The description "on A" marks the component in the written text, and the path "A:\" identifies it
// after reading, when the description is gone.
std::shared_ptr<PhysicalComponent> physical(const std::string& name)
{
    return std::make_shared<PhysicalComponent>(name, "", "volume", "on " + name, 100, 40,
                                               std::make_shared<FilesetDesc>(name + ":\\", "*", true, true));
}

TEST(LogicalComponentTest, PhysicalComponentsComeFirstAndReadBackReversed)
{
    LogicalComponent component("db1", "Database 1", "SqlServerWriter", "data", 300, 120);
    // Added as A, B, C and written as C, B, A. Reading keeps the order of the text, so a round
    // trip leaves the list reversed.
    for (const char* name : {"A", "B", "C"})
        component.addPhysicalComponent(physical(name));
    component.addLogicalComponent(std::make_shared<LogicalComponent>("sub", "", "t", "d", 1, 0));
    std::string text;
    ASSERT_EQ(component.toXml(text), 0);
    EXPECT_EQ(text.find('\n'), std::string::npos);
    // Searching backwards from position 0 can only match at the start, so this is a prefix check.
    // The display name "Database 1" has no attribute in it.
    EXPECT_EQ(text.rfind("<?xml version=\"1.0\" encoding=\"UTF-8\"?><LogicalComponent description=\"data\" "
                         "freespace=\"120\" name=\"db1\" totalsize=\"300\" type=\"SqlServerWriter\">"
                         "<PhysicalComponents><PhysicalComponent description=\"on C\"",
                         0),
              0u)
        << text;
    EXPECT_LT(text.find("on C"), text.find("on B"));
    EXPECT_LT(text.find("on B"), text.find("on A"));
    // A search that finds nothing returns npos, so being less than npos means the text was found.
    EXPECT_LT(text.find("</PhysicalComponents><LogicalComponents><LogicalComponent"), std::string::npos);

    LogicalComponent read;
    ASSERT_EQ(read.fromXml(text), 0);
    EXPECT_EQ(read.getName(), "db1");
    EXPECT_EQ(read.getType(), "SqlServerWriter");
    EXPECT_EQ(read.getDescription(), "data");
    EXPECT_EQ(read.getTotalSize(), 300u);
    EXPECT_EQ(read.getFreeSpace(), 120u);
    ASSERT_EQ(read.getPhysicalComponents().size(), 3u);
    EXPECT_EQ(read.getPhysicalComponents()[0]->getDescription(), "");
    EXPECT_EQ(read.getPhysicalComponents()[0]->getFilesetDesc()->getFullPath(), "C:\\");
    EXPECT_EQ(read.getPhysicalComponents()[1]->getFilesetDesc()->getFullPath(), "B:\\");
    EXPECT_EQ(read.getPhysicalComponents()[2]->getFilesetDesc()->getFullPath(), "A:\\");
    // Sub-components are written but never read back.
    EXPECT_TRUE(read.getLogicalComponents().empty());
}

TEST(LogicalComponentTest, ReadingStopsAtTheFirstMissingAttribute)
{
    // The attributes are taken in the order description, freespace, name, type, and each is stored
    // before the next is looked up. Without a name, description "d" and free space 1 are already
    // in place while the name is still "old"; without a description nothing has changed.
    const struct {
        const char* text;
        int result;
        const char* warning;
        const char* description;
        uint64_t freeSpace;
        const char* name;
    } cases[] = {
        {"<LogicalComponent freespace=\"1\" name=\"n\" totalsize=\"2\" type=\"t\"/>", -22,
         "Cannot find description xml attribute", "old", 0, "old"},
        {"<LogicalComponent description=\"d\" freespace=\"1\" totalsize=\"2\" type=\"t\"/>", -22,
         "Cannot find name xml attribute", "d", 1, "old"},
        {"<LogicalComponent description=\"d\" freespace=\"1\" name=\"n\" totalsize=\"2\"/>", -22,
         "Cannot find type xml attribute", "d", 1, "n"},
        // An empty value is no value.
        {"<LogicalComponent description=\"d\" freespace=\"1\" name=\"\" totalsize=\"2\" type=\"t\"/>", -22,
         "Cannot find name xml attribute", "d", 1, "old"},
        {"<PhysicalComponent description=\"d\"/>", -22, "Cannot find LogicalComponent xml element", "old", 0, "old"},
        {"", -22, "Cannot find LogicalComponent xml element", "old", 0, "old"},
        // Without physical components the component is accepted as it is.
        {"<LogicalComponent description=\"d\" freespace=\"1\" name=\"n\" totalsize=\"2\" type=\"t\"/>", 0,
         "Cannot find PhysicalComponents xml elements", "d", 1, "n"},
        // Lists that hold nothing readable.
        {"<LogicalComponent description=\"d\" freespace=\"1\" name=\"n\" totalsize=\"2\" type=\"t\">"
         "<LogicalComponents/><PhysicalComponents><PhysicalComponent name=\"x\"/></PhysicalComponents>"
         "</LogicalComponent>",
         -1, "Cannot find freespace xml attribute", "d", 1, "n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        core_testing::LogCapture log;
        // The starting values differ from those in the texts, so the checks below can tell a kept
        // value from one that was read.
        LogicalComponent component("old", "", "old", "old", 0, 0);
        EXPECT_EQ(component.fromXml(c.text), c.result);
        // The warning is checked even where the result is 0, because a missing PhysicalComponents
        // element is logged but not treated as an error.
        EXPECT_NE(log.text().find(std::string("RestoreVolumeSet: ") + c.warning), std::string::npos) << log.text();
        EXPECT_EQ(component.getDescription(), c.description);
        EXPECT_EQ(component.getFreeSpace(), c.freeSpace);
        EXPECT_EQ(component.getName(), c.name);
    }
}

TEST(LogicalComponentTest, EmptyTextsAreNotWrittenSoTheyCannotBeReadBack)
{
    LogicalComponent component("n", "", "t", "", 5, 0);
    std::string text;
    component.toXml(text);
    // The empty description has no attribute here, while a free space of 0 is written. Reading
    // requires a description, so the component's own output is refused with -22.
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><LogicalComponent freespace=\"0\" name=\"n\" "
                    "totalsize=\"5\" type=\"t\"/>");
    LogicalComponent read;
    EXPECT_EQ(read.fromXml(text), -22);
}

TEST(LogicalComponentTest, SizesReadWithTheirBase)
{
    // The prefix picks the base: "0x10" is 16, "010" is octal 8 and "10" is ten. Reading stops at
    // the first character that is not a digit, so "12abc" gives 12 and "z10" gives 0, without an
    // error. The last value is the largest that fits in 64 bits.
    const struct {
        const char* text;
        uint64_t value;
    } cases[] = {{"0x10", 16}, {"010", 8}, {"z10", 0}, {"10", 10}, {"12abc", 12}, {"18446744073709551615", UINT64_MAX}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LogicalComponent component;
        // The same text goes into both sizes, so one table covers both attributes.
        std::string text = std::string("<LogicalComponent description=\"d\" freespace=\"") + c.text +
                           "\" name=\"n\" totalsize=\"" + c.text + "\" type=\"t\"/>";
        EXPECT_EQ(component.fromXml(text), 0);
        EXPECT_EQ(component.getTotalSize(), c.value);
        EXPECT_EQ(component.getFreeSpace(), c.value);
    }
}

TEST(LogicalComponentTest, ListsRemoveTheFirstEntryOfTheSameObject)
{
    LogicalComponent component;
    auto a = physical("A");
    auto b = physical("B");
    component.addPhysicalComponent(a);
    component.addPhysicalComponent(b);
    component.addPhysicalComponent(a);
    // The list is a, b, a. Only the first a goes, which leaves b, a.
    component.removePhysicalComponent(a);
    // A new object with the same contents is not in the list, since entries are compared by
    // identity, so nothing is removed.
    component.removePhysicalComponent(physical("A"));
    ASSERT_EQ(component.getPhysicalComponents().size(), 2u);
    EXPECT_EQ(component.getPhysicalComponents()[0], b);
    EXPECT_EQ(component.getPhysicalComponents()[1], a);
    EXPECT_TRUE(component.isProtectable());
}

} // namespace
