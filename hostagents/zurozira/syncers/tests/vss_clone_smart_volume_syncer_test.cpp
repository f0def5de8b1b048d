/*
 * Runs the syncer that copies a folder out of an image to a plain target, and reads back what the
 * fake engine recorded. SetUp names the record file in the environment, open starts the run, and
 * wait must return before the record is read. The record marks command line arguments with "arg:"
 * and input lines with "stdin:". The journal must stay empty, as no staging volume takes part.
 */
#include "hostagents/zurozira/syncers/vss_clone_smart_volume_syncer.h"

#include "hostagents/zurozira/syncers/testing/syncer_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Args = std::vector<std::string>;

class VssCloneSmartVolumeSyncerTest : public syncers_testing::SyncerHost {
protected:
    void SetUp() override
    {
        SyncerHost::SetUp();
        // Differs from the job's "--thread-count 2", so the record shows which of the two reached
        // the engine.
        writeConnectorConf("VelmorThreadCount=4\n");
        recordPath_ = (root_->path() / "fake-velmor.record").string();
        ::setenv("FAKE_VELMOR_RECORD", recordPath_.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("FAKE_VELMOR_RECORD");
        SyncerHost::TearDown();
    }
    Args recorded() { return readLines(recordPath_); }
    // Whether the run occurs as neighbouring lines, which ties a value to the option before it.
    static bool has(const Args& lines, const Args& run)
    {
        return std::search(lines.begin(), lines.end(), run.begin(), run.end()) != lines.end();
    }

    std::string recordPath_;
};

TEST_F(VssCloneSmartVolumeSyncerTest, FilesAreCopiedOutOfTheImageWithoutMountingAnything)
{
    struct Case {
        const char* name;
        Args files;
        Args present;
        // Tokens that must be missing. A whole folder is copied without a file list, so nothing is
        // announced on the standard input.
        Args absent;
    } const cases[] = {
        {"a whole folder", {}, {"arg:--restore"}, {"arg:--skip-ntfs-dedup", "arg:--read-stdin"}},
        {"listed files",
         {"db.mdf", "db_log.ldf"},
         {"arg:--skip-ntfs-dedup", "arg:--read-stdin", "stdin:--file", "stdin:db.mdf", "stdin:--file",
          "stdin:db_log.ldf"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        journal_.clear();
        // The job's own thread count gives way to connector.conf's.
        VssCloneSmartVolumeSyncer syncer(volumeSet_, metadataWith({}), "M:\\image\\SQL", "D:\\restored",
                                         "startpaths#M:\\x|connectoroptions#--thread-count 2", c.files, &session_);
        ASSERT_EQ(syncer.open(), 0);
        ASSERT_EQ(syncer.wait(), 0);
        EXPECT_EQ(syncer.getExecutionResult().getErrorCode(), 0);
        EXPECT_TRUE(journal_.calls().empty()); // no staging volume is looked for, mounted or unmounted

        // Read only after wait has returned, when the engine's run is over.
        Args lines = recorded();
        EXPECT_TRUE(has(lines, {"arg:--source", "arg:M:\\image\\SQL", "arg:--target", "arg:D:\\restored"}));
        EXPECT_TRUE(has(lines, {"arg:--talvoro-dir", "arg:M:\\image\\SQL", "arg:--restore"}));
        // The setting's 4 has replaced the job's 2.
        EXPECT_TRUE(has(lines, {"arg:--thread-count", "arg:4"}));
        EXPECT_FALSE(has(lines, {"arg:--snapshot"}));
        EXPECT_FALSE(has(lines, {"stdin:--start"})); // a restore gathers no walk lists
        // Each token is looked for on its own, anywhere in the record, unlike the runs above.
        for (const std::string& token : c.present)
            EXPECT_TRUE(has(lines, {token})) << token;
        for (const std::string& token : c.absent)
            EXPECT_FALSE(has(lines, {token})) << token;
    }
}

} // namespace
