/*
 * Checks that files meant for secrets are private from the moment they exist, not made open and
 * closed off later. One test lets another user's process read along while three ways of making
 * such a file write it over and over; the other checks the rights a security descriptor gives and
 * that a failed creation leaves the folder unchanged. The fixture builds a root with a C: drive,
 * so that C:\job in the calls and the folder given by host() are the same place seen from both
 * sides.
 */
#include "hostagents/platform/private_temp_file.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/private_file_stream.h"
#include "hostagents/platform/security_descriptor.h"
#include "hostagents/platform/system_handles.h"
#include "hostagents/platform/testing/foreign_reader.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sys/stat.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

// A platform root whose C: drive anyone may pass through, as an installation's folders are, so that only the
// files' own rights keep another user out.
class BornPrivate : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-born-private-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "drives" / "C" / "job");
        // Goes from job up through C and drives to the root folder itself and stops before the
        // temporary folder around it, whose rights must not be touched. A single closed folder on
        // the way would keep the other user out and make the race pass for the wrong reason.
        for (fs::path folder = root_ / "drives" / "C" / "job"; folder != root_.parent_path();
             folder = folder.parent_path())
            fs::permissions(folder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        clearFaults();
    }
    void TearDown() override
    {
        clearFaults();
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // An empty name gives the folder itself, which the failure test uses to list it.
    fs::path host(const std::string& name) const { return root_ / "drives" / "C" / "job" / name; }
    // The token's user is both the owner and the only entry of the list, with read and write. On a
    // file this comes out as mode 0600, as the test of the descriptor checks.
    static std::vector<uint8_t> agentOnly()
    {
        SecurityDescriptorParts parts;
        parts.owner = tokenUserSid();
        parts.control = SE_DACL_PRESENT;
        Ace entry;
        entry.mask = FILE_GENERIC_READ | FILE_GENERIC_WRITE;
        entry.sid = tokenUserSid();
        parts.dacl = buildAcl({entry});
        return buildSecurityDescriptor(parts);
    }
    static bool writeHandle(HANDLE file, const std::string& text)
    {
        uint32_t written = 0;
        const bool whole = writeFile(file, text.data(), static_cast<uint32_t>(text.size()), &written);
        // The close comes first in the chain, so the handle is closed even when the write has
        // failed; a failing close also makes the result false.
        return closeHandle(file) && whole && written == text.size();
    }
    // Gives an empty text when the file cannot be opened, so comparing with the expected content
    // also shows that the file is there.
    static std::string read(const fs::path& path)
    {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    // lstat looks at the name itself, so a link would show its own mode and not that of its
    // target. A failure gives 0.
    static mode_t modeOf(const fs::path& path)
    {
        struct stat st {};
        return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
    }

    fs::path root_;
};

// Each way the layer makes a file for a secret, raced by another user who keeps opening the file (and the
// temporary name an atomic write once used) while it is made and written again and again. An earlier file of the
// name that anyone could read is held by the reader from the start: it must be replaced, never emptied and reused.
TEST_F(BornPrivate, AnotherUserNeverReadsWhatGoesIntoTheFile)
{
    // The race needs a process running as another user; where that cannot be had, the test is
    // skipped with the reason.
    const std::string why = testing::ForeignReader::unavailableReason();
    if (!why.empty())
        GTEST_SKIP() << why;
    const std::string path = "C:\\job\\secret.xml";
    struct Case {
        const char* name;
        std::function<bool(const std::string& text)> write;
    };
    const Case cases[] = {
        {"CreateFileWithSecurity",
         [&](const std::string& text) {
             HANDLE file = createFileWithSecurity(fromUtf8(path), GENERIC_WRITE, CREATE_ALWAYS, agentOnly());
             return file != INVALID_HANDLE_VALUE && writeHandle(file, text);
         }},
        {"private stream",
         [&](const std::string& text) {
             // The text may stay in the stream's buffer until fclose, so a write counts as done
             // only when the close succeeds too.
             FILE* file = createPrivateFileStream(path);
             return file != nullptr && std::fputs(text.c_str(), file) >= 0 && std::fclose(file) == 0;
         }},
        {"atomic write",
         [&](const std::string& text) { return writeFileAtomically(host("secret.xml"), text, 0600) == 0; }},
    };
    const fs::path target = host("secret.xml");
    // A name that can be worked out from the process id could be created beforehand by somebody
    // else. It is therefore laid out below as an open file, and a writer that took it over would
    // show its text to the reader.
    const fs::path oldTemporary = target.string() + ".tmp." + std::to_string(::getpid());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, since the writes of the case before have replaced the target
        // and the second file is removed at the end of the loop.
        for (const fs::path& earlier : {target, oldTemporary}) {
            std::ofstream(earlier) << "earlier text anyone may read";
            fs::permissions(earlier, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                         fs::perms::others_read);
        }
        // Started once both files exist and waited for before the first write; a reader that came
        // later could miss the earlier file and prove nothing.
        testing::ForeignReader reader({target.string(), oldTemporary.string()});
        ASSERT_TRUE(reader.ready());
        // Any gap between making the file and limiting its rights is short, so 200 rounds give the
        // reader many chances to hit it. The last text is therefore "password hash 199".
        for (int round = 0; round < 200; ++round)
            ASSERT_TRUE(c.write("password hash " + std::to_string(round))) << round << ": " << getLastError();
        const std::string seen = reader.stop();
        EXPECT_EQ(seen.find("password hash"), std::string::npos) << seen.substr(0, 200);
        // The reader did hold the earlier file, so it would have seen that file's new content.
        EXPECT_NE(seen.find("earlier text anyone may read"), std::string::npos);
        EXPECT_EQ(read(target), "password hash 199");
        // The mask 077 covers the rights of group and others, and none of them may be set.
        EXPECT_EQ(modeOf(target) & 077, 0u) << std::oct << modeOf(target);
        fs::remove(oldTemporary);
    }
}

TEST_F(BornPrivate, CreateFileWithSecurityGivesTheDescriptorAndLeavesNothingOnFailure)
{
    const std::wstring path = L"C:\\job\\made.xml";
    // Created with the stream's default mode, so the 0600 below has to come from the descriptor
    // and not from the file that was there.
    std::ofstream(host("made.xml")) << "earlier";

    HANDLE file = createFileWithSecurity(path, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS, agentOnly());
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    // Also closes the handle, which has to happen before the content is read back.
    ASSERT_TRUE(writeHandle(file, "new"));
    EXPECT_EQ(read(host("made.xml")), "new");
    EXPECT_EQ(modeOf(host("made.xml")), 0600u);

    struct Case {
        const char* name;
        uint32_t disposition;
        std::vector<uint8_t> descriptor;
        std::wstring path;
        const char* fault;
        uint32_t error;
    };
    // Holds a single entry that denies reading to the token's own user and names no owner. Such a
    // descriptor has to be refused, since making the file with other rights would hide the
    // difference from the caller.
    SecurityDescriptorParts foreign;
    foreign.control = SE_DACL_PRESENT;
    Ace denied;
    denied.type = ACCESS_DENIED_ACE_TYPE;
    denied.mask = FILE_GENERIC_READ;
    denied.sid = tokenUserSid();
    foreign.dacl = buildAcl({denied});
    // Only the first row aims at the existing made.xml, as CREATE_NEW needs a file in the way. The
    // others name other.xml, which does not exist, so anything they leave behind shows up in the
    // listing.
    const Case cases[] = {
        {"a file of the name is there", CREATE_NEW, agentOnly(), path, nullptr, ERROR_FILE_EXISTS},
        {"a disposition that opens", OPEN_ALWAYS, agentOnly(), L"C:\\job\\other.xml", nullptr,
         ERROR_INVALID_PARAMETER},
        {"a descriptor the file cannot hold", CREATE_ALWAYS, buildSecurityDescriptor(foreign),
         L"C:\\job\\other.xml", nullptr, ERROR_NOT_SUPPORTED},
        {"no such folder", CREATE_ALWAYS, agentOnly(), L"C:\\nowhere\\other.xml", nullptr, ERROR_PATH_NOT_FOUND},
        {"fault", CREATE_ALWAYS, agentOnly(), L"C:\\job\\other.xml", "CreateFileWithSecurity", ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Ends the fault of an earlier row, so each row fails for its own reason.
        clearFaults();
        if (c.fault)
            setFault(c.fault, ERROR_ACCESS_DENIED);
        EXPECT_EQ(createFileWithSecurity(c.path, GENERIC_WRITE, c.disposition, c.descriptor), INVALID_HANDLE_VALUE);
        EXPECT_EQ(getLastError(), c.error);
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(host("")))
            left.push_back(entry.path().filename().string());
        // Neither other.xml nor a temporary file under another name may remain, whichever step
        // failed.
        EXPECT_EQ(left, std::vector<std::string>{"made.xml"});
    }
    // The refused CREATE_NEW on this path must not have emptied or replaced the file.
    EXPECT_EQ(read(host("made.xml")), "new");
}

} // namespace
} // namespace platform
