// The folder of a job in tmpdata: claimed and marked when the job starts, removed when its last claim ends unless
// the job kept it, and removed at start-up when no job claims it; what else tmpdata holds is never touched.
#include "hostagents/zurozira/session/job_folder.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/core/testing/tree_listing.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using core_testing::treeListing;

constexpr const char* kTmpData = "C:\\Program Files\\Talvoro\\tmpdata";

class JobFolderTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        savedTmpData_ = InstallationPaths::instance()->tmpDataDir;
        InstallationPaths::instance()->tmpDataDir = kTmpData;
        fs::create_directories(tmpData());
    }
    void TearDown() override { InstallationPaths::instance()->tmpDataDir = savedTmpData_; }

    fs::path tmpData() const { return platform::hostPath(kTmpData); }
    void write(const fs::path& file, const std::string& content)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << content;
    }
    // A folder that a job of an earlier run marked and left.
    void leftBehind(const std::string& jobName, const char* markName = JobFolder::kMarkName)
    {
        write(tmpData() / jobName / markName, "job " + jobName + "\n");
        write(tmpData() / jobName / "Catalog.xml", "<hostObjectMetadata/>");
        write(tmpData() / jobName / "sub" / "index0.txt.gz", std::string("\x1f\x8b\0\1", 4));
    }
    std::map<std::string, std::string> listing() const { return treeListing(tmpData().string()); }

    core_testing::TempPlatformRoot root_{"job-folder"};
    std::string savedTmpData_;
};

TEST_F(JobFolderTest, TheLastClaimOfAFolderTheJobMadeRemovesItWithEverythingInIt)
{
    const fs::path folder = tmpData() / "Job_7";
    {
        JobFolder first("Job_7");
        ASSERT_TRUE(first.isMarked());
        struct stat made {};
        ASSERT_EQ(0, ::lstat(folder.c_str(), &made));
        EXPECT_EQ(0700u, made.st_mode & 07777);
        EXPECT_TRUE(fs::is_regular_file(folder / JobFolder::kMarkName));
        write(folder / "Catalog.xml", "received");
        write(folder / "deep" / "volmap.txt", "map");
        {
            // The appliance started the job again before the first ended: both share the folder.
            JobFolder second("Job_7");
            EXPECT_TRUE(second.isMarked());
        }
        EXPECT_TRUE(fs::is_regular_file(folder / "Catalog.xml"));
        first.release();
        EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
        // A second release changes nothing, even once the name is claimed anew.
        JobFolder third("Job_7");
        first.release();
        EXPECT_TRUE(fs::is_directory(folder));
    }
    EXPECT_TRUE(listing().empty());
}

TEST_F(JobFolderTest, WhatTheJobDidNotMakeItLeavesAsItWas)
{
    const fs::path outside = root_.path() / "outside";
    struct Case {
        const char* name;
        std::string jobName;
        std::function<void()> setup;
    };
    const std::vector<Case> cases = {
        {"a kept mount's folder of the same name", "Job_8",
         [&] {
             write(tmpData() / "Job_8" / "vm_device_blob", "<vm_device_blob/>");
             write(tmpData() / "Job_8" / "Catalog.xml", "the mount's catalog");
         }},
        {"a link where the folder would be", "Job_8",
         [&] {
             write(outside / JobFolder::kMarkName, "job Job_8\n");
             write(outside / "kept.txt", "kept");
             fs::create_directory_symlink(outside, tmpData() / "Job_8");
         }},
        {"a file where the folder would be", "Job_8", [&] { write(tmpData() / "Job_8", "a file"); }},
        {"a name that climbs", "..", nullptr},
        {"a name with a folder", "a\\b", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(tmpData());
        fs::remove_all(outside);
        fs::create_directories(tmpData());
        write(tmpData() / "Image_8_restore-init", "<restore-init/>");
        if (c.setup)
            c.setup();
        const auto before = listing();
        const auto outsideBefore = treeListing(outside.string());
        {
            JobFolder folder(c.jobName);
            EXPECT_FALSE(folder.isMarked());
            EXPECT_EQ(before, listing());
        }
        EXPECT_EQ(before, listing());
        EXPECT_EQ(outsideBefore, treeListing(outside.string()));
    }
}

TEST_F(JobFolderTest, StartUpRemovesOnlyTheMarkedFoldersOfJobsThatNoLongerRun)
{
    const fs::path outside = root_.path() / "outside";
    leftBehind("Job_1");
    // A backup job's folder of an earlier version of the agent.
    leftBehind("Job_2", JobFolder::kBackupJobMarkName);
    // A kept mount's folder, the files a mount job saved for a remount, and files of other parts of the agent.
    write(tmpData() / "Job_42" / "Catalog.xml", "the mount's catalog");
    write(tmpData() / "Image_42_restore-init", "<restore-init/>");
    write(tmpData() / "Image_42_restore-mount_response", "<restore-mount value='OK'/>");
    write(tmpData() / "DbInfo.xml", "<dbs/>");
    write(tmpData() / JobFolder::kMarkName, "not a folder's mark");
    // A folder whose "mark" is no file, and a link to a marked folder elsewhere.
    write(tmpData() / "Job_5" / JobFolder::kMarkName / "inside", "x");
    write(outside / JobFolder::kMarkName, "job Job_6\n");
    write(outside / "kept.txt", "kept");
    fs::create_directory_symlink(outside, tmpData() / "Job_6");
    // A link inside a left folder goes with the folder; where it leads stays.
    fs::create_directory_symlink(outside, tmpData() / "Job_1" / "sub" / "escape");
    // A marked folder that a running job claims.
    JobFolder running("Job_3");
    write(tmpData() / "Job_3" / "Catalog.xml", "in use");

    auto expected = listing();
    for (auto it = expected.begin(); it != expected.end();)
        it = it->first.rfind("Job_1", 0) == 0 || it->first.rfind("Job_2", 0) == 0 ? expected.erase(it) : std::next(it);
    const auto outsideBefore = treeListing(outside.string());

    JobFolder::removeLeftovers();
    EXPECT_EQ(expected, listing());
    EXPECT_EQ(outsideBefore, treeListing(outside.string()));

    // Once its job has ended, the running job's folder goes as well.
    running.release();
    EXPECT_FALSE(fs::exists(tmpData() / "Job_3"));
}

TEST_F(JobFolderTest, AKeptFolderOutlivesEveryClaimAndStartUpButAnEmptyOneGoesAtOnce)
{
    const fs::path folder = tmpData() / "Job_9";
    {
        JobFolder first("Job_9");
        JobFolder second("Job_9");
        write(folder / "vm_device_blob", "received");
        first.keep();
        EXPECT_FALSE(first.isMarked());
        EXPECT_FALSE(fs::exists(folder / JobFolder::kMarkName));
        // Still a folder of the agent's, which the clean-up of old folders may remove once no mount needs it.
        EXPECT_TRUE(fs::is_regular_file(folder / JobFolder::kKeptMarkName));
        EXPECT_TRUE(JobFolder::isMarkedFolder(InstallationPaths::instance()->tmpDataDir + "\\Job_9"));
        // A second keep, by either claim, changes nothing.
        second.keep();
        first.keep();
    }
    const auto kept = listing();
    ASSERT_EQ(3u, kept.size());
    EXPECT_EQ("dir", kept.at("Job_9"));
    JobFolder::removeLeftovers();
    EXPECT_EQ(kept, listing());

    JobFolder empty("Job_10");
    empty.keep();
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmpData() / "Job_10")));
}

TEST_F(JobFolderTest, StartUpWithoutATmpdataFolderDoesNothing)
{
    fs::remove_all(tmpData());
    JobFolder::removeLeftovers();
    EXPECT_FALSE(fs::exists(tmpData()));
}

} // namespace
