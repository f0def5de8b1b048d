/*
 * Tests the entity base class: reading from and writing to XML, the range of its time values, and
 * the match against a writer's component. An entity can be read from its own element or from a
 * backup component element, whose attributes have other names. It keeps the text it was read from
 * and uses it as the frame when it is written again, with its current values on top. The time
 * tests go through the protectable entity, which carries the two timestamps.
 */
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/protectable_entity.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ManagedEntityTest, ReadFromItsXmlText)
{
    // Name and type are both required; when one is missing or the text is not XML, the result is
    // -1 and all four values stay as they were. A description that is present but empty replaces
    // the old one, unlike a missing one.
    const struct {
        const char* text;
        int result;
        const char* name;
        const char* type;
        const char* path;
        const char* description;
    } cases[] = {
        {"<entity entityName=\"D:\\\" entityType=\"FileSystem\" entityPath=\"p\" entityDescription=\"d\"/>", 0, "D:\\",
         "FileSystem", "p", "d"},
        // Any root name; a missing description keeps the old one, a missing path is empty.
        {"<application entityName=\"db1\" entityType=\"SqlServerWriter\"/>", 0, "db1", "SqlServerWriter", "", "old"},
        {"<entity entityName=\"x\"/>", -1, "n", "t", "old path", "old"},
        // The source volume of a staging volume, as the backup writes its component: name, type and description.
        {"<PhysicalComponent description=\"Volume uuid\" freespace=\"0\" name=\"E:\\\" totalsize=\"0\" "
         "type=\"vssvolume\"><FilesetDesc filespec=\"*\" path=\"E:\\\"/></PhysicalComponent>",
         0, "E:\\", "vssvolume", "", "Volume uuid"},
        {"<LogicalComponent name=\"c1\" type=\"Writer\" description=\"\"/>", 0, "c1", "Writer", "", ""},
        {"<PhysicalComponent name=\"E:\\\"/>", -1, "n", "t", "old path", "old"},
        {"not xml", -1, "n", "t", "old path", "old"},
        {"", -1, "n", "t", "old path", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Each field starts with a value of its own, so a row can show whether reading replaced,
        // cleared or kept it.
        ManagedEntity entity("n", "shown", "t", "old");
        entity.setPath("old path");
        EXPECT_EQ(entity.fromXml(c.text), c.result);
        EXPECT_EQ(entity.getName(), c.name);
        EXPECT_EQ(entity.getType(), c.type);
        EXPECT_EQ(entity.getPath(), c.path);
        EXPECT_EQ(entity.getDescription(), c.description);
    }
    // With a single argument the constructor takes XML text, not a name. It has no result to
    // return, so a failed read shows only as an empty name.
    EXPECT_EQ(ManagedEntity("<entity entityName=\"a\" entityType=\"b\"/>").getName(), "a");
    EXPECT_TRUE(ManagedEntity("<entity/>").getName().empty());
}

TEST(ManagedEntityTest, WritesItsEntityElement)
{
    // The root name, the extra attribute and the child are unknown to the entity, so they can
    // reach the output only through the kept text.
    const char* kept =
        "<?xml version=\"1.0\"?><ENT entityName=\"old\" entityType=\"t\" extra=\"x\"><child a=\"1\"/></ENT>";
    const struct {
        const char* what;
        const char* readFrom;
        const char* index;
        const char* expected;
    } cases[] = {
        {"name and type only", nullptr, "",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><entity entityName=\"db1\" entityType=\"SqlServerWriter\"/>"},
        {"index written when set", nullptr, "7",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><entity entityIndex=\"7\" entityName=\"db1\" "
         "entityType=\"SqlServerWriter\"/>"},
        // The kept text keeps its root name, its other attributes and its children; the entity's own values win.
        {"kept text re-emitted", kept, "",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ENT entityName=\"db1\" entityType=\"SqlServerWriter\" "
         "extra=\"x\"><child a=\"1\"/></ENT>"},
        {"kept text with an index", kept, "2",
         "<?xml version=\"1.0\" encoding=\"UTF-8\"?><ENT entityIndex=\"2\" entityName=\"db1\" "
         "entityType=\"SqlServerWriter\" extra=\"x\"><child a=\"1\"/></ENT>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ManagedEntity entity;
        if (c.readFrom) {
            ASSERT_EQ(entity.fromXml(c.readFrom), 0);
        }
        // Set after reading, so the new name and type have to win over "old" and "t" in the kept
        // text.
        entity.setIdentity("db1", "", "SqlServerWriter", "");
        // An empty index writes no attribute at all, as the rows without one show.
        entity.setIndex(c.index);
        // Filled beforehand to show that toXml replaces the string and does not append to it.
        std::string out = "stale";
        EXPECT_EQ(entity.toXml(out), 0);
        EXPECT_EQ(out, c.expected);
    }
}

TEST(ManagedEntityTest, ReadingKeepsTheDescriptionAndTheText)
{
    ManagedEntity entity("n", "shown", "t", "kept description");
    entity.setPath("p");
    ASSERT_EQ(entity.fromXml("<entity entityName=\"a\" entityType=\"b\" other=\"o\"/>"), 0);
    // Reading clears the display name and, as the text has none, the path. Only the description
    // survives its absence.
    EXPECT_EQ(entity.getDisplayName(), "");
    EXPECT_EQ(entity.getPath(), "");
    EXPECT_EQ(entity.getDescription(), "kept description");
    std::string out;
    entity.toXml(out);
    // The description was not in the text that was read, yet it is written, because the entity's
    // own values are added to the kept attributes.
    EXPECT_EQ(out, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><entity entityDescription=\"kept description\" "
                   "entityName=\"a\" entityType=\"b\" other=\"o\"/>");
}

TEST(ManagedEntityTest, TimeValuesStayInTheSigned32BitRange)
{
    // Seconds beyond the signed 32-bit range are clamped to the nearest limit and do not wrap:
    // 4000000000 becomes 2147483647 and -4000000000 becomes -2147483648. The microseconds are kept
    // even then, so the first row still reads back 5.
    const struct {
        time_t seconds;
        suseconds_t microseconds;
        time_t stored;
    } cases[] = {
        {4000000000, 5, 2147483647},
        {2147483647, 0, 2147483647},
        {1700000000, 250, 1700000000},
        {-4000000000, 0, -2147483648LL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.seconds);
        ProtectableEntity entity;
        entity.setTimestamp(ACE_Time_Value(c.seconds, c.microseconds));
        entity.setSecondTimestamp(ACE_Time_Value(c.seconds, c.microseconds));
        ACE_Time_Value first;
        ACE_Time_Value second;
        entity.getTimestamp(first);
        entity.getSecondTimestamp(second);
        EXPECT_EQ(first.sec(), c.stored);
        EXPECT_EQ(first.usec(), c.microseconds);
        EXPECT_EQ(second.sec(), c.stored);
    }
    // Starts at a value other than zero, so the check proves that an unset timestamp is written
    // out as zero.
    ACE_Time_Value fresh(9, 9);
    ProtectableEntity().getTimestamp(fresh);
    EXPECT_EQ(fresh, ACE_Time_Value::zero);
}

TEST(ManagedEntityTest, MatchesTheComponentOfItsWriter)
{
    const char* hyperV = "Microsoft Hyper-V VSS Writer";
    // The entity is always "db1" at SRV\INST, and its type decides which of the two is compared.
    // The type must also equal the writer, with case: the last row has the right name and path but
    // fails on the writer.
    const struct {
        const char* type;
        const char* component;
        const char* componentPath;
        const char* writer;
        bool matches;
    } cases[] = {
        // SQL Server: name and path.
        {"SqlServerWriter", "db1", "SRV\\INST", "SqlServerWriter", true},
        {"SqlServerWriter", "db1", "SRV\\OTHER", "SqlServerWriter", false},
        {"SqlServerWriter", "db2", "SRV\\INST", "SqlServerWriter", false},
        {"SqlServerWriter", "db1", "SRV\\INST", "sqlserverwriter", false},
        // Hyper-V: the path alone.
        {hyperV, "any name", "SRV\\INST", hyperV, true},
        {hyperV, "db1", "elsewhere", hyperV, false},
        // Any other writer: the name alone.
        {"Microsoft Exchange Writer", "db1", "elsewhere", "Microsoft Exchange Writer", true},
        {"Microsoft Exchange Writer", "DB1", "SRV\\INST", "Microsoft Exchange Writer", false},
        {"Microsoft Exchange Writer", "db1", "SRV\\INST", "SqlServerWriter", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.type) + " " + c.component + " " + c.componentPath + " " + c.writer);
        ManagedEntity entity("db1", "", c.type, "");
        entity.setPath("SRV\\INST");
        EXPECT_EQ(entity.matchesWriterComponent(c.component, c.componentPath, c.writer), c.matches);
    }
}

} // namespace
