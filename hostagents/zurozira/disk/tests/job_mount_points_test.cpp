/*
 * Checks how a mount point manager hands folders to backup jobs, remembers them per job and gives
 * them back. A test asks manager_ for a folder, then looks at the returned code, the path written
 * to the out parameter, the folders on disk and the list from getJobMountPoints. That list carries
 * over from call to call and decides whether a later ask gets the same path or a numbered one, so
 * the order of calls within a test matters. Log texts are compared as well and have to change
 * together with the code that writes them.
 */
#include "hostagents/platform/file_system.h"
#include "hostagents/zurozira/disk/testing/mount_root_fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <list>
#include <set>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Targets = std::list<std::string>;

class JobMountPointsTest : public disk_testing::MountRootFixture {
protected:
    // The fake clock at a chosen millisecond.
    void at(int64_t milliseconds)
    {
        // The time point counts from the clock's epoch, so the number passed in is the very one
        // that shows up in the generated folder names.
        clock_->setNow(std::chrono::system_clock::time_point(std::chrono::milliseconds(milliseconds)));
    }
    // Asks with a default job and volume. The volume name can change the result: with
    // E:\db_TRANSACTIONLOG a folder named after stagingName gets _Log at its end, which the
    // default volume does not cause.
    int staging(const std::string& requested, const std::string& stagingName, std::string& out,
                const std::string& volumeName = "\\\\?\\Volume{1}\\", const std::string& job = "Job_a")
    {
        return manager_.getBackupStagingMountPoint(requested, stagingName, job, out, volumeName);
    }
};

TEST_F(JobMountPointsTest, FreeMountPointsAreNamedByTimeAndSequenceAndKeptOnlyForApplianceJobs)
{
    std::string first, second, third, nas;
    at(1700000000123);
    EXPECT_EQ(manager_.getNextFreeMountPoint("", first), 0);
    // The sequence number follows the milliseconds without a separator: 1700000000123 and 1 give
    // 17000000001231.
    EXPECT_EQ(first, "C:\\Windows\\tal\\mountpoint_17000000001231");
    EXPECT_TRUE(isFolder(first));
    // Without a job the folder is made but goes on no list.
    EXPECT_TRUE(manager_.getJobMountPoints("").empty());

    // Two names in one millisecond differ by their sequence numbers; both are the job's.
    at(1700000000500);
    EXPECT_EQ(manager_.getNextFreeMountPoint("Job_a", second), 0);
    // The clock is set again so that both names carry the same millisecond, whatever the pause
    // after the first name did to it.
    at(1700000000500);
    EXPECT_EQ(manager_.getNextFreeMountPoint("Job_a", third), 0);
    EXPECT_EQ(second, "C:\\Windows\\tal\\Job_a_mountpoint_17000000005002");
    EXPECT_EQ(third, "C:\\Windows\\tal\\Job_a_mountpoint_17000000005003");
    // Comparing lists checks the order too: targets stand in the order in which they were given.
    EXPECT_EQ(manager_.getJobMountPoints("Job_a"), (Targets{second, third}));
    // This call makes a folder and uses up sequence number 4, but a name that does not begin with
    // Job_ gets no record.
    EXPECT_EQ(manager_.getNextFreeMountPoint("nasapp_x_", nas), 0);
    EXPECT_TRUE(manager_.getJobMountPoints("nasapp_x_").empty());
    EXPECT_TRUE(logged("getNextFreeMountPoint - mountpoint: " + second));
    // Each name is followed by a pause of a millisecond.
    EXPECT_EQ(clock_->sleeps(), std::vector<std::chrono::milliseconds>(4, std::chrono::milliseconds(1)));

    // A folder that is there already: the path is given, the answer is -1, the job (any case of "Job_") keeps it.
    at(1700000000900);
    // The four calls above used the numbers 1 to 4, so the folder in the way has to end in 5.
    // Another call added before this point would shift that digit and the name would no longer
    // collide.
    makeFolder("C:\\Windows\\tal\\job_b_mountpoint_17000000009005");
    std::string taken;
    EXPECT_EQ(manager_.getNextFreeMountPoint("job_b", taken), -1);
    EXPECT_EQ(taken, "C:\\Windows\\tal\\job_b_mountpoint_17000000009005");
    EXPECT_EQ(manager_.getJobMountPoints("job_b"), (Targets{taken}));
}

TEST_F(JobMountPointsTest, RequestedStagingMountPointsAreFoldersBelowADriveRoot)
{
    struct Case {
        std::string requested;
        std::string stagingName;
        std::string volumeName;
        int result;
        std::string mountPoint;
    } cases[] = {
        {"D:\\\\mnt\\\\x\\", "s", "\\\\?\\Volume{1}\\", 0, "D:\\mnt\\x"},
        {"d:\\\\\\\\deep\\\\\\y", "", "", 0, "d:\\deep\\y"},
        {"", "a", "", 0, "C:\\Windows\\tal\\Staging_a"},
        {"", "b", "E:\\db_TRANSACTIONLOG", 0, "C:\\Windows\\tal\\Staging_b_Log"},
        {"", "", "", 0, ""},
        {"D:\\", "s", "", 5200, ""},
        {"D:", "s", "", 5200, ""},
        {"mnt\\x", "s", "", 5200, ""},
        {"1:\\x", "s", "", 5200, ""},
        {"D:/mnt", "s", "", 5200, ""},
    };
    for (const Case& c : cases) {
        // A leftover value shows that the out parameter is overwritten on a refusal and on an
        // empty result too, not just when a folder is given.
        std::string out = "stale";
        EXPECT_EQ(staging(c.requested, c.stagingName, out, c.volumeName), c.result) << c.requested;
        EXPECT_EQ(out, c.mountPoint) << c.requested;
        if (!c.mountPoint.empty()) {
            EXPECT_TRUE(isFolder(c.mountPoint)) << c.mountPoint;
        }
    }
    EXPECT_TRUE(logged("getBackupStagingMountPoint - Invalid Mount Point mnt\\x specified"));
    // Four of the nine cases leave a target. Neither the refusals nor the success with an empty
    // path add one.
    EXPECT_EQ(manager_.getJobMountPoints("Job_a"),
              (Targets{"D:\\mnt\\x", "d:\\deep\\y", "C:\\Windows\\tal\\Staging_a", "C:\\Windows\\tal\\Staging_b_Log"}));
}

TEST_F(JobMountPointsTest, EachAskOfAJobGetsAFolderOfItsOwn)
{
    std::string out;
    std::vector<std::string> given;
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(staging("D:\\mnt\\x", "", out), 0);
        given.push_back(out);
    }
    // The first ask takes the path itself. The second finds it on the job's list and moves on to
    // _1, the third finds both taken and gets _2.
    EXPECT_EQ(given, (std::vector<std::string>{"D:\\mnt\\x", "D:\\mnt\\x_1", "D:\\mnt\\x_2"}));
    EXPECT_TRUE(logged("uniqueMountPath D:\\mnt\\x is already assigned"));
    // Another job may take the same empty folder.
    ASSERT_EQ(staging("D:\\mnt\\x", "", out, "", "Job_b"), 0);
    EXPECT_EQ(out, "D:\\mnt\\x");
    EXPECT_TRUE(logged("is being reused"));

    // A numbered folder with content is passed over; a base with content that the job does not hold is refused.
    makeFile("D:\\mnt\\y_1\\f");
    // The first ask takes y, which the job then holds; the second has to number, skips y_1 because
    // of its file and ends at y_2.
    ASSERT_EQ(staging("D:\\mnt\\y", "", out), 0);
    ASSERT_EQ(staging("D:\\mnt\\y", "", out), 0);
    EXPECT_EQ(out, "D:\\mnt\\y_2");
    makeFile("D:\\mnt\\z\\f");
    out = "x";
    // Numbering starts only from a base the job already holds. A base filled by someone else is
    // not sidestepped with z_1: the ask fails and the out parameter is emptied.
    EXPECT_EQ(staging("D:\\mnt\\z", "", out), 5201);
    EXPECT_EQ(out, "");
    EXPECT_TRUE(logged("uniqueMountPath D:\\mnt\\z is not free. returing -1"));

    // A folder where a volume is mounted is taken; one whose volume is gone is cleaned and used again.
    mountE("D:\\live");
    EXPECT_EQ(staging("D:\\live", "", out), 5201);
    mountE("D:\\gone");
    // Takes away the volume but leaves the mount on the folder, which is what makes D:\gone stale
    // instead of live.
    removeVolumeE();
    ASSERT_EQ(staging("D:\\gone", "", out), 0);
    EXPECT_EQ(out, "D:\\gone");
    EXPECT_TRUE(logged("getNextVolumeMountPoint - mountPoint D:\\gone(stale mount point) is cleanup and being reused"));
    // Equality with the directory flag alone shows that no reparse point is left: the folder has
    // become an ordinary one again.
    EXPECT_EQ(platform::getFileAttributesW(L"D:\\gone"), platform::FILE_ATTRIBUTE_DIRECTORY);

    // A folder that cannot be made fails the ask and leaves the job's record as it was.
    makeFile("D:\\file");
    // The job already holds folders from the steps above, so the count is taken first and compared
    // afterwards. The ask must fail because D:\file is a file and can have no folder below it.
    size_t held = manager_.getJobMountPoints("Job_a").size();
    EXPECT_EQ(staging("D:\\file\\x", "", out), 5201);
    // Just the start of the error code is compared, so the test does not depend on which Win32
    // error the failed creation reports.
    EXPECT_TRUE(logged("createDirectoryRecursive for D:\\file\\x failed 0x8007"));
    EXPECT_EQ(manager_.getJobMountPoints("Job_a").size(), held);
}

TEST_F(JobMountPointsTest, RequestsCannotLeadFoldersOutOfThePlaceTheyName)
{
    // Lies beside the drives folder, outside what any drive letter maps to, so a folder appearing
    // here would prove that a link was followed.
    fs::path elsewhere = root_->path() / "elsewhere";
    fs::create_directories(elsewhere / "empty");
    fs::create_directory_symlink(elsewhere, host("D:\\link"));
    fs::create_directory_symlink(elsewhere / "empty", host("D:\\emptylink"));
    makeFolder("D:\\mnt");
    std::string out;
    for (const char* requested :
         {"D:\\mnt\\..\\x", "D:\\mnt\\.\\x", "D:\\..\\..\\x", "D:\\link\\x", "D:\\emptylink", "D:\\mnt/../x"}) {
        // Dot parts, links and a mixed-in forward slash all give 5200. D:\emptylink is refused
        // although it leads to an empty folder, which would be acceptable if it were not a link.
        EXPECT_EQ(staging(requested, "", out), 5200) << requested;
        EXPECT_EQ(out, "") << requested;
    }
    // The staging name becomes part of the path, so it has to be held to the same rule as a
    // requested path.
    EXPECT_EQ(staging("", "..\\..\\x", out), 5200);
    EXPECT_FALSE(exists("D:\\x"));
    EXPECT_FALSE(exists("C:\\Windows\\x"));
    EXPECT_FALSE(fs::exists(elsewhere / "x"));
    EXPECT_TRUE(manager_.getJobMountPoints("Job_a").empty());
    EXPECT_TRUE(logged("getBackupStagingMountPoint - Mount Point D:\\link\\x refused"));

    // A numbered folder that is a link counts as taken; a folder below a mounted volume is fine.
    ASSERT_EQ(staging("D:\\n", "", out), 0);
    fs::create_directory_symlink(elsewhere / "empty", host("D:\\n_1"));
    // The job holds n, and n_1 is a link, so the search goes on to n_2 even though the link's
    // target is empty.
    ASSERT_EQ(staging("D:\\n", "", out), 0);
    EXPECT_EQ(out, "D:\\n_2");
    mountE("D:\\vol");
    EXPECT_EQ(staging("D:\\vol\\sub", "", out), 0);
}

TEST_F(JobMountPointsTest, JobAndStagingNamesThatAreNoPlainNamesMakeNoFolder)
{
    // Lists all paths below the drives, so that a folder made in an unexpected place is noticed as
    // well as one under the mount root.
    auto tree = [this] {
        std::set<std::string> paths;
        for (const auto& entry : fs::recursive_directory_iterator(root_->path() / "drives"))
            paths.insert(entry.path().string());
        return paths;
    };
    const std::set<std::string> before = tree();
    for (const char* job :
         {"Job_1\\..\\..\\..\\ProgramData", "Job_1/../../x", "Job_1\\sub", "..", "C:x", "Job_1\nx", "Job_..x"}) {
        std::string mountPoint = "left";
        // Unlike a folder that exists already, where the path is still given and recorded along
        // with -1, a bad name leaves the path empty and the job without a record, even when it
        // begins with Job_.
        EXPECT_EQ(manager_.getNextFreeMountPoint(job, mountPoint), -1) << job;
        EXPECT_EQ(mountPoint, "") << job;
        EXPECT_TRUE(manager_.getJobMountPoints(job).empty()) << job;
    }
    std::string out;
    for (const char* name : {"a\\b", "a/b", "x:y"}) {
        EXPECT_EQ(staging("", name, out), 5200) << name;
        EXPECT_EQ(out, "") << name;
    }
    // Has to come before the plain names below, which do make folders.
    EXPECT_EQ(tree(), before);
    EXPECT_TRUE(logged("getNextFreeMountPoint - job name Job_1\\..\\..\\..\\ProgramData is not a plain name"));

    // Plain names, the NAS ones and an empty one included, still get their folders.
    for (const char* job : {"Job_12", "nasapp_x_", ""}) {
        std::string mountPoint;
        EXPECT_EQ(manager_.getNextFreeMountPoint(job, mountPoint), 0) << job;
        EXPECT_TRUE(isFolder(mountPoint)) << job;
    }
}

TEST_F(JobMountPointsTest, ConcurrentAsksOfOneJobNeverShareAFolder)
{
    constexpr int kAsks = 8;
    std::vector<std::string> given(kAsks);
    // Starting at -1 makes a slot that was not filled count as a failure. Each thread writes to
    // its own elements of the two vectors, so they need no lock.
    std::vector<int> results(kAsks, -1);
    std::vector<std::thread> threads;
    for (int i = 0; i < kAsks; ++i)
        threads.emplace_back([&, i] { results[i] = staging("D:\\mnt\\c", "", given[i]); });
    for (std::thread& thread : threads)
        thread.join();
    EXPECT_EQ(results, std::vector<int>(kAsks, 0));
    // Which thread gets which number is not fixed, so the paths are merely counted: two threads
    // sharing one folder would leave 7 entries instead of 8.
    EXPECT_EQ(std::set<std::string>(given.begin(), given.end()).size(), static_cast<size_t>(kAsks));
}

TEST_F(JobMountPointsTest, ReleasingForgetsTheTargetAndRemovesOnlyEmptyFolders)
{
    std::string a, b;
    ASSERT_EQ(staging("", "a", a), 0);
    ASSERT_EQ(staging("", "b", b), 0);
    // Added twice on purpose: the list keeps duplicates, and a release is expected to take away
    // one copy at a time.
    manager_.addJobAssignedMountPoint("Job_a", "E:");
    manager_.addJobAssignedMountPoint("Job_a", "E:");

    EXPECT_EQ(manager_.releaseMountPoint(a, false, "Job_a", ""), 0);
    EXPECT_FALSE(exists(a));
    EXPECT_EQ(manager_.getJobMountPoints("Job_a"), (Targets{b, "E:", "E:"}));
    EXPECT_TRUE(logged("releaseMountPoint - mountpoint=" + a + " job=Job_a force=false"));

    // A folder that cannot go gives -1, and the job forgets it all the same; one copy of a doubled target goes.
    makeFile(b + "\\f");
    // Force does not delete content: the file keeps the folder in place, yet the target leaves the
    // list.
    EXPECT_EQ(manager_.releaseMountPoint(b, true, "Job_a", ""), -1);
    EXPECT_TRUE(isFolder(b));
    EXPECT_EQ(manager_.releaseMountPoint("E:", false, "Job_a", ""), -1);
    EXPECT_EQ(manager_.getJobMountPoints("Job_a"), (Targets{"E:"}));
    // A path the job does not hold gives -1 and leaves the list alone.
    EXPECT_EQ(manager_.releaseMountPoint("C:\\not\\held", false, "Job_a", ""), -1);
    EXPECT_EQ(manager_.getJobMountPoints("Job_a"), (Targets{"E:"}));

    // The job's only target released: the job is gone.
    std::string c;
    ASSERT_EQ(staging("", "c", c, "", "Job_c"), 0);
    EXPECT_EQ(manager_.releaseMountPoint(c, false, "Job_c", ""), 0);
    EXPECT_TRUE(manager_.getJobMountPoints("Job_c").empty());

    // No mount point: all of the job's targets are forgotten and no folder is touched.
    std::string d;
    ASSERT_EQ(staging("", "d", d, "", "Job_d"), 0);
    manager_.addJobAssignedMountPoint("Job_d", "F:");
    EXPECT_EQ(manager_.releaseMountPoint("", true, "Job_d", ""), 0);
    EXPECT_TRUE(manager_.getJobMountPoints("Job_d").empty());
    EXPECT_TRUE(isFolder(d));
}

TEST_F(JobMountPointsTest, ForceOutsideTheMountRootTakesEmptiedParentsButNeverTheDrive)
{
    // Without force only the folder itself goes.
    makeFolder("D:\\mnt\\a\\b");
    EXPECT_EQ(manager_.releaseMountPoint("D:\\mnt\\a\\b", false, "", ""), 0);
    EXPECT_FALSE(exists("D:\\mnt\\a\\b"));
    EXPECT_TRUE(isFolder("D:\\mnt\\a"));

    makeFolder("D:\\mnt\\a\\b");
    // With b gone, a and then mnt are empty and go too; the climb ends at the drive. Without
    // force, above, a stayed although it was empty.
    EXPECT_EQ(manager_.releaseMountPoint("D:\\mnt\\a\\b", true, "", ""), 0);
    EXPECT_FALSE(exists("D:\\mnt"));
    EXPECT_TRUE(fs::is_directory(root_->path() / "drives" / "D"));

    // Under the mount root force changes nothing: one empty folder at most.
    makeFolder("C:\\Windows\\tal\\p\\q");
    // Once q is gone p is empty as well, but the climb through emptied parents does not happen
    // below the mount root.
    EXPECT_EQ(manager_.releaseMountPoint("C:\\Windows\\tal\\p\\q", true, "", ""), 0);
    EXPECT_TRUE(isFolder("C:\\Windows\\tal\\p"));
}

TEST_F(JobMountPointsTest, AFolderIsValidForAJobThatHoldsItOrThatMayUseIt)
{
    std::string held;
    ASSERT_EQ(staging("D:\\held", "", held), 0);
    // The file is added after the folder was given. From then on the folder is valid for Job_a
    // just because the job holds it, and the same path is refused to Job_b below.
    makeFile("D:\\held\\f");
    makeFile("D:\\full\\f");
    makeFolder("D:\\empty");
    mountE("D:\\live");
    struct Case {
        std::string path;
        bool valid;
    } cases[] = {
        {"D:\\held", true}, {"D:\\missing", true}, {"D:\\empty", true}, {"D:\\full", false}, {"D:\\live", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(manager_.isMountPointValidForJob(c.path, "Job_a"), c.valid) << c.path;
    EXPECT_FALSE(manager_.isMountPointValidForJob("D:\\held", "Job_b"));
    EXPECT_TRUE(logged("isMountPointValidForJob - job Job_a mountpoint D:\\held is already assigned"));
    // Nothing but the volume changes, so the different answer for D:\live comes from its mount
    // having turned stale.
    removeVolumeE();
    EXPECT_TRUE(manager_.isMountPointValidForJob("D:\\live", "Job_a")); // stale now
}

} // namespace
