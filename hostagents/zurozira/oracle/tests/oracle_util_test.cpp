#include "hostagents/zurozira/oracle/oracle_util.h"

#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

std::string readText(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(OracleUtilKeepGridUser, RecordsTheFirstGridUserOnlyAndReportsAFolderThatCannotBeMade)
{
    struct Case {
        const char* name;
        const char* before; // the file's content before the call; null: no file
        const char* user;
        const char* fault; // a file call that fails
        int32_t code;
        const char* after; // null: no file
    };
    const Case cases[] = {
        {"first user", nullptr, "grid", nullptr, 0, "grid"},
        {"empty user", nullptr, "", nullptr, 0, nullptr},
        {"kept", "oracle", "grid", nullptr, 0, "oracle"},
        {"no folder", nullptr, "grid", "MakeDirectories", 5159, nullptr},
        {"no file", nullptr, "grid", "WriteFileAtomically", 5159, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        core_testing::TempPlatformRoot root("oracle-util");
        const fs::path file = root.path() / "drives/C/tal/touch/grid.keeper";
        if (c.before) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << c.before;
        }
        if (c.fault)
            platform::setFault(c.fault, 5);
        EXPECT_EQ(c.code, OracleUtil::keepGridUser(c.user));
        platform::clearFaults();
        EXPECT_EQ(c.after != nullptr, fs::exists(file));
        if (c.after) {
            EXPECT_EQ(c.after, readText(file));
        }
    }
}

} // namespace
