/*
 * Checks the text form of the volume map, where tabs part the fields and a line feed ends each
 * volume, so these characters must be escaped inside a value.
 */
#include "hostagents/zurozira/syncers/volume_map_file.h"

#include "hostagents/zurozira/jobs/backup/records/nas_volume_map.h"

#include <gtest/gtest.h>

namespace {

// The backslash is escaped too; otherwise a name holding a backslash and a "t" would look the same
// as one holding a tab.
TEST(VolumeMapFileTest, BackslashTabAndLineFeedAreEscaped)
{
    struct Case {
        const char* value;
        const char* escaped;
    } const cases[] = {
        {"vol\\a", "vol\\\\a"}, {"a\tb", "a\\tb"}, {"a\nb", "a\\nb"}, {"plain", "plain"}, {"\\t", "\\\\t"}, {"", ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(escapeVolumeMapField(c.value), c.escaped) << c.value;
}

// The fields are relative path, mount point and export path, in list order.
TEST(VolumeMapFileTest, OneLineOfThreeFieldsPerVolume)
{
    NASVolumeMap first;
    first.setRelativePath("vol1");
    first.setMountPoint("C:\\mnt\\vol1");
    first.setExportPath("\\\\filer\\vol1");
    NASVolumeMap second;
    second.setRelativePath("odd\tname\nhere");
    second.setMountPoint("C:\\mnt\\odd");
    second.setExportPath("filer:/odd");
    EXPECT_EQ(formatVolumeMap({first, second}), "vol1\tC:\\\\mnt\\\\vol1\t\\\\\\\\filer\\\\vol1\n"
                                                "odd\\tname\\nhere\tC:\\\\mnt\\\\odd\tfiler:/odd\n");
}

} // namespace
