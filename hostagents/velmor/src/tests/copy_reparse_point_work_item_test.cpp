/*
 * Copies a directory that carries reparse data and compares the raw bytes stored in an extended
 * attribute of source and target. One test runs the item on a new and on an existing target
 * directory, the other aims it at the drive root and expects an error with the root unchanged.
 */
#include "hostagents/velmor/src/copy_reparse_point_work_item.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/velmor/src/testing/work_item_file_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/xattr.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

class CopyReparsePointWorkItemTest : public velmor_testing::WorkItemFileTest {
protected:
    // A directory carrying reparse data of a tag that is no symbolic link.
    std::vector<uint8_t> makeReparseDirectory(const std::string& name)
    {
        fs::create_directories(hostFile(name));
        std::vector<uint8_t> data = {0x17, 0x00, 0x00, 0x80, 4, 0, 0, 0, 'd', 'a', 't', 'a'};
        EXPECT_EQ(::setxattr(hostFile(name).c_str(), "user.zurozira.reparse", data.data(), data.size(), 0), 0);
        return data;
    }
    // Returns an empty vector when the attribute is missing. A value over the 64 bytes of the
    // buffer also makes getxattr fail and gives an empty result, so test data must stay below that
    // size.
    std::vector<uint8_t> reparseDataOf(const std::string& name)
    {
        std::vector<uint8_t> data(64);
        ssize_t n = ::getxattr(hostFile(name).c_str(), "user.zurozira.reparse", data.data(), data.size());
        data.resize(n < 0 ? 0 : static_cast<size_t>(n));
        return data;
    }
};

TEST_F(CopyReparsePointWorkItemTest, RecreatesTheDirectoryWithItsReparseData)
{
    std::vector<uint8_t> reparse = makeReparseDirectory("junction");
    fs::create_directories(hostFile("old\\inside"));
    // The first target does not exist yet, while the second is a directory made above, so the item
    // must both create a directory and accept one that is there.
    for (const char* target : {"copy", "old\\inside"}) {
        CopyReparsePointWorkItem(makeData("junction", target)).execute();
        EXPECT_TRUE(fs::is_directory(hostFile(target))) << target;
        EXPECT_EQ(reparseDataOf(target), reparse) << target;
    }
    EXPECT_EQ(options->statistics.copiedFiles.load(), 2u);
}

TEST_F(CopyReparsePointWorkItemTest, ADriveRootIsNeverMadeAReparsePoint)
{
    makeReparseDirectory("junction");
    auto data = makeData("junction", "copy");
    // Replaces the path that makeData built, since the fixture's names all lie below the data
    // folder.
    data->targetPath = L"C:\\";
    try {
        CopyReparsePointWorkItem(data).execute();
        ADD_FAILURE() << "the root was changed";
    } catch (const VL_Exc& e) {
        EXPECT_EQ(e.getApiName(), "MakeDirectory");
        EXPECT_EQ(e.getErrorCode(), 183);
    }
    // The parent of the data folder is the drive root, so this shows that the refused call left no
    // reparse data there.
    EXPECT_TRUE(reparseDataOf("..").empty());
}

} // namespace
