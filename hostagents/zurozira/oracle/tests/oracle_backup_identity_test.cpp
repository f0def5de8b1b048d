#include "hostagents/zurozira/oracle/oracle_backup_identity.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/oracle/oracle_backup_metadata.h"
#include "hostagents/zurozira/oracle/oracle_backup_mgr.h"
#include "hostagents/zurozira/oracle/oracle_quorlin_processor.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "oracle_host.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using oracle_testing::archivingOrcl;

// ORCL's service runs: the manager starts only against a running database.
class OracleBackupIdentityTest : public oracle_testing::OracleHost {
protected:
    void SetUp() override
    {
        OracleHost::SetUp();
        oracle_testing::registerDatabaseService("ORCL");
        platform::setServiceControlManager(&running_);
    }
    void TearDown() override
    {
        platform::setServiceControlManager(nullptr);
        OracleHost::TearDown();
    }
    oracle_testing::RunningServices running_{{"oracleserviceorcl"}};
};

// The image's rman.conf names the database that was backed up as it is now, not as a previous image (read back
// from the job's files) or nothing said: a restore resets to that incarnation and checks that DBID.
TEST_F(OracleBackupIdentityTest, TheImagesMetadataNamesTheDatabaseAsItIsNow)
{
    platform::OracleDatabase orcl = archivingOrcl();
    orcl.dbid = "1593416541";
    orcl.incarnation = "3";
    save(orcl);
    auto instance = std::make_shared<OracleInstance>("ORCL", "backup", "b4ckup", "sysdba", "");
    OracleDbBackupMgr manager(instance, std::make_shared<OracleQuorlinProcessor>(""));
    ASSERT_EQ(manager.init("ORCL", ""), 0);
    ASSERT_EQ(manager.isAppSupported("ORCL", "Oracle", ""), 1) << manager.getErrorText();
    // What the previous image's rman.conf left in the metadata.
    manager.getMetadata()->dbid = "42";
    manager.getMetadata()->incarnation = 1;

    ExecutionResult result;
    ConfigFileTable files;
    ASSERT_EQ(manager.getBackupConfigFiles_Impl(result, files), 0) << manager.getErrorText();
    ASSERT_EQ(files.count("ORCL__rman.conf"), 1u);
    FILE* file = files["ORCL__rman.conf"];
    std::string text(4096, '\0');
    text.resize(std::fread(text.data(), 1, text.size(), file));
    std::fclose(file);
    XmlCommand root;
    root.parse(text);
    EXPECT_EQ(root.getAttribute("sid"), "ORCL") << text;
    EXPECT_EQ(root.getAttribute("DBID"), "1593416541") << text;
    EXPECT_EQ(root.getAttribute("incarnation"), "3") << text;
}

// A database that cannot be asked leaves what the metadata holds.
TEST_F(OracleBackupIdentityTest, AnUnansweredQueryLeavesTheMetadata)
{
    auto instance = std::make_shared<OracleInstance>("ORCL", "backup", "wrong", "sysdba", "");
    OracleBackupMetadata metadata;
    metadata.dbid = "42";
    metadata.incarnation = 1;
    recordDatabaseIdentity(*instance, metadata);
    EXPECT_EQ(metadata.dbid, "42");
    EXPECT_EQ(metadata.incarnation, 1);
}

} // namespace
