#include "hostagents/zurozira/model/managed_entity.h"

#include <gtest/gtest.h>

namespace {

TEST(ManagedEntityTest, ReadFromItsXmlText)
{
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
        {"not xml", -1, "n", "t", "old path", "old"},
        {"", -1, "n", "t", "old path", "old"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ManagedEntity entity("n", "shown", "t", "old");
        entity.setPath("old path");
        EXPECT_EQ(entity.fromXml(c.text), c.result);
        EXPECT_EQ(entity.getName(), c.name);
        EXPECT_EQ(entity.getType(), c.type);
        EXPECT_EQ(entity.getPath(), c.path);
        EXPECT_EQ(entity.getDescription(), c.description);
    }
    EXPECT_EQ(ManagedEntity("<entity entityName=\"a\" entityType=\"b\"/>").getName(), "a");
    EXPECT_TRUE(ManagedEntity("<entity/>").getName().empty());
}

} // namespace
