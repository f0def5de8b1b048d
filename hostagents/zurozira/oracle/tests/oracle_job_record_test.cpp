/*
 * Checks the on-disk record a sync keeps of its credential files and RMAN lock, from which a later
 * agent start can undo them. leaveASync puts these leftovers in place under the fixture's root; a
 * test then undoes them step by step as the job itself would, or calls endLeftBehind as the next
 * start would. The record file shrinks as things are undone and is gone after the last one. Two of
 * the tests also require that the disk manager's journal stays empty.
 */
#include "hostagents/zurozira/oracle/oracle_job_record.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/oracle/oracle_util.h"
#include "hostagents/zurozira/oracle/oracle_volume_syncer.h"
#include "hostagents/zurozira/oracle/tests/oracle_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Calls = std::vector<std::string>;

class OracleJobRecordTest : public oracle_testing::OracleHost {
protected:
    fs::path record() const { return root_.path() / "drives/C/Program Files/Talvoro/tmpdata/oracle_job/ORCL"; }
    fs::path credentials(const char* kind) const
    {
        return root_.path() / "drives/C/var/tal/log" / (std::string(".") + kind + "_ORCL");
    }
    fs::path lock() const { return root_.path() / "drives/C/Program Files/Talvoro/touch/ORCL/Job_1_rman.lock"; }

    // What a sync of ORCL leaves of its own when the agent ends with it: both credential files and the RMAN lock.
    void leaveASync()
    {
        ASSERT_TRUE(OracleJobRecord::storeCredentials("s3cret", "ORCL", "dp"));
        ASSERT_TRUE(OracleJobRecord::storeCredentials("c4talog", "ORCL", "cp"));
        ASSERT_TRUE(OracleJobRecord::noteLock("ORCL", "Job_1"));
        OracleUtil::touchFile(OracleVolumeSyncer::rmanLockPath("ORCL", "Job_1"));
        ASSERT_TRUE(fs::exists(credentials("dp")) && fs::exists(credentials("cp")) && fs::exists(lock()));
    }

    // Declared before disks_, which is built from it: members are initialised in this order.
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager disks_{journal_};
};

TEST_F(OracleJobRecordTest, WhatTheJobUndidItselfLeavesNoRecord)
{
    leaveASync();
    OracleJobRecord::removeCredentials("ORCL", "dp");
    OracleJobRecord::removeCredentials("ORCL", "cp");
    // Both secrets are gone, but the noted lock still keeps the record alive.
    EXPECT_TRUE(fs::exists(record()));
    // The lock file goes before its note. The other way round, an agent ending in between would
    // leave a lock that no record names.
    OracleVolumeSyncer::deleteRmanLock("ORCL", "Job_1");
    OracleJobRecord::forgetLock("ORCL", "Job_1");
    EXPECT_FALSE(fs::exists(record()));

    OracleJobRecord::endLeftBehind();
    EXPECT_EQ(journal_.calls(), Calls{});
}

TEST_F(OracleJobRecordTest, TheNextStartUndoesWhatIsLeftAndKeepsWhatCannotBeUndoneForTheStartAfter)
{
    leaveASync();
    // The lock cannot be removed at the first start.
    const std::string faults = (root_.path() / "faults.txt").string();
    ASSERT_EQ(0, platform::writeFileAtomically(faults, "DeleteFile 5 0 " + lock().string() + "\n"));
    {
        core_testing::LogCapture log;
        OracleJobRecord::endLeftBehind();
        EXPECT_NE(log.text().find("the RMAN lock of job Job_1 of ORCL stays"), std::string::npos) << log.text();
    }
    // The secrets go at once; the lock stays noted.
    EXPECT_TRUE(fs::exists(lock()));
    EXPECT_FALSE(fs::exists(credentials("dp")));
    EXPECT_FALSE(fs::exists(credentials("cp")));
    // The exact text matters: the entries of the two secrets are gone, and the one that failed is
    // kept for a retry.
    EXPECT_EQ(oracle_testing::fileText(record()), "lock=Job_1\n");

    // With the fault list emptied the delete can succeed, so the second start finishes the work.
    ASSERT_EQ(0, platform::writeFileAtomically(faults, ""));
    core_testing::LogCapture log;
    OracleJobRecord::endLeftBehind();
    EXPECT_FALSE(fs::exists(lock()));
    EXPECT_NE(log.text().find("removed the RMAN lock of job Job_1 of ORCL, left by a job of an earlier run"),
              std::string::npos)
        << log.text();
    EXPECT_FALSE(fs::exists(record()));
    EXPECT_EQ(journal_.calls(), Calls{});
}

TEST_F(OracleJobRecordTest, ASecretIsNotWrittenWhereNoRecordWouldFindIt)
{
    // Used as part of a file name, the first two would lead out of the folder or into a subfolder.
    const char* names[] = {"..\\x", "a/b", ""};
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(OracleJobRecord::storeCredentials("s3cret", name, "dp"));
        EXPECT_FALSE(OracleJobRecord::noteLock(name, "Job_1"));
    }
    // A missing folder passes as well as an empty one. exists() has to come first, because
    // is_empty() throws for a missing path.
    EXPECT_FALSE(fs::exists(record().parent_path()) && !fs::is_empty(record().parent_path()));
    EXPECT_FALSE(fs::exists(root_.path() / "drives/C/var/tal/log") &&
                 !fs::is_empty(root_.path() / "drives/C/var/tal/log"));
}

} // namespace
