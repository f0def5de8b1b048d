/*
 * Checks the map of restore targets: reading it from XML, refusing file names that leave their
 * folder, and editing it by hand. Most tests run a table of XML texts through one helper and
 * compare the map and the flags, since the flags can be set while the map stays empty. The last
 * test covers lookup and the switch from source locations to explicit ones.
 */
#include "hostagents/zurozira/model/records/restore_locations.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"

#include <gtest/gtest.h>

#include <map>

namespace {

// Builds the object from a parsed text; the parse result is not looked at, so malformed input can
// be passed as well.
RestoreLocations readLocations(const std::string& xml)
{
    XmlCommand element;
    element.parse(xml);
    return RestoreLocations(&element);
}

} // namespace

TEST(RestoreLocations, ReadsVolumeAndFileLocations)
{
    // Each row gives the children of one element with the expected map and flags. A repeated "C:"
    // keeps "D:\" and loses "E:". A volume without a source sets its flag but adds no entry, and
    // one without a target is stored with an empty target. A file without a target folder gets its
    // bare name as target, because an empty folder receives no separator. The name "..ok" is
    // accepted, since only a name that is exactly ".." or holds a separator is refused.
    struct Case {
        const char* children;
        std::map<std::string, std::string> locations;
        bool hasVolumes, hasFiles;
    } cases[] = {
        {"<volume source=\"C:\" target=\"D:\"/>", {{"C:", "D:\\"}}, true, false},
        {"<volume source=\"C:\" target=\"D:\\\"/><volume source=\"C:\" target=\"E:\"/>", {{"C:", "D:\\"}}, true, false},
        {"<volume target=\"D:\"/>", {}, true, false},
        {"<volume source=\"C:\"/>", {{"C:", ""}}, true, false},
        {"<file source=\"C:\\data\" name=\"f.txt\" target=\"E:\\out\"/>",
         {{"C:\\data\\f.txt", "E:\\out\\f.txt"}},
         false,
         true},
        {"<file source=\"C:\\data\" name=\"f.txt\"/>", {{"C:\\data\\f.txt", "f.txt"}}, false, true},
        {"<other source=\"C:\" target=\"D:\"/>", {}, false, false},
        // A name that could lead out of the target folder is skipped.
        {"<file source=\"C:\\d\" name=\"..\\..\\Windows\\x.dll\" target=\"E:\\out\"/>", {}, false, false},
        {"<file source=\"C:\\d\" name=\"a/b\" target=\"E:\\out\"/><file source=\"C:\\d\" name=\"..\" "
         "target=\"E:\\out\"/><file source=\"C:\\d\" name=\"..ok\" target=\"E:\\out\"/>",
         {{"C:\\d\\..ok", "E:\\out\\..ok"}},
         false,
         true},
    };
    for (const Case& c : cases) {
        RestoreLocations locations =
            readLocations(std::string("<restore-locations>") + c.children + "</restore-locations>");
        EXPECT_EQ(locations.getLocations(), c.locations) << c.children;
        EXPECT_EQ(locations.getHasVolumes(), c.hasVolumes) << c.children;
        EXPECT_EQ(locations.getHasFiles(), c.hasFiles) << c.children;
        // None of the rows carries the attribute, so it must read as false.
        EXPECT_FALSE(locations.getUseSourceLocation());
    }
}

TEST(RestoreLocations, EscapingFileNameIsWarned)
{
    // Created before the read, because the warning is logged while the constructor runs.
    core_testing::LogCapture log;
    RestoreLocations locations = readLocations(
        "<restore-locations><file source=\"C:\\d\" name=\"..\\x\" target=\"E:\\out\"/></restore-locations>");
    // A skipped file leaves no entry behind, not even one with an empty target.
    EXPECT_EQ(locations.getCount(), 0u);
    EXPECT_NE(log.text().find("RestoreLocations: file location ..\\x in C:\\d skipped"), std::string::npos)
        << log.text();
}

// Covers the ways in which nothing is read: the source locations are chosen, the element has
// another name, or the text is malformed. Both "yes" and "true" must switch the attribute on.
TEST(RestoreLocations, SourceLocationOrOtherElementsReadNothing)
{
    struct Case {
        const char* xml;
        bool useSource;
    } cases[] = {
        {"<restore-locations usesourcelocation=\"yes\"><volume source=\"C:\" target=\"D:\"/></restore-locations>",
         true},
        {"<restore-locations usesourcelocation=\"true\"/>", true},
        {"<restore-location><volume source=\"C:\" target=\"D:\"/></restore-location>", false},
        {"<restore", false},
    };
    for (const Case& c : cases) {
        RestoreLocations locations = readLocations(c.xml);
        EXPECT_EQ(locations.getCount(), 0u) << c.xml;
        EXPECT_EQ(locations.getUseSourceLocation(), c.useSource) << c.xml;
        // The first row does contain a volume, so a false flag here proves that the children were
        // not visited at all.
        EXPECT_FALSE(locations.getHasVolumes()) << c.xml;
    }
    EXPECT_EQ(RestoreLocations(nullptr).getCount(), 0u);
}

// Adding the same source again keeps "E:\out\f.txt", and the empty source is ignored, which leaves
// a count of 1.
TEST(RestoreLocations, TargetsIgnoreCaseAndEditsKeepFirst)
{
    RestoreLocations locations;
    locations.addLocation("C:\\data\\f.txt", "E:\\out\\f.txt");
    locations.addLocation("C:\\data\\f.txt", "E:\\other");
    locations.addLocation("", "E:\\none");
    EXPECT_EQ(locations.getTarget("c:\\DATA\\F.TXT"), "E:\\out\\f.txt");
    // A parent folder of a stored source is no match: the whole path is compared, not a prefix.
    EXPECT_EQ(locations.getTarget("c:\\data"), "");
    EXPECT_EQ(locations.getCount(), 1u);
    locations.removeLocation("C:\\data\\f.txt");
    EXPECT_EQ(locations.getCount(), 0u);

    RestoreLocations fromSource = readLocations("<restore-locations usesourcelocation=\"yes\"/>");
    // Setting the map alone does not clear the source-location choice; that takes the call after
    // it.
    fromSource.setLocations({{"C:", "D:\\"}});
    fromSource.setExplicitLocations();
    EXPECT_FALSE(fromSource.getUseSourceLocation());
    EXPECT_TRUE(fromSource.getHasVolumes());
    // The lower-case "c:" still finds the entry stored under "C:".
    EXPECT_EQ(fromSource.getTarget("c:"), "D:\\");
}
