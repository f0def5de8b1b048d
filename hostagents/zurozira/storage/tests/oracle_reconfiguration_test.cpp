/*
 * These cases run the Oracle repair, and the conversion clean-up that includes it, against a
 * temporary platform root instead of a real host. Registry keys and folders made by the fixture
 * play the Oracle homes and services, and small shell scripts play net and lsnrctl. Each script
 * appends its arguments to a record file of its own, so a case learns what was started by reading
 * that file, or by finding it absent. The clean-up cases reuse the same fixture and add a cmd
 * program, which has to be copied in after the root exists.
 */
#include "hostagents/zurozira/storage/oracle_reconfiguration.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/storage/testing/file_text.h"
#include "hostagents/zurozira/storage/vm_conversion.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using storage_testing::fileText;

// The blank is deliberate: the home's path has to stay whole both when its listener is run and
// when its tnsnames.ora is found.
constexpr const char* kHome = "C:\\Oracle Home\\db 1";
constexpr const char* kServices = "System\\CurrentControlSet\\services";

// Registry text is stored as two bytes a character, low byte first, with a two-byte zero at its
// end: "C:" becomes 43 00 3A 00 00 00.
std::vector<uint8_t> stringBytes(const std::string& text)
{
    std::vector<uint8_t> bytes;
    for (wchar_t c : platform::fromUtf8(text)) {
        bytes.push_back(static_cast<uint8_t>(c & 0xff));
        bytes.push_back(static_cast<uint8_t>((c >> 8) & 0xff));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
}

class OracleReconfigurationTest : public ::testing::Test {
protected:
    // The root comes first, since the tool's path and its record are both built from it. The
    // address set here is the one the cases expect in the edited files.
    void SetUp() override
    {
        root_.emplace("oracle-reconfiguration");
        session_.setLocalHost("10.1.2.3");
        // The fake net: each run appends its arguments, one a line, then "--".
        writeTool(root_->path() / "tools" / "net", runs("net"));
    }
    // Faults are cleared here as well as in the cases, so that one set by a case that stopped
    // early does not reach the next.
    void TearDown() override
    {
        platform::clearFaults();
        root_.reset();
    }

    fs::path runs(const std::string& tool) const { return root_->path() / (tool + ".runs"); }
    // The record's path is quoted inside the script because names such as "lsnrctl KEY_A.runs"
    // hold a blank. The exit code 0 lets each start count as done.
    static void writeTool(const fs::path& file, const fs::path& record)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << record.string() << "'\necho -- >> '"
                            << record.string() << "'\nexit 0\n";
        // A newly written file is not executable, so the script could not be started without this.
        fs::permissions(file, fs::perms::owner_all);
    }
    // A home under KEY_<name> with its own lsnrctl.exe, and its network\admin folder holding tnsnames.ora when
    // withAdmin.
    void addHome(const std::string& key, const std::string& home, bool withAdmin, bool withTool = true)
    {
        // The ASSERT lines leave only this helper, not the case that called it; they also require
        // it to return void.
        const std::wstring path = L"SOFTWARE\\ORACLE\\" + platform::fromUtf8(key);
        ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine, path), 0u);
        ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, path, L"ORACLE_HOME",
                                                platform::REG_SZ, stringBytes(home)),
                  0u);
        // The record is named after the key and not the home, so a case can tell whose listener
        // ran.
        if (withTool)
            writeTool(platform::hostPath(home + "\\bin\\lsnrctl.exe"), runs("lsnrctl " + key));
        if (withAdmin) {
            // The host written here differs from the session's address, so an edit of the file is
            // visible, and so is its absence.
            fs::create_directories(platform::hostPath(home + "\\network\\admin"));
            std::ofstream(tnsnames(home)) << "  (ADDRESS = (PROTOCOL = TCP)(HOST = oldhost)(PORT = 1521))\n";
        }
    }
    void addService(const std::string& name, const std::string& imagePath, uint32_t start)
    {
        const std::wstring path = platform::fromUtf8(std::string(kServices) + "\\" + name);
        ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::LocalMachine, path), 0u);
        ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, path, L"ImagePath",
                                                platform::REG_EXPAND_SZ, stringBytes(imagePath)),
                  0u);
        // The DWORD is laid out low byte first with only that byte filled, which suits start types
        // below 256. In Windows 2 means automatic and 3 means on demand.
        const std::vector<uint8_t> bytes = {static_cast<uint8_t>(start), 0, 0, 0};
        ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, path, L"Start",
                                                platform::REG_DWORD, bytes),
                  0u);
    }
    static fs::path tnsnames(const std::string& home)
    {
        return platform::hostPath(home + "\\network\\admin\\tnsnames.ora");
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }
    // Each call uses a new object, so only the session, the registry and the files carry over
    // between calls.
    int handle() { return OracleReconfiguration(&session_).handleOracle(); }

    std::optional<core_testing::TempPlatformRoot> root_;
    SessionContext session_;
    core_testing::LogCapture log_;
};

// Having no home is a success: the closing message is still logged, and the absent record shows
// that net was never called.
TEST_F(OracleReconfigurationTest, WithoutOracleNothingIsTouched)
{
    EXPECT_EQ(handle(), 0);
    EXPECT_TRUE(logged("Changed oracle configuration"));
    EXPECT_TRUE(logged("ipaddress 10.1.2.3"));
    EXPECT_FALSE(fs::exists(runs("net")));
}

// The service is registered as OracleServiceorcl but must reach net as OracleServiceORCL. With
// start type 3 net is not run, yet the file is still edited and the listener started.
TEST_F(OracleReconfigurationTest, OnlyAutomaticallyStartedServicesAreStartedThenTheHomesOwnListener)
{
    struct Case {
        uint32_t start;
        std::string netRuns;
    } cases[] = {
        {3, ""},
        {2, "start\nOracleServiceORCL\n--\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.start);
        // The tools append, so the first round's records must go before the second. The helpers
        // below write the same keys again with the new start type and put oldhost back into the
        // file.
        fs::remove(runs("net"));
        fs::remove(runs("lsnrctl KEY_A"));
        addHome("KEY_A", kHome, true);
        addService("OracleServiceorcl", std::string(kHome) + "\\bin\\ORACLE.EXE ORCL", c.start);
        // This service starts automatically from the same home, yet must not show up in the
        // record: neither of the two is enough to have it started.
        addService("OtherService", std::string(kHome) + "\\bin\\other.exe", 2);

        EXPECT_EQ(handle(), 0);
        EXPECT_EQ(fileText(runs("net")), c.netRuns);
        // A home with blanks runs its own listener program, not one its first word names.
        EXPECT_EQ(fileText(runs("lsnrctl KEY_A")), "start\n--\n");
        EXPECT_EQ(fileText(tnsnames(kHome)), "  (ADDRESS = (PROTOCOL = TCP)(HOST = 10.1.2.3)(PORT = 1521))\n");
    }
}

// Only KEY_A lacks its folder, but KEY_B's file must keep oldhost and no program may run. One
// incomplete home therefore fails the whole repair before anything is changed.
TEST_F(OracleReconfigurationTest, AHomeWithoutItsNetworkFolderStopsEverything)
{
    addHome("KEY_A", "C:\\a", false);
    addHome("KEY_B", "C:\\b", true);
    addService("OracleServiceB", "C:\\b\\bin\\oracle.exe", 2);

    EXPECT_EQ(handle(), 1);
    EXPECT_TRUE(logged("tnsDir C:\\a\\network\\admin, does not exist"));
    EXPECT_EQ(fileText(tnsnames("C:\\b")), "  (ADDRESS = (PROTOCOL = TCP)(HOST = oldhost)(PORT = 1521))\n");
    EXPECT_FALSE(fs::exists(runs("net")));
    EXPECT_FALSE(fs::exists(runs("lsnrctl KEY_A")));
    EXPECT_FALSE(fs::exists(runs("lsnrctl KEY_B")));
}

TEST_F(OracleReconfigurationTest, AnAddressOrAHomeThatCouldChangeWhatIsRunOrWrittenIsRefused)
{
    addHome("KEY_A", kHome, true);
    // This home has neither a listener nor a network folder. The later result 0 shows that it is
    // skipped before its folder is looked for, unlike the incomplete home of the case above.
    addHome("KEY_B", "C:\\x\\..\\..\\elsewhere", false, false);
    // The first would add a second HOST setting, the second would break the line in two, the third
    // is empty and the last reads like an option.
    for (const char* address : {"10.1.2.3)(HOST=evil", "host\nname", "", "-x"}) {
        SCOPED_TRACE(address);
        session_.setLocalHost(address);
        EXPECT_EQ(handle(), 1);
    }
    EXPECT_EQ(fileText(tnsnames(kHome)), "  (ADDRESS = (PROTOCOL = TCP)(HOST = oldhost)(PORT = 1521))\n");

    session_.setLocalHost("fe80::1");
    EXPECT_EQ(handle(), 0);
    EXPECT_FALSE(fs::exists(runs("lsnrctl KEY_B")));
    EXPECT_TRUE(logged("ignoring ORACLE_HOME C:\\x\\..\\..\\elsewhere"));
    // The record gathers all five calls, so a single start proves that the four refused addresses
    // did not reach the listener.
    EXPECT_EQ(fileText(runs("lsnrctl KEY_A")), "start\n--\n");
}

TEST_F(OracleReconfigurationTest, TheFileIsEditedLineByLineAndReplacedWhole)
{
    const fs::path file = platform::hostPath("C:\\ora\\tnsnames.ora");
    fs::create_directories(file.parent_path());
    // Four lines must change: the indented one, the one without blanks, the nested one and the
    // last. The commented line and the HOST outside an ADDRESS must stay. A replaced setting is
    // written as "HOST = " whatever its spacing was, and the last line gains a line end.
    const std::string before = "ORCL =\n"
                               "  (ADDRESS = (PROTOCOL = TCP)(HOST = oldhost)(PORT = 1521))\n"
                               "(ADDRESS=(PROTOCOL=TCP)(HOST=oldhost)(PORT=1521))\n"
                               "  # (ADDRESS = (PROTOCOL = TCP)(HOST = oldhost)(PORT = 1521))\n"
                               "\n"
                               "  (CONNECT_DATA = (HOST = oldhost))\n"
                               "(ADDRESS_LIST = (ADDRESS = (HOST = x)))\n"
                               "(ADDRESS = (PROTOCOL = TCP)(HOST = last)(PORT = 1))";
    std::ofstream(file) << before;
    // Owner-only access is set so that the mode check below can tell that the replaced file keeps
    // it.
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);

    // With the write made to fail, the call returns 1 and the old content must still be there in
    // full.
    platform::setFault("WriteFileAtomically", 5);
    EXPECT_EQ(OracleReconfiguration::updateOraFile("C:\\ora\\tnsnames.ora", "10.1.2.3"), 1);
    EXPECT_EQ(fileText(file), before);
    platform::clearFaults();

    EXPECT_EQ(OracleReconfiguration::updateOraFile("C:\\ora\\tnsnames.ora", "10.1.2.3"), 0);
    EXPECT_EQ(fileText(file), "ORCL =\n"
                              "  (ADDRESS = (PROTOCOL = TCP)(HOST = 10.1.2.3)(PORT = 1521))\n"
                              "(ADDRESS=(PROTOCOL=TCP)(HOST = 10.1.2.3)(PORT=1521))\n"
                              "  # (ADDRESS = (PROTOCOL = TCP)(HOST = oldhost)(PORT = 1521))\n"
                              "\n"
                              "  (CONNECT_DATA = (HOST = oldhost))\n"
                              "(ADDRESS_LIST = (ADDRESS = (HOST = 10.1.2.3)))\n"
                              "(ADDRESS = (PROTOCOL = TCP)(HOST = 10.1.2.3)(PORT = 1))\n");
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);

    // A missing file is an error and must not be created by the attempt.
    EXPECT_EQ(OracleReconfiguration::updateOraFile("C:\\ora\\missing.ora", "10.1.2.3"), 1);
    EXPECT_FALSE(fs::exists(platform::hostPath("C:\\ora\\missing.ora")));
}

// The clean-up through the project's cmd stand-in.
class ConversionCleanupTest : public OracleReconfigurationTest {
protected:
    void SetUp() override
    {
        OracleReconfigurationTest::SetUp();
        const fs::path built = fs::path(platform::moduleFileName()).parent_path() / "zur-cmd";
        ASSERT_TRUE(fs::exists(built)) << built;
        fs::copy_file(built, root_->path() / "tools" / "cmd", fs::copy_options::overwrite_existing);
    }
    int cleanUp() { return VmConversion(&session_).cleanUp(); }
};

TEST_F(ConversionCleanupTest, TheSetupTreeGoesAndOracleIsRepaired)
{
    const fs::path setup = platform::hostPath("C:\\RMsetup");
    fs::create_directories(setup / "sub" / "deeper");
    std::ofstream(setup / "sub" / "file.txt") << "x";
    const fs::path outside = root_->path() / "outside";
    fs::create_directories(outside);
    std::ofstream(outside / "kept") << "kept";
    // The link leads out of the tree. Removal has to drop the link itself and leave the target's
    // content, which the "kept" check proves.
    fs::create_directory_symlink(outside, setup / "link");
    addHome("KEY_A", kHome, true);

    EXPECT_EQ(cleanUp(), 0);

    EXPECT_FALSE(fs::exists(setup));
    EXPECT_EQ(fileText(outside / "kept"), "kept");
    EXPECT_TRUE(logged("Removed C:\\rmsetup"));
    EXPECT_TRUE(logged("Changed oracle configuration"));
    EXPECT_EQ(fileText(tnsnames(kHome)), "  (ADDRESS = (PROTOCOL = TCP)(HOST = 10.1.2.3)(PORT = 1521))\n");
}

// Both steps fail here: there is no setup folder (error 2, not found), and the home lacks its
// network folder, so the Oracle repair returns 1. The clean-up still returns 0.
TEST_F(ConversionCleanupTest, FailuresAreOnlyLogged)
{
    addHome("KEY_A", "C:\\a", false);

    EXPECT_EQ(cleanUp(), 0);

    EXPECT_TRUE(logged("Failed to remove c:\\rmsetup - error 2"));
    EXPECT_TRUE(logged("Failed to handle oracle, err - 1"));
}

TEST_F(ConversionCleanupTest, TheStandInRefusesWhatItDoesNotKnow)
{
    const fs::path setup = platform::hostPath("C:\\RMsetup");
    fs::create_directories(setup);
    const std::string cmd = (root_->path() / "tools" / "cmd").string();
    // Each row is wrong in one way: the switches are missing, the command is another, /k stands
    // for /c, or an argument is left over.
    for (const char* arguments : {"/c rmdir 'C:\\RMsetup'", "/c del /Q /S 'C:\\RMsetup'",
                                  "/k rmdir /Q /S 'C:\\RMsetup'", "/c rmdir /Q /S 'C:\\RMsetup' extra"}) {
        SCOPED_TRACE(arguments);
        // On Linux std::system gives a wait status with the exit code in its second byte, so exit
        // 1 appears as 256.
        EXPECT_EQ(std::system((cmd + " " + arguments + " 2>/dev/null").c_str()), 1 << 8);
        EXPECT_TRUE(fs::exists(setup));
    }
    // The short command name, lower-case switches and their other order are accepted as the same
    // request.
    EXPECT_EQ(std::system((cmd + " /c rd /s /q 'C:\\RMsetup'").c_str()), 0);
    EXPECT_FALSE(fs::exists(setup));
}

} // namespace
