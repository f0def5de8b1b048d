#include "hostagents/velmor/src/log_ignore_errors.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/testing/fake_files.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "rux/common/utils/encoding.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>

namespace {

const char* const kList = "C:\\data\\.talvoro\\ignored_errors.gz";

std::string gzip(const std::string& text)
{
    z_stream zs{};
    EXPECT_EQ(deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&zs, text.size()), '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
    zs.avail_in = static_cast<uInt>(text.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

TEST(LastBackupErrors, ReadsThePathsOfGzipOrPlainListsAndNothingWithoutAFile)
{
    platform::FakeFiles files;
    EXPECT_TRUE(LogIgnoreErrors::LastBackupErrors(utf8ToWide(kList)).records().empty());

    // A path with an escaped tab and a doubled separator, decoded and tidied; fields split at real tabs.
    const std::string lines = "C:\\\\src\\\\a\\tb.txt\t49\tread:Access is denied.\n"
                              "C:\\\\src\\\\\\\\dir\\\\c.txt\t60\topen\n";
    for (const std::string& content : {gzip(lines), lines}) {
        files.addFile(kList, content);
        LogIgnoreErrors::LastBackupErrors list(utf8ToWide(kList));
        ASSERT_EQ(list.records().size(), 2u);
        EXPECT_EQ(list.records()[0].path, L"C:\\src\\a\tb.txt");
        EXPECT_EQ(list.records()[0].code, "49");
        EXPECT_EQ(list.records()[0].description, "read:Access is denied.");
        EXPECT_EQ(list.records()[1].path, L"C:\\src\\dir\\c.txt");
    }
}

TEST(LastBackupErrors, AListThatCannotBeReadOrIsMalformedEndsTheJob)
{
    struct Case {
        const char* what;
        std::optional<std::string> content; // none: the read fails
        int32_t exitCode;
        const char* line;
    };
    const Case cases[] = {
        {"unreadable", std::nullopt, 57, "LogIgnoreErrors::LastBackupErrors gzopen failed: "},
        {"two fields", "C:\\a\t49\n", 59, "LogIgnoreErrors::LastBackupErrors invalid line read: C:\\a\t49"},
        {"four fields", "C:\\a\t49\tx\ty\n", 59, "invalid line read"},
        {"broken gzip", std::string("\x1f\x8b\x08garbage"), 59, "cannot decompress"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        platform::FakeFiles files;
        files.addFile(kList, c.content.value_or(""));
        if (!c.content)
            platform::setFault("ReadWholeFile", platform::ERROR_ACCESS_DENIED);
        core_testing::LogCapture log;
        try {
            LogIgnoreErrors::LastBackupErrors list(utf8ToWide(kList));
            ADD_FAILURE() << "no exception";
        } catch (const ShutdownException& e) {
            EXPECT_EQ(e.exitCode(), c.exitCode);
        }
        platform::clearFaults();
        EXPECT_NE(log.text().find(c.line), std::string::npos) << log.text();
    }

    platform::FakeFiles files;
    files.addFile(kList, "C:\\a\\q\t49\tx\n");
    EXPECT_THROW(LogIgnoreErrors::LastBackupErrors(utf8ToWide(kList)), std::runtime_error)
        << "a path with an escape the writer never makes";
}

} // namespace
