/*
 * Exercises the static OracleUtil helpers for the grid keeper, credential and TNS files, the
 * option readers, time formatting and small value checks. Code under test sees Windows paths such
 * as C:\dir, while the tests prepare and inspect the same files under drives/C of a temporary
 * platform root, so that root has to exist before a helper is called. Option and time tests are
 * tables run row by row, with SCOPED_TRACE naming the row that failed. Injected faults and the TZ
 * variable reach beyond one call, so the tests that set them also clear or restore them.
 */
#include "hostagents/zurozira/oracle/oracle_util.h"

#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/oracle/tests/oracle_host.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using oracle_testing::fileText;

// A file that cannot be opened reads as an empty string, so an empty result does not prove that
// the file is there. Tests that care about the difference check fs::exists as well.
std::string readText(const fs::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The first recorded user wins: with "oracle" in the file, a call for "grid" still returns 0 and
// leaves "oracle" in place. An empty user is also a success, but creates no file. A failure to
// make the folder and a failure to write the file give the same code, 5159, so the code alone does
// not tell them apart.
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
        // Each row gets its own root, since a keeper file left by one row would count as the first
        // user in the next.
        core_testing::TempPlatformRoot root("oracle-util");
        const fs::path file = root.path() / "drives/C/tal/touch/grid.keeper";
        if (c.before) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << c.before;
        }
        // Set only once the starting file is in place, and cleared right after the call, so the
        // fault neither disturbs the preparation nor reaches the next row.
        if (c.fault)
            platform::setFault(c.fault, 5);
        EXPECT_EQ(c.code, OracleUtil::keepGridUser(c.user));
        platform::clearFaults();
        // Existence is compared before the content, because readText would give the same empty
        // string for a missing file and an empty one.
        EXPECT_EQ(c.after != nullptr, fs::exists(file));
        if (c.after) {
            EXPECT_EQ(c.after, readText(file));
        }
    }
}

// Storing a password has to replace an older file, protect the content and narrow the access
// rights, even when the folder starts out open to everyone. Names that are not plain and a linked
// folder must make the call return false with nothing written.
TEST(OracleUtilStoreCredentialFile, KeepsTheProtectedPasswordForTheAgentAlone)
{
    core_testing::TempPlatformRoot root("oracle-util");
    const fs::path folder = root.path() / "drives/C/var/tal/log";
    fs::create_directories(folder);
    // The folder starts with full rights for all users so that the 0700 checked below can only
    // come from the call itself.
    fs::permissions(folder, fs::perms::all);
    std::ofstream(folder / ".dp_RACDB") << "older";

    ASSERT_TRUE(OracleUtil::storeCredentialFile("pw 1", "RACDB", "dp"));
    // This comparison relies on encryptString giving the same text for the same input; the
    // decryption on the next line checks the round trip separately.
    EXPECT_EQ(encryptString("pw 1"), readText(folder / ".dp_RACDB"));
    EXPECT_EQ("pw 1", decryptString(readText(folder / ".dp_RACDB")));
    // The struct keyword is required here, because the function named stat hides the type of the
    // same name.
    struct stat file {};
    struct stat dir {};
    ASSERT_EQ(0, ::stat((folder / ".dp_RACDB").c_str(), &file));
    ASSERT_EQ(0, ::stat(folder.c_str(), &dir));
    // The mask 07777 drops the file type bits but keeps setuid, setgid and sticky, so a stray
    // special bit would fail the comparison too.
    EXPECT_EQ(0600u, file.st_mode & 07777);
    EXPECT_EQ(0700u, dir.st_mode & 07777);

    // A name that would leave the folder, and a folder that is a link, get nothing written.
    for (const char* name : {"..", "..\\x", "a/b", ""})
        EXPECT_FALSE(OracleUtil::storeCredentialFile("pw", name, "dp")) << name;
    // The one entry is .dp_RACDB from the successful call. A second one would mean that a refused
    // name or a leftover temporary file had reached the folder.
    EXPECT_EQ(1, std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
    fs::remove_all(folder);
    fs::create_directories(root.path() / "elsewhere");
    // The link points to a real, writable folder, so a store that followed it would succeed and
    // leave a file in "elsewhere".
    fs::create_directory_symlink(root.path() / "elsewhere", folder);
    EXPECT_FALSE(OracleUtil::storeCredentialFile("pw", "RACDB", "dp"));
    EXPECT_TRUE(fs::is_empty(root.path() / "elsewhere"));
}


// Covers writing and reading the keeper together, then a failure made by the file system itself
// instead of an injected fault.
TEST(OracleUtilKeepGridUser, MakesAMissingTalFolderAndReportsATouchFolderThatCannotBeMade)
{
    core_testing::TempPlatformRoot root("oracle-util");
    core_testing::LogCapture log;
    const fs::path drive = root.path() / "drives/C";
    fs::create_directories(drive);
    ASSERT_EQ(0, OracleUtil::keepGridUser("grid"));
    EXPECT_EQ("grid", readText(drive / "tal/touch/grid.keeper"));
    EXPECT_EQ("grid", OracleUtil::readGridKeeper());
    // The reader takes the first line without its line ending: "oracle\r\nsecond line" gives
    // "oracle", with no trailing carriage return.
    std::ofstream(drive / "tal/touch/grid.keeper", std::ios::trunc) << "oracle\r\nsecond line";
    EXPECT_EQ("oracle", OracleUtil::readGridKeeper());

    fs::remove_all(drive / "tal");
    // A regular file named tal makes it impossible to create tal/touch. The call must report that
    // with 5159 and must not remove the file to make room, which the content check below confirms.
    std::ofstream(drive / "tal") << "a file where the folder goes";
    EXPECT_EQ(5159, OracleUtil::keepGridUser("grid"));
    EXPECT_NE(std::string::npos, log.text().find("OracleUtil::keepGridUser: Failed to create /tal/touch directory for "
                                                 "creating grid keeper file"))
        << log.text();
    EXPECT_EQ("a file where the folder goes", readText(drive / "tal"));
    // With no keeper to read, the reader answers with an empty string, so callers see no separate
    // error.
    EXPECT_EQ("", OracleUtil::readGridKeeper());
}

// The result is 0 only when both user and password come out non-empty. On -1 the half that was
// found is still handed back: "username#|password#" plus the secret gives an empty user and the
// decrypted password.
TEST(OracleUtilOptionReaders, CredentialsComeDecryptedFromTheListAndAsWrittenFromTheElement)
{
    // The password contains '#' and '|', the separators of the option list. It survives because
    // the list is split while the password is still encrypted; splitting after decryption would
    // end the value at the '|'.
    const std::string secret = encryptString("s3cr#t|x");
    ASSERT_FALSE(secret.empty());
    // The same protected text gives different passwords by its source: from the list it is
    // decrypted to "s3cr#t|x", from the XML attribute it comes back still encrypted. A list
    // password that does not decrypt becomes empty, so the result is -1.
    struct Case {
        std::string options;
        int32_t result;
        std::string user;
        std::string password;
    } cases[] = {
        {"username#scott|password#" + secret, 0, "scott", "s3cr#t|x"},
        {"<app username=\"scott\" password=\"" + secret + "\"/>", 0, "scott", secret},
        {"<app username=\"scott\" password=\"plain\"/>", 0, "scott", "plain"},
        {"username#scott|password#", -1, "scott", ""},
        {"username#scott", -1, "scott", ""},
        {"username#scott|password#notprotected", -1, "scott", ""},
        {"username#|password#" + secret, -1, "", "s3cr#t|x"},
        {"<app username=\"scott\"/>", -1, "scott", ""},
        {"<app password=\"pw\"/>", -1, "", "pw"},
        {"", -1, "", ""},
        {"not a list and not xml", -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        std::string user;
        std::string password;
        EXPECT_EQ(c.result, OracleUtil::getCredentials(c.options, user, password));
        EXPECT_EQ(c.user, user);
        EXPECT_EQ(c.password, password);
    }
}

// Both readers try the option list and the XML element, and give an empty string for a missing or
// empty option. An empty userrole does not stop namedlistener from being read out of the same
// list.
TEST(OracleUtilOptionReaders, RoleAndListenerComeFromTheListElseTheElement)
{
    struct Case {
        const char* options;
        const char* role;
        const char* listener;
    } cases[] = {
        {"username#u|userrole#sysdba|namedlistener#L1", "sysdba", "L1"},
        {"<app userrole=\"sysbackup\" namedlistener=\"LISTENER_2\"/>", "sysbackup", "LISTENER_2"},
        {"userrole#|namedlistener#L1", "", "L1"},
        {"username#u", "", ""},
        {"", "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(c.role, OracleUtil::getUserRole(c.options));
        EXPECT_EQ(c.listener, OracleUtil::getNamedListener(c.options));
    }
    // getOptionValue itself reads only the list: an XML element gives -1 and leaves the output as
    // it was. The name ends at the first '#', so "userrole#x#y" has the value "x#y".
    std::string value = "untouched";
    EXPECT_EQ(-1, OracleUtil::getOptionValue("<app userrole=\"x\"/>", "userrole", value));
    EXPECT_EQ("untouched", value);
    EXPECT_EQ(0, OracleUtil::getOptionValue("a#1|userrole#x#y", "userrole", value));
    EXPECT_EQ("x#y", value);
}

// Adds nothing of its own; root_, scripts(), setConfig() and log_ used in these tests come from
// OracleHost.
class OracleUtilHostTest : public oracle_testing::OracleHost {};

// An entry matches only if one of its colon-separated fields equals this node's address. Without a
// match the servicename option is used, and without that the result is empty. Spaces around either
// value are trimmed.
TEST_F(OracleUtilHostTest, ThisNodesServiceNameIsInTheClusterEntryHoldingItsAddressAsAWholeField)
{
    // Fixing the address by configuration keeps the table independent of the network of the
    // machine that runs the test; the assertion stops early if the setting is not taken up.
    setConfig("PreferredIp=10.0.0.1");
    ASSERT_EQ("10.0.0.1", OracleUtil::getPrimaryIpAddress());
    struct Case {
        std::string options;
        std::string serviceName;
    } cases[] = {
        // 10.0.0.1 is a prefix of the first node's address, not that node.
        {"clusternodes#node1:10.0.0.12:SVC12:1521,node2:10.0.0.1:SVC1:1521|servicename#plain", "SVC1"},
        {"clusternodes#node1:10.0.0.1: svc1 :1521, node2:10.0.0.2:svc2:1521", "svc1"},
        {"clusternodes#10.0.0.1:svc", "10.0.0.1"},
        {"clusternodes#node1:10.0.0.12:SVC12:1521|servicename# plain ", "plain"},
        {"<app clusternodes=\"node2:10.0.0.1:SVC1:1521\" servicename=\"fromxml\"/>", "fromxml"},
        {"clusternodes#node1:10.0.0.12:SVC12:1521", ""},
        {"userrole#sysdba", ""},
        {"", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        EXPECT_EQ(c.serviceName, OracleUtil::getNodeServiceName(c.options));
    }
}

// Follows one file per SID through writing, keeping, removing and refusing. The steps build on
// each other: the ORCL file is removed before the checks that nothing is written for ORCL, and the
// TEST file stays until the write failure at the end.
TEST_F(OracleUtilHostTest, TheTnsAdminFileNamesAnExistingFolderOnceAndNeverLeavesTheScriptFolder)
{
    const fs::path drive = root_.path() / "drives/C";
    // The folder has to exist under the root, since the option is honoured only for a folder that
    // is there.
    fs::create_directories(drive / "oracle/network/admin");
    const std::string folder = "C:\\oracle\\network\\admin";
    const fs::path file = scripts() / "TNSADMIN_ORCL.tns";

    OracleUtil::writeTnsAdminFile("username#u|tnsadmindir#" + folder, "ORCL");
    EXPECT_EQ(folder, fileText(file));
    // An existing file is the installation's: kept as it is.
    OracleUtil::writeTnsAdminFile("tnsadmindir#C:\\elsewhere", "ORCL");
    // Different content is put in by hand, because writing the same folder again would not show
    // whether the file had been replaced.
    std::ofstream(file, std::ios::trunc) << "C:\\other";
    OracleUtil::writeTnsAdminFile("tnsadmindir#" + folder, "ORCL");
    EXPECT_EQ("C:\\other", fileText(file));
    OracleUtil::removeTnsAdminFile("ORCL");
    EXPECT_FALSE(fs::exists(file));

    // The element's attribute serves as well; a missing folder, or none given, writes nothing.
    OracleUtil::writeTnsAdminFile("<app tnsadmindir=\"" + folder + "\"/>", "TEST");
    EXPECT_EQ(folder, fileText(scripts() / "TNSADMIN_TEST.tns"));
    OracleUtil::writeTnsAdminFile("tnsadmindir#C:\\missing\\admin", "ORCL");
    OracleUtil::writeTnsAdminFile("username#u", "ORCL");
    EXPECT_FALSE(fs::exists(file));

    // A link in the file's place is never written through.
    fs::create_directories(drive / "target");
    // The link dangles, so fs::exists(file) is false although the place is taken. A check that
    // follows links would treat it as free and create target/victim through it.
    fs::create_symlink(drive / "target/victim", file);
    OracleUtil::writeTnsAdminFile("tnsadmindir#" + folder, "ORCL");
    EXPECT_FALSE(fs::exists(drive / "target/victim"));
    EXPECT_TRUE(fs::is_symlink(file));
    fs::remove(file);

    // A SID that is not one plain name is refused before any path is made of it.
    const auto before = std::distance(fs::directory_iterator(scripts()), fs::directory_iterator());
    for (const char* sid : {"..\\..\\x", "../x", "a:b", "..", ""}) {
        SCOPED_TRACE(sid);
        OracleUtil::writeTnsAdminFile("tnsadmindir#" + folder, sid);
        OracleUtil::removeTnsAdminFile(sid);
    }
    EXPECT_EQ(before, std::distance(fs::directory_iterator(scripts()), fs::directory_iterator()));
    EXPECT_NE(std::string::npos, log_.text().find("OracleUtil::writeTnsAdminFile: refusing the name '..\\..\\x'"))
        << log_.text();

    // A file that cannot be written is a warning, not silence.
    fs::remove(scripts() / "TNSADMIN_TEST.tns");
    platform::setFault("WriteFileAtomically", 5);
    OracleUtil::writeTnsAdminFile("tnsadmindir#" + folder, "TEST");
    platform::clearFaults();
    EXPECT_NE(std::string::npos, log_.text().find("OracleUtil::writeTnsAdminFile: failed to write")) << log_.text();
}

// The prefix is part of the file name: removing ORCL under "dp" leaves .cp_ORCL alone, and only
// "cp" takes it away.
TEST(OracleUtilCredentialFiles, AreRemovedOnlyByAPlainName)
{
    core_testing::TempPlatformRoot root("oracle-util");
    const fs::path folder = root.path() / "drives/C/var/tal/log";
    ASSERT_TRUE(OracleUtil::storeCredentialFile("pw", "ORCL", "cp"));
    EXPECT_EQ("pw", decryptString(readText(folder / ".cp_ORCL")));
    // Lies one level above the credential folder and must survive both names containing "..".
    std::ofstream(root.path() / "drives/C/var/tal/.cp_x") << "keep";
    OracleUtil::removeCredentialFile("..\\x", "cp");
    OracleUtil::removeCredentialFile("../x", "cp");
    EXPECT_TRUE(fs::exists(root.path() / "drives/C/var/tal/.cp_x"));
    OracleUtil::removeCredentialFile("ORCL", "dp");
    EXPECT_TRUE(fs::exists(folder / ".cp_ORCL"));
    OracleUtil::removeCredentialFile("ORCL", "cp");
    EXPECT_FALSE(fs::exists(folder / ".cp_ORCL"));
    // Removing a file that is already gone has to pass quietly; an exception here would fail the
    // test.
    OracleUtil::removeCredentialFile("ORCL", "cp");
}

// Checks the helpers that need no files. The last one returns the path of the incarnation file,
// built from drive and SID, and not what such a file holds.
TEST(OracleUtilValues, NumbersOracleNamesAndProtectedValues)
{
    // Only digits count: leading zeros are fine, but a sign, a trailing space or an empty text is
    // not a number.
    struct NumberCase {
        const char* text;
        bool number;
    } numbers[] = {{"", false}, {"0042", true}, {"42 ", false}, {"-1", false}, {"4a", false}, {"7", true}};
    for (const NumberCase& c : numbers)
        EXPECT_EQ(c.number, OracleUtil::isNumber(c.text)) << "'" << c.text << "'";
    // A name starts with a letter and may go on with letters, digits, '_', '$' and '#'. The two
    // long names mark the limit: 30 characters pass, 31 do not.
    struct NameCase {
        const char* name;
        bool oracle;
    } names[] = {{"ORCL", true},      {"db_1$#", true},  {"ORCL & x", false}, {"1DB", false},
                 {"", false},         {"a;b", false},    {"a/b", false},      {"A23456789012345678901234567890", true},
                 {"A234567890123456789012345678901", false}};
    for (const NameCase& c : names)
        EXPECT_EQ(c.oracle, OracleUtil::isOracleName(c.name)) << "'" << c.name << "'";
    const std::string secret = OracleUtil::encodeValue("pw");
    EXPECT_NE("pw", secret);
    EXPECT_EQ("pw", OracleUtil::decodeValue(secret));
    // Text that was not encoded comes back unchanged, unlike a list password in getCredentials,
    // which reads as empty when it does not decrypt.
    EXPECT_EQ("plain text", OracleUtil::decodeValue("plain text"));
    EXPECT_EQ("-42", OracleUtil::toString(-42));
    EXPECT_EQ("\\", OracleUtil::pathSeparator());
    EXPECT_EQ("ORCL_", OracleUtil::filePrefix("ORCL"));
    EXPECT_EQ("C:\\tal\\touch\\ORCL\\incar.current", OracleUtil::readCurrentIncarnation("C:", "ORCL"));
}

// Runs the file helpers on one small tree in order, each block using what earlier ones left, such
// as "ro" made by the test and "new" made by touchFile.
TEST(OracleUtilFiles, TouchEnsureReadAndDelete)
{
    core_testing::TempPlatformRoot root("oracle-util");
    const fs::path drive = root.path() / "drives/C";
    fs::create_directories(drive / "dir/sub");
    std::ofstream(drive / "dir/ro") << "content";
    fs::permissions(drive / "dir/ro", fs::perms::owner_read);

    // Touching a read-only file adds the owner's write permission and keeps the content. A missing
    // file is created empty, but a missing parent folder is not made and the call returns false.
    EXPECT_TRUE(OracleUtil::touchFile("C:\\dir\\ro"));
    EXPECT_EQ("content", readText(drive / "dir/ro"));
    EXPECT_TRUE((fs::status(drive / "dir/ro").permissions() & fs::perms::owner_write) != fs::perms::none);
    EXPECT_TRUE(OracleUtil::touchFile("C:\\dir\\new"));
    EXPECT_TRUE(fs::is_regular_file(drive / "dir/new"));
    EXPECT_EQ(0u, fs::file_size(drive / "dir/new"));
    EXPECT_FALSE(OracleUtil::touchFile("C:\\missing\\new"));
    EXPECT_FALSE(fs::exists(drive / "missing"));

    // An existing path is enough for true, even when it is a regular file like "ro", so true does
    // not guarantee a folder. A missing folder is made one level deep only: C:\nowhere\made fails
    // because its parent is absent.
    EXPECT_TRUE(OracleUtil::ensureDirectory("C:\\dir\\ro"));
    EXPECT_TRUE(OracleUtil::ensureDirectory("C:\\dir\\made"));
    EXPECT_TRUE(fs::is_directory(drive / "dir/made"));
    EXPECT_FALSE(OracleUtil::ensureDirectory("C:\\nowhere\\made"));
    EXPECT_FALSE(fs::exists(drive / "nowhere"));

    // Starts as "stale" to show that the content is replaced. A missing file also returns 0 and
    // empties it, so callers cannot tell it from an empty file by the code.
    std::string content = "stale";
    EXPECT_EQ(0, OracleUtil::readFile("C:\\dir\\ro", content));
    EXPECT_EQ("content", content);
    EXPECT_EQ(0, OracleUtil::readFile("C:\\dir\\none", content));
    EXPECT_EQ("", content);

    // fileExists and deletefile accept folders as well as files, but only an empty folder is
    // deleted. C:\dir still has entries, so it stays and the failure is logged instead of thrown.
    EXPECT_TRUE(OracleUtil::fileExists("C:\\dir\\sub"));
    OracleUtil::deletefile("C:\\dir\\sub");
    OracleUtil::deletefile("C:\\dir\\new");
    OracleUtil::deletefile("C:\\dir\\none");
    EXPECT_FALSE(fs::exists(drive / "dir/sub"));
    EXPECT_FALSE(fs::exists(drive / "dir/new"));
    core_testing::LogCapture log;
    OracleUtil::deletefile("C:\\dir");
    EXPECT_TRUE(fs::exists(drive / "dir/ro"));
    EXPECT_NE(std::string::npos, log.text().find("OracleUtil::deletefile exception while delete file C:\\dir"))
        << log.text();
}

// The zone of the host for the time tests: three hours east of UTC, with no daylight saving.
class OracleUtilTimeTest : public ::testing::Test {
protected:
    // The old value is copied into a string before setenv, which may invalidate the pointer from
    // getenv. POSIX counts offsets westward, so "ZZZ-3" means three hours east, and tzset makes
    // the C library take up the change.
    void SetUp() override
    {
        const char* tz = std::getenv("TZ");
        savedTz_ = tz ? std::optional<std::string>(tz) : std::nullopt;
        ::setenv("TZ", "ZZZ-3", 1);
        ::tzset();
    }
    // TZ belongs to the whole process, so it must be put back for the tests that run later in it.
    void TearDown() override
    {
        if (savedTz_)
            ::setenv("TZ", savedTz_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }
    // No value means that TZ was not set at all, which TearDown restores with unsetenv; an empty
    // string would be a different setting.
    std::optional<std::string> savedTz_;
    core_testing::LogCapture log_;
};

// Covers how a millisecond stamp, a zone text and the daylight flag combine into one formatted
// time, and which malformed inputs still give a result.
TEST_F(OracleUtilTimeTest, StampsShiftByTheirZoneAndBreakDownAsUtcOrLocal)
{
    const char* format = "%Y-%m-%d %H:%M:%S";
    const std::string stamp = "1700000000000"; // 2023-11-14 22:13:20 UTC
    // GMT+0530 moves 22:13:20 to 03:43:20 the next day. The shift needs exactly eight characters
    // and a sign, so GMT+053 stays at UTC, while a zone without GMT gives the host's local time,
    // 01:13:20. Daylight saving adds one hour to either. Milliseconds are cut, not rounded: 1999
    // gives second 1.
    struct Case {
        const char* name;
        std::string timestamp;
        const char* zone;
        bool dst;
        const char* expected; // date -u -d @<seconds> '+%Y-%m-%d %H:%M:%S'
    } cases[] = {
        {"east", stamp, "GMT+0530", false, "2023-11-15 03:43:20"},
        {"west, lower case", stamp, "gmt-0800", false, "2023-11-14 14:13:20"},
        {"seven characters", stamp, "GMT+053", false, "2023-11-14 22:13:20"},
        {"nine characters", stamp, "GMT+05300", false, "2023-11-14 22:13:20"},
        {"no GMT: local", stamp, "UTC+053", false, "2023-11-15 01:13:20"},
        {"neither sign", stamp, "GMT 0530", false, "2023-11-14 22:13:20"},
        {"daylight saving", stamp, "GMT+0000", true, "2023-11-14 23:13:20"},
        {"daylight saving, local", stamp, "", true, "2023-11-15 02:13:20"},
        {"west of the epoch", "0", "GMT-0800", false, "1969-12-31 16:00:00"},
        {"milliseconds cut", "1999", "GMT+0000", false, "1970-01-01 00:00:01"},
        {"trailing text", "1700000000000ms", "GMT+0000", false, "2023-11-14 22:13:20"},
        {"one character", "x", "GMT+0000", false, "1970-01-01 00:00:00"},
        {"empty", "", "GMT+0000", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.expected, OracleUtil::formatTimeString(c.timestamp, format, c.zone, "+00:00", c.dst));
    }
    // The formatted text would be 36 characters long; when it does not fit, the result is empty
    // instead of a shortened time.
    EXPECT_EQ("", OracleUtil::formatTimeString(stamp, "%Y-%m-%d %H:%M:%S and more than 31", "GMT+0000", "", false));
    EXPECT_EQ("2023-11-14", OracleUtil::formatTimeString(stamp, "%Y-%m-%d", "GMT+0000", "", false));
    EXPECT_NE(std::string::npos, log_.text().find("OracleUtil::formatTimeString timestr=1700000000000, format=%Y-%m-%d, "
                                                  "timezone=GMT+0000, dbtimezone=, isDST=NO"))
        << log_.text();
}

// Unlike formatTimeString, which gives the epoch for "x", formatTime gives nothing for text that
// is no number. "0" is accepted and shows as 03:00:00 because of the test zone.
TEST_F(OracleUtilTimeTest, FormatTimeGivesLocalTimeAndNothingForTextThatIsNoStamp)
{
    EXPECT_EQ("1970-01-01 03:00:00", OracleUtil::formatTime("0"));
    EXPECT_EQ("", OracleUtil::formatTime(""));
    // Empty text is turned away without the cast message; the texts in the loop below must log it.
    EXPECT_EQ(std::string::npos, log_.text().find("bad_lexical_cast"));
    for (const char* text : {"00", "abc", "99999999999999999999999"}) {
        SCOPED_TRACE(text);
        // The search starts at the old end of the log, so a message from an earlier text cannot
        // satisfy the check. The rows are a doubled zero, letters and a number too large for 64
        // bits.
        const size_t before = log_.text().size();
        EXPECT_EQ("", OracleUtil::formatTime(text));
        EXPECT_NE(std::string::npos,
                  log_.text().find("formatTimeString: encountered bad_lexical_cast exception where cast string to "
                                   "ACE_UINT64",
                                   before));
    }
    const int64_t now = OracleUtil::currentUtcSeconds();
    // This reads the real clock, so it only checks against a moment in November 2023 that has
    // already passed.
    EXPECT_GT(now, 1700000000);
}

} // namespace

namespace {

// Adds to the earlier credentials table that the order of the list options does not matter and
// that a backslash in the user name, as in CORP\alice, is kept.
TEST(OracleUtilGetCredentials, OptionListWithProtectedPasswordElseXmlAttributes)
{
    const std::string secret = encryptString("p w|#d");
    ASSERT_FALSE(secret.empty());
    struct Case {
        std::string options;
        int32_t code;
        std::string user;
        std::string password;
    };
    const Case cases[] = {
        // The option list's password is sent protected.
        {"username#alice|password#" + secret, 0, "alice", "p w|#d"},
        {"password#" + secret + "|username#CORP\\alice", 0, "CORP\\alice", "p w|#d"},
        // One that does not decrypt reads as none.
        {"username#alice|password#plain", -1, "alice", ""},
        {"username#alice", -1, "alice", ""},
        // XML attributes are taken as they stand.
        {"<options username=\"bob\" password=\"" + secret + "\" requestfrom=\"engine\"/>", 0, "bob", secret},
        {"<options username=\"bob\" password=\"x y\"/>", 0, "bob", "x y"},
        {"<options password=\"x\"/>", -1, "", "x"},
        {"neither", -1, "", ""},
        {"", -1, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.options);
        // Both outputs start as "stale" so that the rows with an empty expectation prove they are
        // cleared, even when the call returns -1.
        std::string user = "stale";
        std::string password = "stale";
        EXPECT_EQ(OracleUtil::getCredentials(c.options, user, password), c.code);
        EXPECT_EQ(user, c.user);
        EXPECT_EQ(password, c.password);
    }
}

} // namespace
