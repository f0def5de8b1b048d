/*
 * Tests the wrappers around the Windows file calls, both for how they report failures and for what
 * they do to files. The fixture maps C:\data to a folder on the host; the tests act through
 * Windows paths and handles and check the outcome mostly from the host's side, with stat, xattrs
 * and file contents. Failures come mainly from named faults, set just before the call they
 * concern. Faults, platform state, the last error and the time zone are shared by the whole
 * process, so a test that changes one in passing must put it right before its next step.
 */
#include "hostagents/velmor/win/win32.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_streams.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/volumes.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/common/tests/shell_output.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Binary mode, so that the bytes compare exactly, zeros and line ends included.
std::string readHostFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

class Win32Test : public VelmorPlatformRoot {
protected:
    void SetUp() override
    {
        // The base fixture comes first, then the platform state, since wrappers consult its flags
        // (symbolic links, empty short names).
        VelmorPlatformRoot::SetUp();
        initWindowsPlatform();
        path_ = makeFile("f.txt", "0123456789");
        file_ = open(path_);
    }
    void TearDown() override
    {
        // A test that opens a handle by other means pushes it here too and leaves the closing to
        // TearDown.
        for (HANDLE handle : opened_)
            platform::closeHandle(handle);
        VelmorPlatformRoot::TearDown();
    }

    // Sharing writes: the copy engine's own opens of the file (a hard link made through the open file) write it
    // too, which a holder denying write access refuses, as on Windows.
    HANDLE open(const std::wstring& path)
    {
        HANDLE handle = platform::createFileW(path, platform::GENERIC_READ | platform::GENERIC_WRITE,
                                              platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE,
                                              platform::OPEN_EXISTING, platform::FILE_FLAG_BACKUP_SEMANTICS);
        // The handle is recorded even when the open fails; the message then shows the last error.
        EXPECT_NE(handle, platform::INVALID_HANDLE_VALUE) << platform::getLastError();
        opened_.push_back(handle);
        return handle;
    }

    std::wstring path_;
    HANDLE file_ = nullptr;
    std::vector<HANDLE> opened_;
};

// Every wrapper's failure: the kind, the call text, the object and the message form, with the failed call's code.
TEST_F(Win32Test, EachFailureNamesItsCallAndObject)
{
    // Wrappers that get a handle name the file by the path read back from it, prefix included;
    // those that get a path name it as the caller wrote it.
    const std::wstring handleName = L"\\\\?\\C:\\data\\f.txt";
    const uint32_t denied = platform::ERROR_ACCESS_DENIED;
    // The Nt calls fail with a status, and the exception keeps that status as it is, without
    // turning it into a Win32 code.
    const uint32_t ntDenied = platform::STATUS_ACCESS_DENIED;
    struct Row {
        // Empty when no fault is needed because the call fails by itself, as
        // setShortNameCreation() does here.
        const char* fault;
        // Both the error the fault injects and the one the exception must carry.
        uint32_t code;
        std::function<void(HANDLE)> call;
        int kind;
        // May hold arguments as well: SetFileSize(100) shows the size asked for, and the stream
        // query shows its status in hex.
        std::string api;
        std::wstring object; // empty: "<api> failed: <error>"
    };
    // The order matters at the end: the last row takes the folder away from C:, so new rows go
    // above it.
    const std::vector<Row> rows = {
        {"GetVolumePathNameW", denied, [](HANDLE) { getVolumeGuidPath(L"C:\\data\\f.txt"); }, 2, "GetVolumePathName",
         L"C:\\data\\f.txt"},
        {"GetVolumeNameForVolumeMountPointW", denied, [](HANDLE) { getVolumeGuidPath(L"C:\\data\\f.txt"); }, 2,
         "GetVolumeNameForVolumeMountPoint", L"C:\\"},
        {"FileTimeToSystemTime", platform::ERROR_INVALID_PARAMETER, [](HANDLE) { formatFileTime(makeFileTime(1)); }, 1,
         "FileTimeToSystemTime", L""},
        {"GetTimeZoneInformation", denied, [](HANDLE) { formatFileTime(makeFileTime(1)); }, 1, "GetTimeZoneInformation",
         L""},
        {"SystemTimeToTzSpecificLocalTime", denied, [](HANDLE) { formatFileTime(makeFileTime(1)); }, 1,
         "SystemTimeToTzSpecificLocalTime", L""},
        {"FindFirstFileExW", denied,
         [](HANDLE) {
             FindData data;
             findFirstFile(L"C:\\data\\*", data);
         },
         2, "FindFirstFileEx", L"C:\\data\\*"},
        {"FindNextFileW", denied,
         [](HANDLE) {
             FindData data;
             // The loop has already set the fault. It is lifted while the search is opened and set
             // again for the step under test.
             platform::clearFaults();
             HANDLE search = findFirstFile(L"C:\\data\\*", data);
             platform::setFault("FindNextFileW", platform::ERROR_ACCESS_DENIED);
             // findNextFile() is expected to throw, so the search is closed by a destructor during
             // unwinding.
             struct Closer {
                 HANDLE h;
                 ~Closer() { platform::findClose(h); }
             } closer{search};
             findNextFile(L"C:\\data\\*", search, data);
         },
         2, "FindNextFile", L"C:\\data\\*"},
        {"SetFileInformationByHandle", denied, [](HANDLE f) { setBasicInformation(f, 0, 0, 0, 1); }, 2,
         "SetFileInformationByHandle", handleName},
        {"FSCTL_SET_COMPRESSION", denied, [](HANDLE f) { setCompression(f, 1); }, 2,
         "DeviceIoControl(FSCTL_SET_COMPRESSION)", handleName},
        {"NtQueryInformationFile", ntDenied, [](HANDLE f) { queryCompressionInformation(f); }, 2,
         "ZwQueryInformationFile(CompressionInformation)", handleName},
        {"FSCTL_QUERY_ALLOCATED_RANGES", denied, [](HANDLE f) { queryAllocatedRanges(f); }, 2,
         "DeviceIoControl(FSCTL_QUERY_ALLOCATED_RANGES)", handleName},
        {"FSCTL_SET_SPARSE", denied, [](HANDLE f) { setSparse(f); }, 2, "DeviceIoControl(FSCTL_SET_SPARSE)",
         handleName},
        {"FSCTL_SET_ZERO_DATA", denied,
         [](HANDLE f) {
             setZeroData(f, {0, 4});
         },
         2, "DeviceIoControl(FSCTL_SET_ZERO_DATA)", handleName},
        {"NtSetInformationFile", platform::STATUS_DISK_FULL, [](HANDLE f) { setFileSize(f, 100); }, 2,
         "SetFileSize(100)", handleName},
        {"ReadFile", denied, [](HANDLE f) { copyFileData(f, f, 4); }, 2, "ReadFileSource", handleName},
        {"WriteFile", denied, [](HANDLE f) { copyFileData(f, f, 4); }, 2, "WriteFileTarget", handleName},
        {"SetFilePointerEx", denied, [](HANDLE f) { rewindFile(f); }, 2, "SetFilePointerEx", handleName},
        {"SetFileShortNameW", denied, [](HANDLE f) { setFileShortName(f, L"ABC.TXT"); }, 2, "SetFileShortName(ABC.TXT)",
         handleName},
        {"CreateSymbolicLinkW", denied, [](HANDLE) { createSymbolicLink(L"C:\\data\\l", L"C:\\data\\f.txt", false); },
         2, "CreateSymbolicLink", L"C:\\data\\l"},
        {"CreateHardLinkW", platform::ERROR_INVALID_PARAMETER,
         [](HANDLE) { createHardLink(L"C:\\data\\h", L"C:\\data\\f.txt"); }, 2, "CreateHardLink",
         L"C:\\data\\h -> C:\\data\\f.txt"},
        // Refused by name, the link is made through the open file; that road's own failures.
        {"CreateFile", denied,
         [](HANDLE) {
             // The loop's fault hits CreateFile. This second one refuses the link by name, and it
             // has to be ERROR_ACCESS_DENIED: the ERROR_INVALID_PARAMETER of the row above is
             // thrown at once and never leads to the open file.
             platform::setFault("CreateHardLinkW", platform::ERROR_ACCESS_DENIED);
             createHardLink(L"C:\\data\\h", L"C:\\data\\f.txt");
         },
         2, "CreateHardLink/CreateFile", L"C:\\data\\h -> C:\\data\\f.txt"},
        {"NtSetInformationFile", ntDenied,
         [](HANDLE) {
             platform::setFault("CreateHardLinkW", platform::ERROR_ACCESS_DENIED);
             createHardLink(L"\\\\?\\C:\\data\\h", L"C:\\data\\f.txt");
         },
         2, "ZwSetInformationFile(FileLinkInformation)", L"\\\\?\\C:\\data\\h -> C:\\data\\f.txt"},
        {"FSCTL_GET_REPARSE_POINT", denied,
         [](HANDLE f) {
             std::vector<uint8_t> data;
             getReparsePoint(f, data);
         },
         2, "DeviceIoControl(FSCTL_GET_REPARSE_POINT)", handleName},
        {"FSCTL_SET_REPARSE_POINT", denied,
         [](HANDLE f) {
             const uint8_t data[8] = {0x18, 0, 0, 0x80, 0, 0, 0, 0};
             setReparsePoint(f, data, sizeof data);
         },
         2, "DeviceIoControl(FSCTL_SET_REPARSE_POINT)", handleName},
        {"NtQueryInformationFile", ntDenied, [](HANDLE f) { queryStreamNames(f); }, 2,
         "ZwQueryInformationFile(FileStreamInformation, c0000022, 0)", handleName},
        {"NtQueryInformationFile", ntDenied, [](HANDLE f) { queryEaSize(f); }, 2,
         "ZwQueryInformationFile(FileEaInformation)", handleName},
        {"NtQueryEaFile", ntDenied, [](HANDLE f) { queryEas(f); }, 2, "ZwQueryEaFile", handleName},
        {"NtSetEaFile", ntDenied,
         [](HANDLE f) {
             setEas(f, {{0, "user.a", {'1'}}});
         },
         2, "ZwSetEaFile", handleName},
        {"FSCTL_QUERY_PERSISTENT_VOLUME_STATE", denied, [](HANDLE) { isShortNameCreationEnabled(L"C:\\data\\f.txt"); },
         2, "QueryPersistentVolumeState", L"C:\\data\\f.txt"},
        {"", platform::ERROR_INVALID_FUNCTION, [](HANDLE) { setShortNameCreation(L"C:\\data\\f.txt", true); }, 2,
         "SetPersistentVolumeState", L"C:\\data\\f.txt"},
        {"FindFirstFileExW", denied, [](HANDLE) { correctPathCase(L"C:\\", L"data\\f.txt"); }, 2, "FindFirstFile",
         L"C:\\data"},
        {"WideCharToMultiByte", platform::ERROR_INVALID_PARAMETER, [](HANDLE) { toAnsiString(L"x"); }, 1,
         "WideCharToMultiByte", L""},
        // Last: it leaves C: without its folder.
        {"", platform::ERROR_FILE_NOT_FOUND,
         [](HANDLE) {
             // Points C: at a folder that does not exist, so opening the volume fails with no
             // fault set.
             std::ofstream(platform::platformPath("volumes.xml"))
                 << "<volumes><volume guid=\"{5a1c0c5e-0000-4000-8000-00000000000c}\" letter=\"C\" "
                    "folder=\"gone\"/></volumes>";
             isShortNameCreationEnabled(L"C:\\data");
         },
         2, "OpenVolume", L"C:\\data"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.api);
        // Some rows set faults of their own, such as the one on CreateHardLinkW, which must not
        // reach the next row.
        platform::clearFaults();
        if (*row.fault)
            platform::setFault(row.fault, row.code);
        try {
            row.call(file_);
            ADD_FAILURE() << "no exception";
        } catch (const VL_Exc& e) {
            // The two checks together pin the kind: each row must match its own type and fail the
            // cast to the other.
            EXPECT_EQ(row.kind == 1, dynamic_cast<const VL_ExcT<1>*>(&e) != nullptr);
            EXPECT_EQ(row.kind == 2, dynamic_cast<const VL_ExcT<2>*>(&e) != nullptr);
            EXPECT_EQ(e.getApiName(), row.api);
            EXPECT_EQ(e.getErrorCode(), static_cast<int32_t>(row.code));
            EXPECT_STREQ(e.getFile(), "win\\Win32");
            EXPECT_GT(e.getLine(), 0);
            std::string object = platform::toUtf8(row.object);
            EXPECT_EQ(e.getObject(), object);
            // The expected text is built from the code by the same class, so the test does not
            // depend on the wording of the system's messages.
            ApiErrorMessage expected(static_cast<int32_t>(row.code));
            std::string text = expected.getErrorText();
            EXPECT_EQ(e.getErrorText(), text);
            EXPECT_EQ(e.getMessage(),
                      object.empty() ? row.api + " failed: " + text : row.api + " failed for " + object + ": " + text);
            // A stack trace may follow the message, so only the beginning is compared.
            EXPECT_EQ(std::string(e.what()).rfind(e.getMessage(), 0), 0u) << "what() begins with the message";
        }
    }
}

// The out-parameter forms report the failure instead of throwing, and 0 on success; a different error already held
// makes the failure throw.
TEST_F(Win32Test, OutParameterFormsReportInsteadOfThrowing)
{
    FindData data;
    // 99 is a mere marker. findFirstFile() and queryAllocatedRanges() overwrite whatever is held;
    // the rule about a different error is tested further down with getReparsePoint() and
    // setFileShortName().
    uint32_t error = 99;
    HANDLE search = findFirstFile(L"C:\\data\\missing*", data, &error);
    EXPECT_EQ(search, platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(error, platform::ERROR_FILE_NOT_FOUND);
    search = findFirstFile(L"C:\\data\\f*", data, &error);
    ASSERT_NE(search, platform::INVALID_HANDLE_VALUE);
    // The error of the failed search was still held, so success has to reset it.
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(data.name, L"f.txt");
    // Called without an out-parameter, where a real failure would throw; the end of the listing
    // returns false.
    EXPECT_FALSE(findNextFile(L"C:\\data\\f*", search, data)) << "the end of a listing is no failure";
    platform::findClose(search);

    platform::setFault("FSCTL_QUERY_ALLOCATED_RANGES", platform::ERROR_ACCESS_DENIED);
    error = 99;
    // An empty list alone does not tell a failure from a file without allocated ranges; the caller
    // has to look at the error.
    EXPECT_TRUE(queryAllocatedRanges(file_, &error).empty());
    EXPECT_EQ(error, platform::ERROR_ACCESS_DENIED);
    platform::clearFaults();
    EXPECT_EQ(queryAllocatedRanges(file_, &error).size(), 1u);
    EXPECT_EQ(error, 0u);

    std::vector<uint8_t> reparse;
    error = 0;
    // Three steps with one variable: holding 0, the error is reported; holding the same error, it
    // is reported again; holding another one, the call throws.
    EXPECT_FALSE(getReparsePoint(file_, reparse, &error));
    EXPECT_EQ(error, platform::ERROR_NOT_A_REPARSE_POINT);
    EXPECT_FALSE(getReparsePoint(file_, reparse, &error)) << "the same error again";
    error = platform::ERROR_ACCESS_DENIED;
    EXPECT_THROW(getReparsePoint(file_, reparse, &error), VL_ExcT<2>);

    error = 0;
    // Too long for the 8.3 form, so the call refuses it without any fault being set.
    setFileShortName(file_, L"NOT A SHORT NAME.TEXT", &error);
    EXPECT_EQ(error, platform::ERROR_INVALID_PARAMETER);
    error = platform::ERROR_ACCESS_DENIED;
    EXPECT_THROW(setFileShortName(file_, L"BAD NAME.TEXT", &error), VL_ExcT<2>);
    // The variable still holds ERROR_ACCESS_DENIED. That makes only a failure throw; a success
    // resets it to 0.
    setFileShortName(file_, L"F.TXT", &error);
    EXPECT_EQ(error, 0u);
}

TEST_F(Win32Test, EmptyShortNameIsAppliedOnlyFromSevenOn)
{
    setFileShortName(file_, L"F.TXT");
    char value[16] = {};
    // The short name is kept in an xattr of the host file; 5 is the length of "F.TXT".
    ASSERT_EQ(::getxattr(hostFile("f.txt").c_str(), "user.zurozira.short_name", value, sizeof value), 5);
    // Overrides the flag after set-up, which spares the test a second run with an older version
    // file.
    platformStateForTesting().emptyShortNameAllowed = false;
    uint32_t error = 7;
    setFileShortName(file_, L"", &error);
    // Skipping the empty name counts as success: the marker 7 becomes 0 although the stored name
    // stays.
    EXPECT_EQ(error, 0u);
    EXPECT_EQ(::getxattr(hostFile("f.txt").c_str(), "user.zurozira.short_name", value, sizeof value), 5)
        << "an empty name is not applied before 6.1";
    platformStateForTesting().emptyShortNameAllowed = true;
    setFileShortName(file_, L"");
    // A negative result means the xattr is gone, so the empty name has removed the short name.
    EXPECT_LT(::getxattr(hostFile("f.txt").c_str(), "user.zurozira.short_name", value, sizeof value), 0);
}

TEST_F(Win32Test, StreamsAndExtendedAttributes)
{
    EXPECT_TRUE(queryStreamNames(file_).empty()) << "the unnamed data stream gives no name";
    EXPECT_TRUE(queryEas(file_).empty());
    EXPECT_EQ(queryEaSize(file_), 0u);

    std::string host = hostFile("f.txt");
    // A named stream is an xattr under this prefix, and the part after the prefix is the name the
    // query returns.
    ASSERT_EQ(::setxattr(host.c_str(), "user.zurozira.stream.Zone.Identifier", "[ZoneTransfer]", 14, 0), 0);
    ASSERT_EQ(::setxattr(host.c_str(), "user.zurozira.short_name", "F.TXT", 5, 0), 0);
    EXPECT_EQ(queryStreamNames(file_), std::vector<std::wstring>{L"Zone.Identifier"});
    EXPECT_TRUE(queryEas(file_).empty()) << "the layer's own xattrs are no extended attributes";
    // More names than the first buffer holds: it grows until all are there.
    std::vector<std::wstring> many = {L"Zone.Identifier"};
    // The twelve names come to 266 characters (ten of 22 and two of 23), which is 532 bytes in
    // UTF-16 before any record headers.
    for (int i = 0; i < 12; ++i) {
        const std::string name = "a-longer-stream-name-" + std::to_string(i);
        ASSERT_EQ(::setxattr(host.c_str(), ("user.zurozira.stream." + name).c_str(), "x", 1, 0), 0);
        many.push_back(std::wstring(name.begin(), name.end()));
    }
    std::vector<std::wstring> listed = queryStreamNames(file_);
    // Both lists are sorted because the order of the listing is not part of the contract.
    std::sort(listed.begin(), listed.end());
    std::sort(many.begin(), many.end());
    EXPECT_EQ(listed, many);
    for (int i = 0; i < 12; ++i)
        ASSERT_EQ(
            ::removexattr(host.c_str(), ("user.zurozira.stream.a-longer-stream-name-" + std::to_string(i)).c_str()), 0);

    // Values of several lengths, so that the records' alignment is exercised; one value larger than the first
    // buffer, so that it grows.
    std::vector<EaEntry> eas = {{0, "user.a", {'1'}},
                                {0, "user.bb", {'2', '2', '2'}},
                                {0, "user.long", std::vector<uint8_t>(3000, 'x')},
                                {0, "user.empty.next", {'z', 'z', 'z', 'z', 'z'}}};
    // A record has 8 bytes of header, the name with its final zero and the value, and the next one
    // starts on a multiple of 4. The first takes 8+7+1 = 16 bytes and needs no padding; the second
    // takes 8+8+3 = 19 and needs one byte.
    setEas(file_, eas);
    std::vector<EaEntry> back = queryEas(file_);
    // The file still has its stream and short name xattrs, so equal sizes also show that these are
    // left out.
    ASSERT_EQ(back.size(), eas.size());
    for (const auto& ea : eas) {
        // Looked up by name, since the order of the entries may differ from the order they were
        // set in.
        auto found = std::find_if(back.begin(), back.end(), [&](const EaEntry& b) { return b.name == ea.name; });
        ASSERT_NE(found, back.end()) << ea.name;
        EXPECT_EQ(found->value, ea.value) << ea.name;
    }
    EXPECT_GT(queryEaSize(file_), 3000u);
    // Reads the attributes with the host's own tool: they are ordinary xattrs under their own
    // names, not in a private encoding.
    std::string shown = common_testing::shellOutput("getfattr -d --absolute-names '" + host + "' 2>&1");
    EXPECT_NE(shown.find("user.a=\"1\""), std::string::npos) << shown;
    EXPECT_NE(shown.find("user.bb=\"222\""), std::string::npos) << shown;

    // The ACLs' and the layer's own spaces cannot be written through extended attributes.
    EXPECT_THROW(setEas(file_, {{0, "system.posix_acl_access", {'1'}}}), VL_ExcT<2>);
    EXPECT_THROW(setEas(file_, {{0, "user.zurozira.stream.x", {'1'}}}), VL_ExcT<2>);
    // An empty list is accepted and does not throw.
    setEas(file_, {});
}

TEST_F(Win32Test, ValueTooLargeForOneXattrFailsWithTheSystemsError)
{
    // ext4 keeps an xattr within one block: a larger value is refused by the file system (ENOSPC), never cut short.
    std::vector<EaEntry> huge = {{0, "user.huge", std::vector<uint8_t>(65000, 'h')}};
    // No fault is set; the refusal comes from the file system below the test folder, so one that
    // takes a value of 65000 bytes would make this test fail.
    try {
        setEas(file_, huge);
        ADD_FAILURE() << "no exception";
    } catch (const VL_ExcT<2>& e) {
        EXPECT_EQ(e.getApiName(), "ZwSetEaFile");
        // The errno comes back as an NT status, because the wrapper reports what the Nt call
        // returned.
        EXPECT_EQ(static_cast<uint32_t>(e.getErrorCode()), platform::ntStatusFromErrno(ENOSPC));
    }
    EXPECT_TRUE(queryEas(file_).empty()) << "nothing of it was kept";
}

TEST_F(Win32Test, CopyFileDataMovesHalfMebibytePieces)
{
    // 1300 KiB is two pieces of 512 KiB and a rest of 276 KiB, so whole pieces and a short last
    // one both occur.
    std::string content(1300 * 1024, '\0');
    // i * 7 alone repeats every 256 bytes and would make all pieces look alike. The second term
    // shifts each 4 KiB block by one, so neighbouring pieces differ by 512 / 4 = 128 in every byte
    // and a swap of the two shows.
    for (size_t i = 0; i < content.size(); ++i)
        content[i] = static_cast<char>(i * 7 + i / 4096);
    HANDLE source = open(makeFile("big", content));
    HANDLE target = open(makeFile("copy", ""));

    // A length of 0 copies nothing, even though the source has data.
    EXPECT_EQ(copyFileData(source, target, 0), 0u);
    EXPECT_EQ(fs::file_size(hostFile("copy")), 0u);

    // The second write fails: exactly one piece of 512 KiB has gone over.
    platform::setFault("WriteFile", platform::ERROR_DISK_FULL, 2);
    try {
        copyFileData(source, target, content.size());
        ADD_FAILURE() << "no exception";
    } catch (const VL_Exc& e) {
        // The code says that the disk is full and the call's name says that it was a write; a
        // handler can ask for both through the base class.
        EXPECT_TRUE(e.isDiskFull());
        EXPECT_TRUE(e.isWriteError());
    }
    EXPECT_EQ(fs::file_size(hostFile("copy")), 512u * 1024);
    platform::clearFaults();

    // The failed copy has moved both file positions, so each file must be rewound before the copy
    // starts over.
    rewindFile(source);
    rewindFile(target);
    // Asks for 5000 bytes more than there are. The end of the source is no error, and the return
    // value is the number of bytes really copied.
    EXPECT_EQ(copyFileData(source, target, content.size() + 5000), content.size()) << "a short source";
    EXPECT_EQ(readHostFile(hostFile("copy")), content);
}

TEST_F(Win32Test, HardLinkOverAnExistingNameRelinks)
{
    makeFile("other", "old");
    // The new name comes first and the existing file second. "other" already exists with its own
    // content and is replaced.
    createHardLink(L"C:\\data\\other", path_);
    struct stat a {
    }, b{};
    ASSERT_EQ(::stat(hostFile("f.txt").c_str(), &a), 0);
    ASSERT_EQ(::stat(hostFile("other").c_str(), &b), 0);
    // Same inode and two links: it is one file under two names and not a copy.
    EXPECT_EQ(a.st_ino, b.st_ino);
    EXPECT_EQ(a.st_nlink, 2u);
    EXPECT_EQ(readHostFile(hostFile("other")), "0123456789");

    // Refused by name, the link is made through the open file, its "\\\\?\\" prefix read as "\\??\\".
    platform::setFault("CreateHardLinkW", platform::ERROR_ACCESS_DENIED);
    createHardLink(L"\\\\?\\C:\\data\\third", path_);
    platform::clearFaults();
    ASSERT_EQ(::stat(hostFile("third").c_str(), &b), 0);
    EXPECT_EQ(a.st_ino, b.st_ino);
    // The link count comes from a fresh stat; the values in a were read before the third name
    // existed and serve for the inode alone.
    EXPECT_EQ(b.st_nlink, 3u);
}

TEST_F(Win32Test, SymbolicLinksAndReparseData)
{
    EXPECT_TRUE(createSymbolicLink(L"C:\\data\\abs", L"C:\\data\\f.txt", false));
    EXPECT_TRUE(createSymbolicLink(L"C:\\data\\rel", L"f.txt", false));
    // A relative target is stored as given, so it resolves from the link's own folder.
    EXPECT_EQ(fs::read_symlink(hostFile("rel")).string(), "f.txt");
    // Reading through the link works on the host as well, so the absolute Windows target must have
    // been translated to a host path.
    EXPECT_EQ(readHostFile(hostFile("abs")), "0123456789");
    for (const wchar_t* name : {L"C:\\data\\abs", L"C:\\data\\rel"}) {
        // Opens the link itself; an ordinary open would follow it to f.txt, which has no reparse
        // data.
        HANDLE link = platform::openReparsePoint(name);
        ASSERT_NE(link, platform::INVALID_HANDLE_VALUE);
        opened_.push_back(link);
        std::vector<uint8_t> data;
        ASSERT_TRUE(getReparsePoint(link, data));
        // Fatal on purpose: the next line reads the first four bytes, the tag, straight from the
        // buffer.
        ASSERT_GE(data.size(), 20u);
        EXPECT_EQ(platform::loadLe(data.data(), 4), platform::IO_REPARSE_TAG_SYMLINK);
    }

    // Stands for a system without the call. The wrapper then throws by itself, with a call text
    // that says so in place of the usual name.
    platformStateForTesting().symbolicLinksAvailable = false;
    try {
        createSymbolicLink(L"C:\\data\\none", L"f.txt", false);
        ADD_FAILURE() << "no exception";
    } catch (const VL_ExcT<2>& e) {
        EXPECT_EQ(e.getErrorCode(), 50);
        EXPECT_EQ(e.getApiName(), "CreateSymbolicLink is unavailable");
        EXPECT_EQ(e.getObject(), "C:\\data\\none");
    }

    // Reparse data of other kinds is kept and read back as it was set.
    const std::vector<uint8_t> other = {0x18, 0, 0, 0x80, 4, 0, 0, 0, 'a', 'b', 'c', 'd'};
    // Set on an ordinary file and read back with its header, so the whole buffer has to match, not
    // just the data after it.
    setReparsePoint(file_, other.data(), static_cast<uint32_t>(other.size()));
    std::vector<uint8_t> back;
    ASSERT_TRUE(getReparsePoint(file_, back));
    EXPECT_EQ(back, other);
}

TEST_F(Win32Test, SparseRangesAndZeroData)
{
    std::string content(3 * 1024 * 1024, 'd');
    HANDLE file = open(makeFile("sparse", content));
    // The file is made sparse first, since Windows gives up the space of a zeroed range in sparse
    // files.
    setSparse(file);
    // Offset 1 MiB and length 1 MiB punch out the middle third. Allocated are then 0 to 1 MiB and
    // 2 to 3 MiB, the two ranges checked below.
    setZeroData(file, {1024 * 1024, 1024 * 1024});
    std::vector<AllocatedRange> ranges = queryAllocatedRanges(file);
    ASSERT_EQ(ranges.size(), 2u);
    EXPECT_EQ(ranges[0].offset, 0u);
    EXPECT_EQ(ranges[0].length, 1024u * 1024);
    EXPECT_EQ(ranges[1].offset, 2u * 1024 * 1024);
    std::string after = readHostFile(hostFile("sparse"));
    // Zeroing frees space but leaves the length alone, and the hole reads back as zeros.
    EXPECT_EQ(after.size(), content.size());
    EXPECT_EQ(after.substr(1024 * 1024, 1024 * 1024), std::string(1024 * 1024, '\0'));
    EXPECT_NE(platform::getFileAttributesW(L"C:\\data\\sparse") & platform::FILE_ATTRIBUTE_SPARSE_FILE, 0u);
    setFileSize(file, 10);
    EXPECT_EQ(fs::file_size(hostFile("sparse")), 10u);
    EXPECT_GT(queryCompressionInformation(file), 0u);
}

TEST_F(Win32Test, BasicInformationSetsTimesAndAttributes)
{
    // Counted in units of 100 ns since 1601, as in a FILETIME.
    const uint64_t written = 132000000000000000ull; // 2019
    setBasicInformation(file_, platform::FILE_ATTRIBUTE_READONLY | platform::FILE_ATTRIBUTE_HIDDEN, 0, 0, written);
    struct stat st {};
    ASSERT_EQ(::stat(hostFile("f.txt").c_str(), &st), 0);
    // The host side shows the read-only attribute as a missing write permission for the owner.
    EXPECT_EQ(st.st_mode & S_IWUSR, 0u);
    // Takes off the offset between 1601 and 1970 and goes from 100 ns units to seconds:
    // 15555264000000000 / 10000000 = 1555526400.
    EXPECT_EQ(static_cast<uint64_t>(st.st_mtim.tv_sec), (written - 116444736000000000ull) / 10000000);
    uint32_t attributes = platform::getFileAttributesW(path_);
    EXPECT_NE(attributes & platform::FILE_ATTRIBUTE_READONLY, 0u);
    EXPECT_NE(attributes & platform::FILE_ATTRIBUTE_HIDDEN, 0u);
}

TEST_F(Win32Test, PathCaseAndVolumes)
{
    // Made in mixed case, so that each corrected part of a path differs from what the rows below
    // pass in.
    fs::create_directories(hostFile("Sub\\Deeper"));
    makeFile("Sub\\Deeper\\Name.TXT", "");
    struct {
        const wchar_t* path;
        // Each part is replaced by the name found on disk. From the first missing part on, the
        // rest stays as written, and a wildcard in the last part is kept.
        const wchar_t* corrected;
    } cases[] = {
        {L"data\\sub\\deeper\\name.txt", L"data\\Sub\\Deeper\\Name.TXT"},
        {L"\\data\\SUB", L"\\data\\Sub"},
        {L"data\\sub\\missing\\MORE\\x", L"data\\Sub\\missing\\MORE\\x"},
        {L"data\\sub\\*.TXT", L"data\\Sub\\*.TXT"},
    };
    for (const auto& c : cases) {
        // Prefix and path must join to a valid path, so the backslash comes from one of them: "C:"
        // goes with "\data\SUB" and "C:\" with "data\sub". The result keeps the path's own leading
        // backslash.
        std::wstring prefix = c.path[0] == L'\\' ? L"C:" : L"C:\\";
        EXPECT_EQ(correctPathCase(prefix, c.path), c.corrected) << platform::toUtf8(c.path);
    }
    try {
        // In a middle part a wildcard could stand for several folders, so it is refused; this is
        // no failed call, hence kind 0.
        correctPathCase(L"C:\\", L"data\\*\\x");
        ADD_FAILURE() << "no exception";
    } catch (const VL_ExcT<0>& e) {
        EXPECT_EQ(e.getMessage(), "Unsupported wildcard");
    }

    EXPECT_EQ(getVolumeGuidPath(L"C:\\data\\f.txt"), kVolumeGuidPath);
    EXPECT_TRUE(isShortNameCreationEnabled(L"C:\\data")) << "no persistent state reads as enabled";
}

TEST_F(Win32Test, TextHelpers)
{
    // 2020-01-02 03:04:05.678 UTC; the zone is set so that the local time is known.
    setenv("TZ", "UTC", 1);
    // The C library takes up the changed variable through this call.
    tzset();
    const uint64_t time = 132224078456780000ull;
    // Less the offset to 1970, the time is 1577934245.678 seconds, which is this moment in UTC;
    // the milliseconds must survive the conversion.
    EXPECT_EQ(formatFileTime(makeFileTime(time)), "2020-01-02 03:04:05.678");
    // A time the zone rules cannot place is printed as UTC.
    platform::setFault("SystemTimeToTzSpecificLocalTime", platform::ERROR_INVALID_PARAMETER);
    // ERROR_INVALID_PARAMETER leads to the UTC fallback, while ERROR_ACCESS_DENIED from the same
    // call throws, as the table of failures shows.
    EXPECT_EQ(formatFileTime(makeFileTime(time)), "2020-01-02 03:04:05.678");
    // The zone belongs to the whole process and would otherwise carry over into later tests.
    unsetenv("TZ");
    tzset();

    EXPECT_EQ(toAnsiString(L""), "");
    // The result is UTF-8: each accented letter becomes two bytes.
    EXPECT_EQ(toAnsiString(L"\u00e9t\u00e9"), "\xc3\xa9t\xc3\xa9");
    EXPECT_EQ(getHandlePath(file_), L"\\\\?\\C:\\data\\f.txt");
    HANDLE outside = platform::createFileW(L"C:\\data\\f.txt", platform::GENERIC_READ, 0, platform::OPEN_EXISTING, 0);
    opened_.push_back(outside);
    platform::setFault("GetFinalPathNameByHandleW", platform::ERROR_ACCESS_DENIED);
    // A number no call here would set, so that any change of the last error shows.
    platform::setLastError(1234);
    // The path is wanted for error messages, so a failed lookup gives a placeholder and does not
    // throw over the error being reported.
    EXPECT_EQ(getHandlePath(outside), L"<failed to get filename>");
    EXPECT_EQ(platform::getLastError(), 1234u) << "the caller's error is kept for its message";
}

} // namespace
