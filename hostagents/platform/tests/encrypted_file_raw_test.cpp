/*
 * Exercises opening an encrypted file in raw form, for export and for import, and closing the
 * contexts again. Tests run on a temporary platform root named by an environment variable, where
 * C:\data is the folder drives/C/data. Open contexts are measured from outside, by counting the
 * process's descriptors before, during and after. Failures come from bad paths, flags or a null
 * output pointer, or from a fault planted under the call's name.
 */
#include "hostagents/platform/encrypted_file_raw.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// How many files the process holds open: a context that is closed leaves none behind. The layer's own kernel
// objects (the watch on the platform root, made at the first path it maps) are no file.
size_t openDescriptors()
{
    size_t count = 0;
    // The iterator's own descriptor is listed too. Every count includes it, so only differences
    // between two counts mean anything.
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it) {
        std::error_code error;
        // A link that cannot be read gives an empty path, which counts as a file.
        if (fs::read_symlink(it->path(), error).string().rfind("anon_inode:", 0) != 0)
            ++count;
    }
    return count;
}

class EncryptedFileRawTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-efs-raw-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "drives/C/data");
        std::ofstream(root_ / "drives/C/data/secret.bin") << "stored form";
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        platform::clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    fs::path root_;
};

TEST_F(EncryptedFileRawTest, ExportAndImportContextsHoldTheFileUntilClosed)
{
    const size_t before = openDescriptors();
    platform::RawEncryptionContext exportContext = nullptr;
    ASSERT_EQ(platform::openEncryptedFileRawW(L"C:\\data\\secret.bin", 0, &exportContext), 0u);
    EXPECT_NE(exportContext, nullptr);
    platform::RawEncryptionContext importContext = nullptr;
    ASSERT_EQ(platform::openEncryptedFileRawW(L"C:\\data\\copy.bin", platform::CREATE_FOR_IMPORT, &importContext), 0u);
    EXPECT_TRUE(fs::exists(root_ / "drives/C/data/copy.bin"));
    // One descriptor for each context, the import's file having been created by the open.
    EXPECT_EQ(openDescriptors(), before + 2);

    platform::closeEncryptedFileRaw(exportContext);
    platform::closeEncryptedFileRaw(importContext);
    // Closing a null context must be harmless and leave the count as it was.
    platform::closeEncryptedFileRaw(nullptr);
    EXPECT_EQ(openDescriptors(), before);
}

TEST_F(EncryptedFileRawTest, FailuresGiveTheCodeAndNoContext)
{
    struct Case {
        const wchar_t* path;
        uint32_t flags;
        const char* fault;
        uint32_t expected;
    } cases[] = {
        {L"C:\\data\\missing.bin", 0, nullptr, platform::ERROR_FILE_NOT_FOUND},
        {L"C:\\nowhere\\copy.bin", platform::CREATE_FOR_IMPORT, nullptr, platform::ERROR_PATH_NOT_FOUND},
        {L"C:\\data\\secret.bin", 2, nullptr, platform::ERROR_NOT_SUPPORTED},
        {L"C:\\data\\secret.bin", 0, "OpenEncryptedFileRaw", platform::ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        // A fault planted for one row must not reach the next.
        platform::clearFaults();
        if (c.fault)
            platform::setFault(c.fault, platform::ERROR_ACCESS_DENIED, 1);
        // Starts as a non-null value, so the null seen afterwards can only have been written by
        // the failing call.
        platform::RawEncryptionContext context = reinterpret_cast<platform::RawEncryptionContext>(1);
        EXPECT_EQ(platform::openEncryptedFileRawW(c.path, c.flags, &context), c.expected);
        EXPECT_EQ(context, nullptr);
    }
    EXPECT_EQ(platform::openEncryptedFileRawW(L"C:\\data\\secret.bin", 0, nullptr), platform::ERROR_INVALID_PARAMETER);
}

} // namespace
