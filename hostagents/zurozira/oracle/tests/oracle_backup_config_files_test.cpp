#include "hostagents/zurozira/oracle/oracle_backup_config_files.h"

#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

namespace fs = std::filesystem;

std::string wholeStream(FILE* stream)
{
    std::string text;
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        text.append(buffer, got);
    return text;
}

// A stream of the job's own in the table, as the job hands the table over.
FILE* streamHolding(const std::string& text)
{
    FILE* stream = std::tmpfile();
    std::fwrite(text.data(), 1, text.size(), stream);
    std::rewind(stream);
    return stream;
}

void closeEvery(ConfigFileTable& files)
{
    for (auto& entry : files)
        std::fclose(entry.second);
    files.clear();
}

TEST(OracleConfigFileTexts, JoinTokensSplitsAtBlanksOnly)
{
    const struct {
        const char* text;
        const char* before;
        const char* joined;
    } cases[] = {
        {"a b", "", "a,b"},
        {"  a   b  ", "", "a,b"},
        {"C:\\oradata\\ro01.dbf", "", "C:\\oradata\\ro01.dbf"},
        // Tabs and line breaks are no separators: they stay inside the words.
        {"a\tb c\nd", "", "a\tb,c\nd"},
        {"", "x", "x"},
        {"   ", "x", "x"},
        {"a b", "x", "xa,b"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string out = c.before;
        joinTokens(c.text, ",", out);
        EXPECT_EQ(out, c.joined);
    }
}

TEST(OracleConfigFileTexts, EnabledStatusIsTheWordInAnyCase)
{
    const std::pair<const char*, bool> cases[] = {
        {"ENABLED", true},   {"enabled", true},   {"EnAbLeD", true}, {"enabled ", false},
        {" ENABLED", false}, {"DISABLED", false}, {"ENABLE", false}, {"", false},
    };
    for (const auto& [status, enabled] : cases)
        EXPECT_EQ(isEnabledStatus(status), enabled) << "'" << status << "'";
}

// ORCL's service runs: the manager starts only against a running database.
class OracleBackupConfigFilesTest : public oracle_testing::OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        orcl_ = oracle_testing::archivingOrcl();
        orcl_.dbid = "1593416541";
        orcl_.recoverydest = "C:\\fra";
        save(orcl_);
        oracle_testing::registerDatabaseService("ORCL");
        platform::setServiceControlManager(&running_);
    }
    void TearDown() override
    {
        platform::clearFaults();
        closeEvery(files_);
        platform::setServiceControlManager(nullptr);
        OracleHost::TearDown();
    }

    // A started manager of ORCL with the BACKUP account.
    std::unique_ptr<OracleDbBackupMgr> startedManager()
    {
        const std::string options = "username#BACKUP|password#" + encryptString("b4ckup") + "|userrole#sysdba";
        auto instance = std::make_shared<OracleInstance>("ORCL", "BACKUP", "b4ckup", "sysdba", "");
        instance->serviceName = "orcl.example.com";
        auto manager = std::make_unique<OracleDbBackupMgr>(instance, std::make_shared<OracleQuorlinProcessor>(""));
        EXPECT_EQ(manager->init("ORCL", options), 0) << manager->getErrorText();
        return manager;
    }
    fs::path credentialFile() const { return root_.path() / "drives/C/var/tal/log/.dp_ORCL"; }
    // The file's text, read from where the table hands it over.
    std::string fileOf(const std::string& name)
    {
        const auto found = files_.find(name);
        return found == files_.end() ? std::string("(none)") : wholeStream(found->second);
    }

    platform::OracleDatabase orcl_;
    oracle_testing::RunningServices running_{{"oracleserviceorcl"}};
    ExecutionResult result_;
    ConfigFileTable files_;
};

// The rman.conf of the default tag is a well-formed document naming the tag, the database as it is now and whether
// it tracks block changes: only the word "enabled" itself, in any case, is tracking.
TEST_F(OracleBackupConfigFilesTest, RmanConfNamesTheTagTheDatabaseAndItsTracking)
{
    const struct {
        const char* stored; // the database's status, as the stand-in answers it
        const char* told;   // a status the instance is told afterwards, or nullptr
        const char* bct;
    } cases[] = {
        {"ENABLED", nullptr, "true"},
        {"DISABLED", nullptr, "false"},
        {"ENABLED", "enabled ", "false"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.told ? c.told : c.stored);
        closeEvery(files_);
        orcl_.bct = c.stored;
        save(orcl_);
        auto manager = startedManager();
        if (c.told)
            manager->getInstance()->setBctStatus(c.told);

        ASSERT_EQ(manager->getBackupConfigFiles_Impl(result_, files_), 0) << manager->getErrorText();
        ASSERT_EQ(files_.count("ORCL__rman.conf"), 1u);
        const std::string text = fileOf("ORCL__rman.conf");
        const fs::path copy = root_.path() / "rman.conf.xml";
        std::ofstream(copy, std::ios::binary) << text;
        EXPECT_EQ(std::system(("xmllint --noout '" + copy.string() + "'").c_str()), 0) << text;
        XmlCommand root;
        root.parse(text);
        EXPECT_EQ(root.getAttribute("rmantag"), "ORCL_") << text;
        EXPECT_EQ(root.getAttribute("DBID"), "1593416541") << text;
        EXPECT_EQ(root.getAttribute("DB_RECOVERY_FILE_DEST"), "C:\\fra") << text;
        EXPECT_EQ(root.getAttribute("BCT"), c.bct) << text;
        // The document is the metadata's own text, whole.
        std::string expected;
        manager->getMetadata()->toXml(expected);
        EXPECT_EQ(text, expected);
        EXPECT_EQ(text.find("b4ckup"), std::string::npos) << text;
    }
}

// The read-only datafiles the database names become one line of names joined with ","; a database with none, an
// Oracle or SQL*Plus error instead of names, or a query that cannot run, gives no catalog and no failure. The
// database password's file is gone afterwards in each case.
TEST_F(OracleBackupConfigFilesTest, ReadOnlyCatalogListsTheReadOnlyDatafiles)
{
    const struct {
        const char* name;
        bool readonly;
        const char* script; // the catalog script's text instead of the installation's, or nullptr
        const char* catalog;
    } cases[] = {
        {"two read-only datafiles", true, nullptr, "C:\\oradata\\ro01.dbf,C:\\oradata\\ro02.dbf"},
        {"none read-only", false, nullptr, "(none)"},
        {"an Oracle error", true, "SET HEADING OFF\nselect name from v$nothing;\n", "(none)"},
        {"a SQL*Plus error", true, "SET HEADING OFF\nWHENEVER NOTHING\nselect 'a b' from dual;\n", "(none)"},
    };
    const std::string installed = oracle_testing::fileText(scripts() / "readonlyDatafileCatalog.sql");
    ASSERT_NE(installed, "");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        closeEvery(files_);
        writeScript("readonlyDatafileCatalog.sql", c.script ? c.script : installed);
        orcl_ = oracle_testing::archivingOrcl();
        orcl_.datafiles.push_back({"3", "HIST", "C:\\oradata\\ro01.dbf", "ONLINE", c.readonly});
        orcl_.datafiles.push_back({"4", "HIST", "C:\\oradata\\ro02.dbf", "ONLINE", c.readonly});
        save(orcl_);
        auto manager = startedManager();
        ASSERT_TRUE(fs::exists(credentialFile()));

        ASSERT_EQ(manager->getBackupConfigFiles_Impl(result_, files_), 0) << manager->getErrorText();
        EXPECT_EQ(fileOf("ORCL_datafiles_readonly_catalog.conf"), c.catalog);
        EXPECT_EQ(files_.size(), std::string(c.catalog) == "(none)" ? 1u : 2u);
        EXPECT_EQ(files_.count("ORCL__rman.conf"), 1u);
        EXPECT_FALSE(fs::exists(credentialFile()));
    }
    // The errors did reach the manager: the cases above show that they are kept out of the catalog.
    const std::string sessions = record();
    EXPECT_NE(sessions.find("v$nothing"), std::string::npos);
    EXPECT_EQ(files_.count("ORCL__srvctl_config.conf") + files_.count("ORCL_srvctl_config.conf"), 0u);
}

// No temporary file for the rman.conf: -1, and the table the job handed over is as it was (its streams open, the
// stale rman.conf among them untouched). No temporary file for the catalog only: the rman.conf alone, and 0.
TEST_F(OracleBackupConfigFilesTest, NoTemporaryFileLeavesTheTable)
{
    orcl_.datafiles.push_back({"3", "HIST", "C:\\oradata\\ro01.dbf", "ONLINE", true});
    save(orcl_);
    auto manager = startedManager();
    FILE* stale = streamHolding("<stale/>");
    FILE* other = streamHolding("other");
    files_ = {{"ORCL__rman.conf", stale}, {"other.conf", other}};

    platform::setFault("tmpfile", 28, 1);
    EXPECT_EQ(manager->getBackupConfigFiles_Impl(result_, files_), -1);
    EXPECT_EQ(files_, (ConfigFileTable{{"ORCL__rman.conf", stale}, {"other.conf", other}}));
    EXPECT_EQ(wholeStream(stale), "<stale/>");
    EXPECT_EQ(wholeStream(other), "other");

    platform::clearFaults();
    platform::setFault("tmpfile", 28, 2);
    files_.erase("ORCL__rman.conf");
    std::fclose(stale);
    EXPECT_EQ(manager->getBackupConfigFiles_Impl(result_, files_), 0) << manager->getErrorText();
    EXPECT_EQ(files_.size(), 2u);
    EXPECT_EQ(files_.count("ORCL_datafiles_readonly_catalog.conf"), 0u);
    std::string expected;
    manager->getMetadata()->toXml(expected);
    EXPECT_EQ(fileOf("ORCL__rman.conf"), expected);
    EXPECT_FALSE(fs::exists(credentialFile()));

    // A stale rman.conf is replaced by this backup's (the table's stream of it closed, not left open).
    platform::clearFaults();
    closeEvery(files_);
    files_ = {{"ORCL__rman.conf", streamHolding("<stale/>")}};
    EXPECT_EQ(manager->getBackupConfigFiles_Impl(result_, files_), 0) << manager->getErrorText();
    EXPECT_EQ(fileOf("ORCL__rman.conf"), expected);
    EXPECT_EQ(fileOf("ORCL_datafiles_readonly_catalog.conf"), "C:\\oradata\\ro01.dbf");
}

} // namespace
