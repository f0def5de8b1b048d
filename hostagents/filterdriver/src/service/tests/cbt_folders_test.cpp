/*
 * Checks how the service reads folders and file facts from the file system of a test root. Each
 * test builds real directories and files under that root, asks the service for them by Windows
 * path, and compares the answer with what was put there. The listing tests sort what they get
 * before comparing, because directory order is not fixed. Failure is tested next to success: a
 * missing folder, an unknown drive and a missing file.
 */
#include "hostagents/filterdriver/src/service/cbt_folders.h"

#include "hostagents/filterdriver/src/service/tests/ebr_test_root.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/wide_text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sys/stat.h>

namespace fs = std::filesystem;

namespace {

using ebr_testing::EbrTestRoot;

class CbtFoldersTest : public EbrTestRoot {};

TEST_F(CbtFoldersTest, VolumeFoldersAreTheEntriesNamedByAGuidOtherThanZero)
{
    const fs::path cbt = install() / "cbt";
    fs::create_directories(cbt / "0c0c0c0c-0000-0000-0000-00000000000c");
    fs::create_directories(cbt / "00000000-0000-0000-0000-000000000000");
    fs::create_directories(cbt / "not-a-guid");
    // The braced form does not count as a GUID name, so this folder must stay out of the result
    // just like the zero GUID.
    fs::create_directories(cbt / "{0e0e0e0e-0000-0000-0000-00000000000e}");
    writeFile(cbt / "A1A1A1A1-0000-0000-0000-0000000000A1", "a file counts too");

    std::vector<GUID> volumes;
    // A leftover entry shows that the call replaces the vector's contents: an appended result
    // would hold three names, not two.
    volumes.push_back(GUID{});
    ebr::ListCbtVolumes(ebr::GetCbtRoot(), volumes);
    std::vector<std::wstring> names;
    for (const GUID& guid : volumes)
        names.push_back(ebr::GuidToString(guid));
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::wstring>{L"0c0c0c0c-0000-0000-0000-00000000000c",
                                                L"a1a1a1a1-0000-0000-0000-0000000000a1"}));

    // The two volumes found above are still in the vector, so an empty result proves that a
    // missing folder clears it too.
    ebr::ListCbtVolumes(ebr::GetCbtRoot() + L"\\missing", volumes);
    EXPECT_TRUE(volumes.empty());
}

TEST_F(CbtFoldersTest, NextDirectoryEntryListsOnceAndClosesAtTheEnd)
{
    writeFile(install() / "cbt" / "a", "");
    writeFile(install() / "cbt" / "b", "");
    // The folder must list the same with and without a trailing backslash.
    for (const std::wstring& folder : {ebr::GetCbtRoot(), ebr::GetCbtRoot() + L"\\"}) {
        // A null handle starts a new search; the loop hands the same variable back until the call
        // returns false and leaves it invalid.
        platform::HANDLE search = nullptr;
        platform::FindData entry;
        std::vector<std::wstring> names;
        while (ebr::NextDirectoryEntry(folder, search, entry))
            names.push_back(entry.name);
        std::sort(names.begin(), names.end());
        EXPECT_EQ(names, (std::vector<std::wstring>{L"a", L"b"}));
        EXPECT_EQ(search, platform::INVALID_HANDLE_VALUE);
    }
}

TEST_F(CbtFoldersTest, VolumeGuidsComeFromTheVolumeHoldingThePath)
{
    fs::create_directories(root_.path() / "drives" / "E" / "data");
    // The third path starts with C: yet belongs to another volume mounted in a folder, so the
    // drive letter alone cannot decide the answer.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"C:\\Program Files\\Talvoro\\config", L"0c0c0c0c-0000-0000-0000-00000000000c"},
        {L"E:\\data", L"0e0e0e0e-0000-0000-0000-00000000000e"},
        {L"C:\\mnt\\vol1", L"a1a1a1a1-0000-0000-0000-0000000000a1"},
    };
    for (const auto& [path, guid] : cases) {
        GUID volume{};
        EXPECT_EQ(ebr::GetVolumeGuidForPath(path, volume), 0u) << platform::toUtf8(path);
        EXPECT_EQ(ebr::GuidToString(volume), guid);
    }
    GUID volume{};
    ::testing::internal::CaptureStdout();
    EXPECT_NE(ebr::GetVolumeGuidForPath(L"Q:\\nowhere", volume), 0u);
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find(" failed: "), std::string::npos) << out;
    EXPECT_NE(out.find("]\n"), std::string::npos) << out;
}

TEST_F(CbtFoldersTest, FileIdAndSizeAreTheInodeAndLength)
{
    writeFile(install() / "tracked.vhdx", std::string(5000, 'v'));
    struct stat st {};
    ASSERT_EQ(::stat((install() / "tracked.vhdx").c_str(), &st), 0);
    uint64_t fileId = 0, size = 0;
    EXPECT_EQ(ebr::GetFileIdAndSize(L"C:\\Program Files\\Talvoro\\tracked.vhdx", &fileId, &size), 0u);
    EXPECT_EQ(fileId, st.st_ino);
    EXPECT_EQ(size, 5000u);
    // Either output pointer may be null when the caller does not want that value.
    EXPECT_EQ(ebr::GetFileIdAndSize(L"C:\\Program Files\\Talvoro\\tracked.vhdx", nullptr, nullptr), 0u);
    // 2 is ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(ebr::GetFileIdAndSize(L"C:\\Program Files\\Talvoro\\gone", &fileId, nullptr), 2u);
}

} // namespace
