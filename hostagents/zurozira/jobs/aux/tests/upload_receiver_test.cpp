// What start-up removes of receives that ended with the agent: their partial files, at the depth asked, and nothing
// else.
#include "hostagents/zurozira/jobs/aux/upload_receiver.h"

#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(UploadReceiver, PartialFileNamesAreTheReceivesOwn)
{
    // A partial name needs something before ".receiving-" and only digits after it, up to the end:
    // "setup.exe.receiving-1a" fails on its letter, ".receiving-1" on its empty stem.
    const struct {
        const char* name;
        bool partial;
    } cases[] = {
        {"setup.exe.receiving-1", true},
        {"F.receiving-12", true},
        {"setup.exe", false},
        {"setup.exe.receiving-", false},
        {"setup.exe.receiving-1a", false},
        {".receiving-1", false},
        {"setup.receiving-1.exe", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.partial, upload::isPartialFileName(c.name)) << c.name;
}

TEST(UploadReceiver, StartUpRemovesPartialFilesDownToTheDepthAskedAndNothingElse)
{
    core_testing::TempPlatformRoot root("upload-receiver");
    const fs::path packages = root.path() / "drives/C/Agent/packages";
    const fs::path outside = root.path() / "outside";
    fs::create_directories(outside);
    // The name would match, so this file survives only if neither link below is followed.
    std::ofstream(outside / "kept.receiving-1") << "not the agent's";
    // Depth counts folders below packages: "A/V/G.receiving-30" lies at 2 and goes,
    // "A/V/deeper/H.receiving-4" lies at 3 and stays.
    const std::vector<std::string> files = {"top.receiving-1", "A/V/F", "A/V/F.receiving-2", "A/V/G.receiving-30",
                                            "A/V/deeper/H.receiving-4", "B/W/setup.exe"};
    for (const std::string& file : files) {
        fs::create_directories((packages / file).parent_path());
        std::ofstream(packages / file) << file;
    }
    // A link of a partial name goes as itself; a linked folder is not entered.
    fs::create_symlink(outside / "kept.receiving-1", packages / "A/V/link.receiving-5");
    // Through this link the outside file would lie at depth 2, within the limit, so depth alone
    // does not protect it.
    fs::create_directory_symlink(outside, packages / "A/out");

    upload::removePartialFiles("C:\\Agent\\packages", 2);

    std::vector<std::string> left;
    // The iterator does not enter linked folders by default, but is_directory() follows links;
    // without the is_symlink() test "A/out" would be missing from the list.
    for (auto it = fs::recursive_directory_iterator(packages); it != fs::recursive_directory_iterator(); ++it)
        if (!it->is_directory() || it->is_symlink())
            left.push_back(it->path().lexically_relative(packages).string());
    // Directory iteration has no specified order.
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{"A/V/F", "A/V/deeper/H.receiving-4", "A/out", "B/W/setup.exe"}), left);
    EXPECT_TRUE(fs::exists(outside / "kept.receiving-1"));
}

} // namespace
