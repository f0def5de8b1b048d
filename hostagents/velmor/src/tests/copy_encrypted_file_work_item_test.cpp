/*
 * Runs the encrypted-file item on files in the fixture's data folder and checks a full copy, a
 * metadata-only update and a failed copy. Each test first makes an encrypted source, then runs the
 * item through execute() and reads the result from the target file, the statistics and the log.
 * The item's second argument picks the path: with 0 the raw form is exported and imported, with 1
 * only the metadata is applied. Failures are injected by call name through the platform's fault
 * table.
 */
#include "hostagents/velmor/src/copy_encrypted_file_work_item.h"

#include "hostagents/platform/encrypted_file_raw.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/velmor/src/testing/work_item_file_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/xattr.h>

namespace {

class CopyEncryptedFileWorkItemTest : public velmor_testing::WorkItemFileTest {
protected:
    std::string read(const std::string& name)
    {
        std::ifstream in(hostFile(name), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // With no buffer and size 0, getxattr only returns the length of the value, so an attribute
    // with an empty value still counts as encrypted; a missing one gives -1.
    bool isEncrypted(const std::string& name)
    {
        return ::getxattr(hostFile(name).c_str(), "user.zurozira.encrypted", nullptr, 0) >= 0;
    }
    // An encrypted, read-only source larger than the pipe.
    std::string makeEncryptedSource()
    {
        std::string content;
        // Numbered lines make each part of the content different, so a lost or swapped chunk shows
        // in the comparison. The loop ends at the first size of 393339 bytes or more.
        for (int i = 0; content.size() < 3 * 131072 + 123; ++i)
            content += "line " + std::to_string(i) + "\n";
        std::wstring path = makeFile("source", content);
        EXPECT_TRUE(platform::encryptFileW(path));
        EXPECT_TRUE(platform::setFileAttributesW(path, platform::FILE_ATTRIBUTE_READONLY));
        return content;
    }
};

TEST_F(CopyEncryptedFileWorkItemTest, CopiesTheRawFormAndAppliesTheMetadata)
{
    std::string content = makeEncryptedSource();
    makeFile("target", "an older file");
    CopyEncryptedFileWorkItem(makeData("source", "target"), 0).execute();
    EXPECT_EQ(read("target"), content);
    EXPECT_TRUE(isEncrypted("target"));
    EXPECT_EQ(platform::getFileAttributesW(dataPath("target")) & platform::FILE_ATTRIBUTE_READONLY,
              platform::FILE_ATTRIBUTE_READONLY);
    EXPECT_EQ(options->statistics.copiedFiles.load(), 1u);
    EXPECT_EQ(options->statistics.metadataUpdatedFiles.load(), 1u);
    // The raw form is larger than the plain content, so the byte counters cannot be compared with
    // content.size() for equality.
    EXPECT_GT(options->statistics.examinedBytes.load(), content.size()) << "the raw form is counted, sealed";
    EXPECT_EQ(options->statistics.copiedBytes.load(), options->statistics.examinedBytes.load());
}

TEST_F(CopyEncryptedFileWorkItemTest, MetadataOnlySkipsTheRawCopy)
{
    makeEncryptedSource();
    makeFile("target", "kept");
    CopyEncryptedFileWorkItem(makeData("source", "target"), 1).execute();
    EXPECT_EQ(read("target"), "kept");
    EXPECT_EQ(options->statistics.copiedFiles.load(), 0u);
    EXPECT_EQ(options->statistics.metadataUpdatedFiles.load(), 1u);
    EXPECT_FALSE(logHas("Starting to copy encrypted file"));
    EXPECT_TRUE(logHas("Updated metadata on encrypted file C:\\data\\source"));
}

TEST_F(CopyEncryptedFileWorkItemTest, EitherSideFailingEndsTheCopyWithTheFirstError)
{
    // The import failing before it reads anything must not leave the export waiting on a full pipe.
    const struct {
        const char* call;
        uint32_t code;
    } cases[] = {{"ReadEncryptedFileRaw", 1117}, {"WriteEncryptedFileRaw", 112}};
    makeEncryptedSource();
    for (const auto& c : cases) {
        // Leaves one faulted call per case; otherwise the read fault of the first case would still
        // be active in the second.
        platform::clearFaults();
        platform::setFault(c.call, c.code);
        try {
            CopyEncryptedFileWorkItem(makeData("source", "target"), 0).execute();
            ADD_FAILURE() << c.call << " did not fail the copy";
        } catch (const VL_Exc& e) {
            EXPECT_EQ(e.getApiName(), "copyEncrypted") << c.call;
            EXPECT_EQ(e.getErrorCode(), static_cast<int32_t>(c.code)) << c.call;
            EXPECT_EQ(e.getErrorKind(), 0);
        }
    }
    // Checked after both cases: a copy that failed on either side adds nothing to the count.
    EXPECT_EQ(options->statistics.copiedFiles.load(), 0u);
}

} // namespace
