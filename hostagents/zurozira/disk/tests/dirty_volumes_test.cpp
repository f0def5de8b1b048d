#include "hostagents/zurozira/disk/dirty_volumes.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/module_file.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/disk/testing/diskpart_tool.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include <atomic>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

using disk_testing::commandOutput;

// Byte offset of the FAT volume in its image: 2048 sectors * 512 = 1048576. It has to agree with
// the partition start and the mkfs offset in SetUp.
constexpr uint64_t kFatStart = 2048 * 512;

class DirtyVolumesTest : public disk_testing::SimHostTest {
protected:
    void SetUp() override
    {
        SimHostTest::SetUp();
        // Disk 1: a FAT16 volume at 1 MiB, drive E:; disk 2: a partition without a file system.
        mbr(1, 32 * kMiB, 0x1111, {{0x0e, 2048, 16384}});
        // mkfs.fat counts the offset in sectors but the size in blocks of 1 KiB: 8192 blocks are
        // the 16384 sectors of the partition, so the file system fills it exactly.
        std::string made = commandOutput("mkfs.fat -F 16 -s 1 --offset 2048 '" + image(1) + "' 8192");
        ASSERT_NE(made.find("mkfs.fat"), std::string::npos) << made;
        mbr(2, 32 * kMiB, 0x2222, {{0x07, 2048, 16384}});
        // Volumes come from the partition tables, so the name can be looked up only after mbr()
        // wrote them.
        fat_ = volumeOn(1);
        ASSERT_TRUE(platform::setVolumeMountPointW(L"E:\\", platform::fromUtf8(fat_)));
        // Drive E: as a host that mounted the volume there has it.
        std::filesystem::create_directories(root_ + "/drives/E");
        // An ordinary directory with nothing mounted on it, for the paths that name no volume.
        std::filesystem::create_directories(root_ + "/drives/C/plain");
    }
    std::string image(uint32_t n) { return root_ + "/disks/" + std::to_string(n) + ".img"; }
    // Gives the GUID path of the first volume listed for the disk. Without one it gives a text
    // that is no volume path, so the test that uses it fails on its own checks.
    std::string volumeOn(uint32_t disk)
    {
        for (const auto& volume : platform::listSimVolumes())
            if (volume.disk == disk)
                return platform::toUtf8(volume.guidPath);
        return "none";
    }
    // The FAT boot sector's dirty bit (byte 0x25, bit 0), as Windows sets it while the volume is in use.
    void setFatDirty(bool dirty)
    {
        // Both directions are opened because an output-only file stream would truncate the image.
        std::fstream file(image(1), std::ios::in | std::ios::out | std::ios::binary);
        file.seekg(kFatStart + 0x25);
        char flags = 0;
        file.read(&flags, 1);
        // The other seven bits of the byte are kept as they were.
        flags = static_cast<char>(dirty ? flags | 1 : flags & ~1);
        // A file stream needs a seek between a read and a write, and the read has moved the
        // position one byte past the flags.
        file.seekp(kFatStart + 0x25);
        file.write(&flags, 1);
    }
    // A chkdsk of the test's own: records its arguments, then runs the shell text.
    void fakeChkdsk(const std::string& shell)
    {
        std::filesystem::create_directories(root_ + "/tools");
        const std::string tool = root_ + "/tools/chkdsk";
        // Quoting "$@" and printing one argument per line keeps an argument with blanks on a
        // single line, so the record shows how the volume was split. The file is rewritten by each
        // run and holds the latest one only.
        std::ofstream(tool) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << root_
                            << "/chkdsk.args'\n"
                            << shell << "\n";
        // The runner starts the script as a program, which needs the execute bit.
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }
    std::string chkdskArguments()
    {
        // If chkdsk never ran, the file is missing, the stream does not open and the result is an
        // empty string. The argument test relies on that.
        std::ifstream in(root_ + "/chkdsk.args");
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    // GUID path of the FAT volume, with its trailing backslash.
    std::string fat_;
};

TEST_F(DirtyVolumesTest, TheDirtyBitByEveryNameOfTheVolume)
{
    for (bool dirty : {false, true}) {
        setFatDirty(dirty);
        for (const std::string& path : {std::string("E:"), std::string("E:\\"), fat_}) {
            // Starts as the opposite of the expected value, so a call that returns true without
            // writing its answer is caught.
            bool answer = !dirty;
            std::string guid;
            EXPECT_TRUE(IsVolumeDirty(path, answer, &guid)) << path << log_->text();
            EXPECT_EQ(answer, dirty) << path;
            EXPECT_EQ(guid, fat_) << path;
        }
    }
}

TEST_F(DirtyVolumesTest, NoAnswerLeavesTheCauseAsTheLastError)
{
    // The expected warnings show how the path is used: "C:\plain" is looked up, and logged, with a
    // backslash added at its end.
    struct Case {
        std::string path;
        std::string warning;
        uint32_t error; // 0: any
    } cases[] = {
        {"C:\\plain", "IsVolumeDirty: GetVolumeNameForVolumeMountPointA(C:\\plain\\) failed: ", 0},
        {volumeOn(2), "IsVolumeDirty: DeviceIoControl(FSCTL_IS_VOLUME_DIRTY, " + volumeOn(2) + ") failed: ", 1005},
    };
    for (const Case& c : cases) {
        // Cleared first, so that a non-zero value afterwards must come from this call and not from
        // the set-up.
        platform::setLastError(0);
        bool dirty = true;
        EXPECT_FALSE(IsVolumeDirty(c.path, dirty, nullptr)) << c.path;
        // Read directly after the call, before the checks below can run anything that changes it.
        uint32_t error = platform::getLastError();
        EXPECT_NE(error, 0u) << c.path;
        if (c.error) {
            EXPECT_EQ(error, c.error) << c.path;
        }
        EXPECT_TRUE(logged(c.warning)) << log_->text();
    }
}

TEST_F(DirtyVolumesTest, ChkdskExitCodesAndWhatIsLogged)
{
    // Exit codes 0 and 1 both give result 0, since the volume is in order afterwards; 2 and 3 give
    // 1. Only the message tells "no errors" from "repaired".
    struct Case {
        int exitCode;
        int32_t result;
        const char* message;
    } cases[] = {
        {0, 0, "chkdsk found no errors on volume E:"},
        {1, 0, "chkdsk successfully repaired volume E:"},
        {2, 1, "chkdsk was unable to repair volume E:, error 2"},
        {3, 1, "chkdsk was unable to repair volume E:, error 3"},
    };
    for (const Case& c : cases) {
        // A fresh log for each exit code; otherwise the output lines logged in the first round
        // would satisfy the checks of the later ones.
        log_.emplace();
        // One sample for each kind of output line: sentences that are logged, progress lines, a
        // bare number and an empty line that are dropped, and a sentence with blanks on both sides
        // that is logged trimmed.
        fakeChkdsk("printf 'The type of the file system is FAT.\\r\\nProgress: 1 of 3 done\\r\\n10 percent "
                   "complete.\\r\\n42\\r\\n\\r\\n   Windows has checked the file system.  \\r\\n'\nexit " +
                   std::to_string(c.exitCode));
        // The path is given as "E:\" but the messages name the volume "E:", without the backslash.
        EXPECT_EQ(runChkdsk("E:\\", 5), c.result) << c.exitCode;
        EXPECT_TRUE(logged(c.message)) << log_->text();
        EXPECT_TRUE(logged("chkdsk status Exited, exit code " + std::to_string(c.exitCode)));
        EXPECT_TRUE(logged("] The type of the file system is FAT.\n"));
        EXPECT_TRUE(logged("] Windows has checked the file system.\n"));
        EXPECT_FALSE(logged("percent complete"));
        EXPECT_FALSE(logged("Progress:"));
        EXPECT_FALSE(logged("] 42\n"));
    }
}

TEST_F(DirtyVolumesTest, ChkdskGetsTheVolumeAsOneArgumentAndNothingElseRuns)
{
    std::filesystem::create_directories(root_ + "/drives/C/mnt/st");
    // The FAT volume now has a second mount point, a directory on drive C:, besides the drive
    // letter.
    ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\mnt\\st\\", platform::fromUtf8(fat_)));
    // Every accepted path reaches chkdsk without its trailing backslash, the GUID path included.
    const std::string guidTarget = fat_.substr(0, fat_.size() - 1);
    struct Case {
        std::string path;
        std::string arguments; // empty: chkdsk must not run
    } cases[] = {
        {"E:\\", "/F\nE:\n"},
        {"\\E:", "/F\nE:\n"},
        {fat_, "/F\n" + guidTarget + "\n"},
        {"C:\\mnt\\st\\", "/F\nC:\\mnt\\st\n"},
        // No volume, or text that would be taken as something else than the volume.
        {"C:\\plain\\", ""},
        {"E: /X", ""},
        {"/R", ""},
        {"E:\\ & del x", ""},
        {"\\\\?\\Volume{00000000-0000-0000-0000-000000000000}x\\", ""},
    };
    // The script would end with 0 if it ran, so a result of 2 below comes from runChkdsk itself,
    // which also gives 2 for a run that timed out.
    fakeChkdsk("exit 0");
    for (const Case& c : cases) {
        // Without this the arguments of the previous path would still be there and a refused path
        // would look as if it had run.
        std::filesystem::remove(root_ + "/chkdsk.args");
        EXPECT_EQ(runChkdsk(c.path, 5), c.arguments.empty() ? 2 : 0) << c.path;
        EXPECT_EQ(chkdskArguments(), c.arguments) << c.path;
    }
}

TEST_F(DirtyVolumesTest, TheTimeOutEndsChkdskAndZeroMinutesSetsNoLimit)
{
    const std::string started = root_ + "/chkdsk.started";
    const std::string go = root_ + "/chkdsk.go";
    // The script reports that it runs, then waits for a file that only the helper creates. In the
    // run with a limit nobody creates it, so chkdsk cannot end by itself.
    fakeChkdsk("touch '" + started + "'\nwhile [ ! -e '" + go + "' ]; do sleep 0.05; done\nexit 0");
    // The clock passes the limit once chkdsk runs; with no limit chkdsk is let go on only after that. The runner's
    // own pauses move the test clock too, so with a limit it may time out before chkdsk even started: the helper
    // stops waiting once the run returned.
    std::atomic<bool> returned{false};
    auto passTimeOnceStarted = [&](bool thenLetGo) {
        // thenLetGo is captured by value because it is a parameter of the outer lambda, which
        // returns while the thread still runs. The locals captured by reference outlive the
        // thread, as the test joins it before it ends.
        return std::thread([&, thenLetGo] {
            // The wait is bounded: 6000 pauses of 10 ms are about a minute of real time.
            for (int i = 0; i < 6000 && !returned && !std::filesystem::exists(started); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            // Ten hours are far beyond the one-minute limit. The go file is created only after
            // this step, so a run without a limit has to outlast the jump.
            clock_.advance(std::chrono::hours(10));
            if (thenLetGo)
                std::ofstream(go).close();
        });
    };
    std::thread helper = passTimeOnceStarted(false);
    EXPECT_EQ(runChkdsk("E:", 1), 2);
    // Set before join(), because the helper may still be waiting for a start that never came.
    returned = true;
    helper.join();
    EXPECT_TRUE(logged("chkdsk was unable to repair volume E:, status Timedout")) << log_->text();

    // The mark of the first run has to go, or the helper would move the clock before the second
    // chkdsk has started.
    std::filesystem::remove(started);
    returned = false;
    // The thread object may be assigned again only because it was joined; assigning over a running
    // thread ends the program.
    helper = passTimeOnceStarted(true);
    EXPECT_EQ(runChkdsk("E:", 0), 0);
    returned = true;
    helper.join();
    EXPECT_TRUE(logged("chkdsk found no errors on volume E:"));
}

TEST_F(DirtyVolumesTest, TheStandInRepairsADirtyFatVolume)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the chkdsk stand-in attaches the partition as a loop device: needs root";
    std::filesystem::path built = std::filesystem::path(platform::moduleFileName()).parent_path() / "zur-chkdsk";
    ASSERT_TRUE(std::filesystem::exists(built)) << built;
    std::filesystem::create_directories(root_ + "/tools");
    std::filesystem::copy_file(built, root_ + "/tools/chkdsk", std::filesystem::copy_options::overwrite_existing);

    EXPECT_EQ(runChkdsk("E:\\", 0), 0);
    EXPECT_TRUE(logged("chkdsk found no errors on volume E:")) << log_->text();
    // The volume is clean in the first run and marked dirty for the second, so the two runs must
    // log different messages while both return 0.
    setFatDirty(true);
    EXPECT_EQ(runChkdsk(fat_, 0), 0);
    EXPECT_TRUE(logged("chkdsk successfully repaired volume " + fat_.substr(0, fat_.size() - 1))) << log_->text();
    // Starts as true, so the false below must have been written by the query: the repair cleared
    // the bit in the image.
    bool dirty = true;
    EXPECT_TRUE(IsVolumeDirty("E:", dirty, nullptr));
    EXPECT_FALSE(dirty);
    // A volume without a file system cannot be checked.
    EXPECT_EQ(runChkdsk(volumeOn(2), 0), 1);
    EXPECT_TRUE(logged("CHKDSK is not available for RAW drives."));
}

} // namespace
