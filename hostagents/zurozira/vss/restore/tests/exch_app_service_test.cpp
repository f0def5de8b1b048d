// The Exchange service over a platform root seeded as an Exchange host is: the Information Store's registry key, the
// agent's install directory, and recording stand-ins of powershell.exe and cscript.exe in the system folder.
#include "hostagents/zurozira/vss/restore/exch_app_service.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/registry.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/jobs/backup/records/backup_item.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/vss_application.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

namespace {

// Doubles as the default type of database(), so an application made without a type is one the
// service takes as Exchange's.
constexpr const char* kExchAppServiceWriter = VssWriterNames::kExchangeWriter;
// SetUp creates this key and fills its ImagePath value; the test of the unreadable path deletes
// that value again.
constexpr const wchar_t* kStoreKey = L"SYSTEM\\CurrentControlSet\\services\\MSExchangeIS";

// Builds an application whose three identities differ: for DB01 the name is "DB01", the display
// name "DB01 display" and the path "Microsoft Exchange Server\DB01". Tests that look an
// application up depend on these exact forms.
std::shared_ptr<Application> database(const std::string& name, const std::string& type = kExchAppServiceWriter)
{
    return std::make_shared<VssApplication>(name, name + " display", type, "Exchange", "Microsoft Exchange Server\\"
                                            + name, "");
}

// Each call adds a logical component of its own holding one physical component with one file set.
// Two calls therefore make the service walk two components, not two file sets of one.
void addFileSet(const std::shared_ptr<Application>& application, const std::string& path, const char* spec)
{
    auto logical = std::make_shared<LogicalComponent>();
    auto physical = std::make_shared<PhysicalComponent>();
    physical->setFilesetDesc(std::make_shared<FilesetDesc>(path, spec, false, false));
    logical->addPhysicalComponent(physical);
    application->addLogicalComponent(logical);
}

// Members are built in order of declaration, so the temporary root is in place before the log
// capture and the service, and is torn down after both.
class ExchAppServiceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Each stand-in writes its name and argument vector, one element a line, and exits with the code the
        // test left in "<name>.exit".
        for (const char* tool : {"WindowsPowerShell/v1.0/powershell.exe", "cscript.exe"}) {
            const fs::path file = drive() / "Windows/System32" / tool;
            // The stem drops ".exe", which makes "powershell" both the heading of a record,
            // "[powershell]", and the base of its exit file, "powershell.exit".
            const std::string name = file.stem().string();
            fs::create_directories(file.parent_path());
            // The script appends, so several runs pile up in calls.txt in the order they happened.
            // When no exit file was left, cat fails quietly and the echo supplies 0, so a tool
            // succeeds unless a test asks otherwise.
            writeFile(file, "#!/bin/sh\n{ echo '[" + name + "]'; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '" +
                                (root_.path() / "calls.txt").string() + "'\nexit $(cat '" +
                                (root_.path() / (name + ".exit")).string() + "' 2>/dev/null || echo 0)\n",
                      0755);
        }
        platform::Registry& registry = platform::registry();
        ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, kStoreKey), 0u);
        // The path is stored with its quotes. The tests expect the console file as
        // C:\Exchange\Bin\Exshell.psc1, in the same folder and without them.
        ASSERT_EQ(registry.setValue(platform::RegistryRoot::LocalMachine, kStoreKey, L"ImagePath",
                                    platform::REG_EXPAND_SZ, platform::registryString(L"\"C:\\Exchange\\Bin\\store.exe\"")),
                  0u);
        // The scripted dismount is expected to find its script below this directory, as
        // C:\Agent\tal_scripts\StoreDB.VBS.
        ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, L"Software\\Talvoro Inc\\ZurOzira"), 0u);
        ASSERT_EQ(registry.setValue(platform::RegistryRoot::LocalMachine, L"Software\\Talvoro Inc\\ZurOzira",
                                    L"InstallDirectory", platform::REG_SZ, platform::registryString(L"C:\\Agent")),
                  0u);
    }

    fs::path drive() const { return root_.path() / "drives" / "C"; }
    // The ASSERT returns from this helper alone; after a failed write the calling test is marked
    // failed but runs on.
    void writeFile(const fs::path& path, const std::string& text, mode_t mode = 0644)
    {
        fs::create_directories(path.parent_path());
        ASSERT_EQ(platform::writeFileAtomically(path.string(), text, mode), 0);
    }
    // Has to run before the service call it is meant to steer, since the description decides
    // whether PowerShell or cscript is started.
    void setOs(const std::string& text) { writeFile(root_.path() / "os_version.txt", text); }
    // The code stays in force for every later run of that tool, so a test that fails the dismount
    // fails the mount after it too.
    void failTool(const std::string& name, int code) { writeFile(root_.path() / (name + ".exit"), std::to_string(code)); }
    // A missing calls.txt gives an empty list, because reading from a stream that did not open
    // ends at once. An empty result therefore means that no tool ran.
    std::vector<std::string> calls() const
    {
        std::vector<std::string> lines;
        std::ifstream in(root_.path() / "calls.txt");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // A database folder with its files, and a file beside them that no file set names.
    std::shared_ptr<Application> seededDatabase(const std::string& name)
    {
        const fs::path folder = drive() / "ExchData" / name;
        writeFile(folder / (name + ".edb"), "database");
        writeFile(folder / "E00.log", "log");
        writeFile(folder / "keep.txt", "not a file-set file");
        auto application = database(name);
        // One folder is given without a closing backslash and the next with one, so both ways of
        // joining folder and file name are covered.
        addFileSet(application, "C:\\ExchData\\" + name, "*.edb");
        addFileSet(application, "C:\\ExchData\\" + name + "\\", "E00.log");
        return application;
    }
    bool logged(const std::string& text) { return capture_.text().find(text) != std::string::npos; }

    core_testing::TempPlatformRoot root_{"exch"};
    core_testing::LogCapture capture_;
    ExchAppService service_{nullptr, nullptr};
};

TEST(ExchangeVersionTable, FirstMatchingPrefixNamesTheProduct)
{
    const std::pair<const char*, const char*> cases[] = {
        {"8.0.685.24", "Exchange Server 2007"},       {"8.01.0240.006", "Exchange Server 2007 SP1"},
        {"8.03.0083.006", "Exchange Server 2007 SP3"}, {"14.00.0639.021", "Exchange Server 2010"},
        {"14.2.247.5", "Exchange Server 2010 SP2"},    {"14.02.0247.005", "Unknown"},
        {"14.03.0123.004", "Exchange Server 2010 SP3"}, {"14.3.123.4", "Exchange Server 2010 SP3"},
        {"15.0.516.32", "Exchange Server 2013"},       {"15.1.225.42", "Exchange Server 2016"},
        {"15.2.0.1", "Unknown"},                       {"8.1.1.1", "Unknown"},
        {"", "Unknown"},
    };
    for (const auto& [version, product] : cases)
        EXPECT_EQ(getExchangeProductName(version), product) << version;
}

TEST_F(ExchAppServiceTest, VersionTextComesFromTheImagePathsFileWithoutItsQuotes)
{
    writeFile(drive() / "Exchange/Bin/store.exe", "binary");
    // The platform takes a file's version from this list, keyed by the Windows path without
    // quotes. A quoted path finds its entry only once the quotes are off.
    writeFile(root_.path() / "file_versions.txt", "C:\\Exchange\\Bin\\store.exe=14.3.123.4\n");
    EXPECT_EQ(exchangeVersionText("\"C:\\Exchange\\Bin\\store.exe\""), "Exchange Server 2010 SP3 (14.3.123.4)");
    EXPECT_EQ(exchangeVersionText("C:\\Exchange\\Bin\\store.exe"), "Exchange Server 2010 SP3 (14.3.123.4)");
    // With no path there is neither a product nor a version, which leaves "Unknown" and an empty
    // pair of brackets.
    EXPECT_EQ(exchangeVersionText(""), "Unknown ()");
    EXPECT_EQ(exchangeVersionText("\"\""), "Unknown ()");
}

// The only test that asks for details: the text is read once per process and kept.
TEST_F(ExchAppServiceTest, UnreadableImagePathGivesUnknownAndIsKept)
{
    // Must come before the first request for details, since the answer to that one is kept for the
    // rest of the process.
    ASSERT_EQ(platform::registry().deleteValue(platform::RegistryRoot::LocalMachine, kStoreKey, L"ImagePath"), 0u);
    auto details = service_.getApplicationDetails(database("DB01"), "", "");
    ASSERT_TRUE(details);
    EXPECT_EQ(details->version, "Unknown ()");
    EXPECT_EQ(details->logMode, "");
    writeFile(drive() / "Exchange/Bin/store.exe", "binary");
    writeFile(root_.path() / "file_versions.txt", "C:\\Exchange\\Bin\\store.exe=15.1.225.42\n");
    // The file now has a version that would read as Exchange Server 2016, yet the kept text is
    // returned. The null application shows that the version does not depend on which application
    // is asked about.
    EXPECT_EQ(service_.getApplicationDetails(nullptr, "", "")->version, "Unknown ()");
}

TEST_F(ExchAppServiceTest, InPlaceRestoreDismountsDeletesTheFileSetsAndMountsAgain)
{
    auto db01 = seededDatabase("DB01");
    // The SQL Server application stands first to show that it is passed over without ending the
    // walk; no tool run is recorded for it.
    const AppService::ApplicationList apps = {database("sql", "SqlServerWriter"), db01};
    ASSERT_EQ(service_.prepareApplicationsForRestore(apps), 0);
    // One heading and four arguments. The whole cmdlet is a single argument with the name in
    // single quotes, and -Confirm:$false keeps PowerShell from waiting for an answer nobody would
    // give.
    EXPECT_EQ(calls(), (std::vector<std::string>{"[powershell]", "-psconsolefile", "C:\\Exchange\\Bin\\Exshell.psc1",
                                                 "-Command", "Dismount-Database -identity 'DB01' -Confirm:$false"}));
    const fs::path folder = drive() / "ExchData" / "DB01";
    EXPECT_FALSE(fs::exists(folder / "DB01.edb"));
    EXPECT_FALSE(fs::exists(folder / "E00.log"));
    EXPECT_TRUE(fs::exists(folder / "keep.txt"));

    // Without this the mount would be appended after the dismount and the comparison below would
    // see both.
    fs::remove(root_.path() / "calls.txt");
    ASSERT_EQ(service_.processApplicationsPostRestore(apps, "", "", {}), 0);
    EXPECT_EQ(calls(), (std::vector<std::string>{"[powershell]", "-psconsolefile", "C:\\Exchange\\Bin\\Exshell.psc1",
                                                 "-Command", "Mount-Database -identity 'DB01' -Confirm:$false"}));
}

TEST_F(ExchAppServiceTest, AFailedDismountDeletesNothingAndAFailedMountFailsTheStep)
{
    auto db01 = seededDatabase("DB01");
    failTool("powershell", 3);
    // The preparation hands on the tool's own code, 3, whereas the step after the restore reports
    // 1 whatever the tool returned.
    EXPECT_EQ(service_.prepareApplicationsForRestore({db01}), 3);
    EXPECT_TRUE(logged("Failed to dismount storage goups DB01, error 3"));
    // Files are deleted only after a successful dismount, so a database that is still mounted
    // keeps its data.
    EXPECT_TRUE(fs::exists(drive() / "ExchData/DB01/DB01.edb"));
    EXPECT_EQ(service_.processApplicationsPostRestore({db01}, "", "", {}), 1);
    EXPECT_TRUE(logged("Failed to mount storage groups"));
}

TEST_F(ExchAppServiceTest, StorageGroupHostsRunTheScriptForEachGroupButLogs)
{
    // On this system the service runs the script once for each storage group instead of one
    // PowerShell command for the database.
    setOs("Major=5\nMinor=2\nProductType=3\nServerR2=1\n");
    auto exch = seededDatabase("EXCH01");
    for (const char* group : {"SG1", "Logs", "SG 2"})
        exch->addChildName(group);
    ASSERT_EQ(service_.prepareApplicationsForRestore({exch}), 0);
    const std::vector<std::string> recorded = calls();
    // Two runs of six lines: heading, script, action, host, server and group. "Logs" is a child as
    // well but gets no run, otherwise there would be 18.
    ASSERT_EQ(recorded.size(), 12u);
    EXPECT_EQ(recorded[0], "[cscript]");
    EXPECT_EQ(recorded[1], "C:\\Agent\\tal_scripts\\StoreDB.VBS");
    EXPECT_EQ(recorded[2], "dismount");
    EXPECT_FALSE(recorded[3].empty());  // the host's DNS name
    EXPECT_EQ(recorded[4], "EXCH01");
    EXPECT_EQ(recorded[5], "SG1");
    // The host name differs between machines, so the second run is compared with what the first
    // recorded. "SG 2" on one line shows that a name with a space arrives as one argument.
    EXPECT_EQ(std::vector<std::string>(recorded.begin() + 6, recorded.end()),
              (std::vector<std::string>{"[cscript]", "C:\\Agent\\tal_scripts\\StoreDB.VBS", "dismount", recorded[3],
                                        "EXCH01", "SG 2"}));
    EXPECT_FALSE(fs::exists(drive() / "ExchData/EXCH01/EXCH01.edb"));

    fs::remove(root_.path() / "calls.txt");
    failTool("cscript", 1);
    EXPECT_EQ(service_.processApplicationsPostRestore({exch}, "", "", {}), 1);
    EXPECT_EQ(calls().at(2), "mount");
    EXPECT_EQ(calls().size(), 6u);  // stopped at the first group
}

TEST_F(ExchAppServiceTest, ListsWithoutExchangeStartNothing)
{
    // The null entry checks that each of the three list methods passes over an empty pointer.
    const AppService::ApplicationList apps = {database("sql", "SqlServerWriter"), nullptr};
    EXPECT_EQ(service_.prepareApplicationsForRestore(apps), 0);
    EXPECT_EQ(service_.processApplicationsPostRestore(apps, "", "", {}), 0);
    EXPECT_TRUE(service_.getFileListForApplications(apps, "", false).empty());
    EXPECT_TRUE(calls().empty());
}

TEST_F(ExchAppServiceTest, NamesThatWouldChangeTheCommandAreRefused)
{
    // Real files are put where the refused applications point, so a deletion in spite of the
    // refusal would show.
    seededDatabase("DB01");
    // Each name holds a character that could end or split the quoted name in the command: a single
    // quote, a double quote, a line break.
    for (const char* name : {"DB'; Remove-Item C:\\ -Recurse; '", "DB\"01", "DB\n01"}) {
        auto application = database(name);
        addFileSet(application, "C:\\ExchData\\DB01", "*.edb");
        // Only the preparation returns the error of its own; the step after the restore answers
        // with its general 1.
        EXPECT_EQ(service_.prepareApplicationsForRestore({application}), ExchAppService::kUnsafeName);
        EXPECT_EQ(service_.processApplicationsPostRestore({application}, "", "", {}), 1);
    }
    EXPECT_TRUE(calls().empty());
    EXPECT_TRUE(fs::exists(drive() / "ExchData/DB01/DB01.edb"));

    setOs("Major=5\nMinor=2\nProductType=3\n");
    auto exch = database("EXCH01");
    // Here the application's name is plain and only the group's is not, so group names have to be
    // checked too.
    exch->addChildName("SG'1");
    EXPECT_EQ(service_.prepareApplicationsForRestore({exch}), ExchAppService::kUnsafeName);
    EXPECT_TRUE(calls().empty());
}

TEST_F(ExchAppServiceTest, DeletionStaysInsideTheFileSetsFolder)
{
    writeFile(drive() / "Outside/secret.edb", "outside");
    writeFile(drive() / "ExchData/DB01/a.edb", "database");
    fs::create_directories(drive() / "ExchData/Linked");
    // Two kinds of link to the same outside folder: this one lies inside a real folder, the next
    // one takes the place of the folder itself.
    fs::create_directory_symlink(drive() / "Outside", drive() / "ExchData/Linked/dir");
    fs::create_directory_symlink(drive() / "Outside", drive() / "ExchData/LinkFolder");
    struct Case {
        std::string path;
        bool refused;
    };
    // "C:\ExchData\DB01\..\..\Outside\*.edb" would resolve to C:\Outside\*.edb, exactly where
    // secret.edb lies. A folder that does not exist is no error, as there is nothing to delete.
    const Case cases[] = {
        {"C:\\*", true},
        {"C:\\", true},
        {"C:\\ExchData\\DB01\\..\\..\\Outside\\*.edb", true},
        {"C:\\ExchData\\..\\Outside\\*.edb", true},
        {"C:\\ExchData\\DB01\\" + std::string(260, 'x'), true},
        {"\\\\server\\share\\*", true},
        {"C:\\ExchData\\LinkFolder\\*.edb", true},  // a link in the folder's place
        {"C:\\ExchData\\Linked\\*", false},         // the link goes, never what it names
        {"C:\\ExchData\\Missing\\*.edb", false},
    };
    for (const Case& c : cases) {
        const int result = cleanDirectory(c.path);
        EXPECT_EQ(result != 0, c.refused) << c.path << " -> " << result;
    }
    EXPECT_TRUE(fs::exists(drive() / "Outside/secret.edb"));
    EXPECT_TRUE(fs::exists(drive() / "ExchData/DB01/a.edb"));
    // symlink_status looks at the link itself; a plain exists would follow it and find the outside
    // folder, which is still there.
    EXPECT_FALSE(fs::exists(fs::symlink_status(drive() / "ExchData/Linked/dir")));

    fs::create_directories(drive() / "ExchData/DB01/sub/deeper");
    writeFile(drive() / "ExchData/DB01/sub/deeper/f", "x");
    // A path without a pattern names a folder, which goes with its whole tree, while its
    // neighbours stay.
    EXPECT_EQ(cleanDirectory("C:\\ExchData\\DB01\\sub"), 0);
    EXPECT_FALSE(fs::exists(drive() / "ExchData/DB01/sub"));
    EXPECT_TRUE(fs::exists(drive() / "ExchData/DB01/a.edb"));
}

TEST_F(ExchAppServiceTest, FindApplicationIgnoresThePathAndSupportsWriterIsExact)
{
    auto db01 = database("DB01");
    auto replica = database("DB02", VssWriterNames::kExchangeReplicaWriter);
    struct Case {
        std::string name, type, path;
        std::shared_ptr<Application> found;
    };
    // Either the name or the display name may match, and the type may be the writer's name or the
    // friendly "Exchange". The first case has a path that fits nothing and is found all the same.
    const Case cases[] = {
        {"DB01 display", "Exchange", "\\somewhere\\else", db01},
        {"DB02", VssWriterNames::kExchangeReplicaWriter, "", replica},
        {"DB01", "SqlServerWriter", "", nullptr},
        {"DB03", kExchAppServiceWriter, "", nullptr},
    };
    for (const Case& c : cases) {
        BackupItem item;
        item.setName(c.name);
        item.setType(c.type);
        item.setPath(c.path);
        EXPECT_EQ(service_.findApplication({db01, replica}, item), c.found) << c.name;
    }
    EXPECT_TRUE(service_.supportsWriter("Microsoft Exchange Writer"));
    EXPECT_TRUE(service_.supportsWriter("Microsoft Exchange Replica Writer"));
    EXPECT_FALSE(service_.supportsWriter("microsoft exchange writer"));
}

TEST(ExchangeStorageGroups, LogsEntriesAreLeftOutInOrder)
{
    auto exch = database("EXCH01");
    for (const char* name : {"SG2", "Logs", "SG1", "logs"})
        exch->addChildName(name);
    // The groups keep the order in which they were added and are not sorted. Only the exact "Logs"
    // is dropped; "logs" counts as a group.
    EXPECT_EQ(getStorageGroups(*exch), (std::vector<std::string>{"SG2", "SG1", "logs"}));
}

}  // namespace
