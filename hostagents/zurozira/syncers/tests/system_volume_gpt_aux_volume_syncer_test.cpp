/*
 * Runs the syncer of the EFI system partition against a temporary root folder and checks what it
 * mounts, copies, exports and releases. The fixture builds the tree and the tools, a test runs a
 * syncer on them, and the outcome is read from three traces: the commands in tools.log, the files
 * moved to released/ and the captured log. Drive letters are handed out from the end of the
 * alphabet, source before target, so with only C taken the source is Z and the target Y. Two tests
 * run the whole task; the last one calls prepareSourceVolume alone.
 */
#include "hostagents/zurozira/syncers/system_volume_gpt_aux_volume_syncer.h"

#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Args = std::vector<std::string>;

// A GPT syncer that does not pause after its copy.
class QuickGptSyncer : public SystemVolumeGPTAuxVolumeSyncer {
public:
    using SystemVolumeGPTAuxVolumeSyncer::SystemVolumeGPTAuxVolumeSyncer;

protected:
    // The constructors are inherited and this wait is the one override, so everything else under
    // test is the real syncer's code.
    void settle() override {}
};

// A host whose mountvol, diskpart and bcdedit are fakes of the test: each writes one line per run into tools.log
// ("<tool> <arguments>", and diskpart's script lines after "script:"), gives or takes drive letters as folders
// under drives/ (the live EFI partition's files come from esp/), and fails with exit code 3 while a file
// fail-<tool> exists.
class GptSyncerTest : public ::testing::Test {
protected:
    // Must be able to build everything anew after TearDown, because one test calls the pair by
    // hand for each of its cases.
    void SetUp() override
    {
        root_.emplace("gpt-syncer");
        log_.emplace();
        manager_.emplace(journal_);
        session_.setJobName("Job_0815");
        const fs::path root = root_->path();
        // This folder makes C a taken letter from the start. It is also the place that tmpDataDir
        // names below by its Windows path, which the fake diskpart maps back to drives/C.
        fs::create_directories(root / "drives" / "C" / "agent" / "tmpdata");
        fs::create_directories(root / "tools");
        fs::create_directories(root / "released");
        // The paths are one object for the whole process, so a copy is kept here and put back in
        // TearDown.
        InstallationPaths* paths = InstallationPaths::instance();
        savedPaths_ = *paths;
        paths->tmpDataDir = "C:\\agent\\tmpdata";

        // The live EFI system partition: BCD stores at two depths, in any case, beside files to copy.
        for (const char* folder : {"esp/EFI/Microsoft/Boot", "esp/EFI/Boot"})
            fs::create_directories(root / folder);
        // Each file holds its own relative path as text. BCD.LOG1 differs from the skipped BCD.LOG
        // by one character, which shows that whole names are compared and not beginnings.
        for (const char* file : {"EFI/Microsoft/Boot/BCD", "EFI/Microsoft/Boot/bcd.log", "EFI/Microsoft/Boot/BCD.LOG1",
                                 "EFI/Microsoft/Boot/bootmgfw.efi", "EFI/Boot/bootx64.efi", "EFI/Boot/Bcd"})
            std::ofstream(root / "esp" / file) << file;

        const std::string r = root.string();
        tool("mountvol", "case \"$2\" in\n"
                         "/s) d=$(printf %.1s \"$1\"); mkdir '" +
                             r + "'/drives/$d && cp -r '" + r + "'/esp/. '" + r +
                             "'/drives/$d/ ;;\n"
                             "/d) d=$(printf %.1s \"$1\"); mv '" +
                             r + "'/drives/$d '" + r +
                             "'/released/$d ;;\n"
                             "esac\n");
        // The script's Windows path, on drive C:.
        tool("diskpart", "script=$(printf %s \"$2\" | sed 's|^C:|" + r +
                             "/drives/C|; s|\\\\|/|g')\n"
                             "while IFS= read -r line; do printf 'script:%s\\n' \"$line\" | tr -d '\\r' >> '" +
                             r +
                             "'/tools.log\n"
                             "  case \"$line\" in assign\\ letter=*) d=$(printf %s \"$line\" | cut -c15 ); mkdir '" +
                             r + "'/drives/$d ;; esac\ndone < \"$script\"\necho \"$script\" > '" + r +
                             "'/diskpart.script\n");
        // Turns Y:\bcd.export into Y/bcd.export under drives/. The redirection needs the folder of
        // that letter, so the export works only while the target is still mounted.
        tool("bcdedit", "f=$(printf %s \"$2\" | sed 's|^\\(.\\):\\\\|\\1/|'); echo exported > '" + r + "'/drives/$f\n");
    }
    // Puts the global paths back, then destroys the helpers in reverse order of their creation.
    // Without the first step, a second SetUp would save the test's own tmpDataDir as the original
    // value.
    void TearDown() override
    {
        *InstallationPaths::instance() = savedPaths_;
        manager_.reset();
        log_.reset();
        root_.reset();
    }
    // The script logs its call before it looks for the fail mark, so a failing run appears in
    // tools.log but has no effect. The failure text carries outer blanks, carriage returns and an
    // empty line to give the syncer's trimming something to do.
    void tool(const std::string& name, const std::string& body)
    {
        const fs::path path = root_->path() / "tools" / name;
        const std::string r = root_->path().string();
        std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"" << name << " $*\" >> '" << r << "'/tools.log\n"
                            << "if [ -e '" << r << "'/fail-" << name
                            << " ]; then printf ' Access is denied. \\r\\n\\r\\n"
                            << "second line\\r\\n'; exit 3; fi\n"
                            << body;
        // Without the execute permission the script could not be started as a program.
        fs::permissions(path, fs::perms::owner_all);
    }
    // Only the mark's existence counts. It stays in force until the root folder is rebuilt.
    void failTool(const std::string& name) { std::ofstream(root_->path() / ("fail-" + name)) << "\n"; }
    // Reads the file anew on each call and returns the lines in the order they were written. If no
    // tool has run yet, the list is empty.
    Args toolLog()
    {
        Args lines;
        std::ifstream in(root_->path() / "tools.log");
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Every drive letter taken but those given.
    void takeLettersBut(const std::string& free)
    {
        // With "YZ" the letters A to X get a folder. C has one already, which create_directories
        // accepts.
        for (char letter = 'A'; letter <= 'Z'; ++letter)
            if (free.find(letter) == std::string::npos)
                fs::create_directories(root_->path() / "drives" / std::string(1, letter));
    }
    // Both calls must return 0 even when a step of the task fails: such a failure shows only in
    // the error code of the execution result, which is returned here.
    int runToEnd(AuxVolumeSyncer& syncer)
    {
        EXPECT_EQ(syncer.open(), 0);
        EXPECT_EQ(syncer.wait(), 0);
        return syncer.getExecutionResult().getErrorCode();
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }
    // The path starts with the drive letter, as in "Y/bcd.export".
    bool released(const std::string& relative) { return fs::exists(root_->path() / "released" / relative); }

    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<core_testing::LogCapture> log_;
    // Declared before manager_, which is constructed with it, and so destroyed after it. The
    // journal and the session are not rebuilt between the cases of one test.
    core_testing::CallJournal journal_;
    std::optional<disk_testing::RecordingVdsManager> manager_;
    SessionContext session_;
    InstallationPaths savedPaths_;
};

TEST_F(GptSyncerTest, TheEfiPartitionIsCopiedWithoutItsBootStoreAndTheStoreExported)
{
    QuickGptSyncer syncer("\\\\?\\Volume{e5e5e5e5-0000-0000-0000-000000000001}\\", "3", nullptr, &session_, "");
    EXPECT_EQ(runToEnd(syncer), 0) << log_->text();
    EXPECT_EQ(syncer.getExecutionResult().getStatus(), ExecutionResult::kStatusSuccess);
    // The mount points can still be asked for after the run, although both letters have been
    // released by then.
    EXPECT_EQ(syncer.getSourceMountPoint(), "Z:\\");
    EXPECT_EQ(syncer.getTargetMountPoint(), "Y:\\");

    Args lines = toolLog();
    // One mount, the diskpart call with its four script lines, the export and two releases make
    // nine.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "mountvol Z:\\ /s");
    // Only the start is compared, because the rest is the path of the script file.
    EXPECT_EQ(lines[1].rfind("diskpart /s ", 0), 0u);
    EXPECT_EQ(Args(lines.begin() + 2, lines.begin() + 6),
              (Args{"script:Select Disk 3", "script:select partition 2", "script:remove", "script:assign letter=Y"}));
    // The export writes to Y and so comes before Y is released; the target goes first, then the
    // source.
    EXPECT_EQ(Args(lines.begin() + 6, lines.end()),
              (Args{"bcdedit /export Y:\\bcd.export", "mountvol Y:\\ /d", "mountvol Z:\\ /d"}));

    // The copy as it was when the letters went: BCD and BCD.LOG left out at every depth and in any case.
    EXPECT_TRUE(released("Y/EFI/Microsoft/Boot/bootmgfw.efi"));
    EXPECT_TRUE(released("Y/EFI/Boot/bootx64.efi"));
    EXPECT_TRUE(released("Y/EFI/Microsoft/Boot/BCD.LOG1"));
    EXPECT_FALSE(released("Y/EFI/Microsoft/Boot/BCD"));
    EXPECT_FALSE(released("Y/EFI/Microsoft/Boot/bcd.log"));
    EXPECT_FALSE(released("Y/EFI/Boot/Bcd"));
    EXPECT_TRUE(released("Y/bcd.export"));
    EXPECT_TRUE(logged("SystemVolumeGPTAuxVolumeSyncer::copyDirectory - Skipping file Bcd"));
    EXPECT_TRUE(logged("SystemVolumeGPTAuxVolumeSyncer::prepareTargetVolume - assign drive letter Y:\\ to EFI "
                       "partition on Disk 3"));

    // The script was the agent's own and is gone.
    std::ifstream in(root_->path() / "diskpart.script");
    // The fake diskpart stored the script's translated path. Checking that it is not empty keeps
    // the last check from passing merely because no path was read.
    std::string script;
    std::getline(in, script);
    EXPECT_FALSE(script.empty());
    EXPECT_FALSE(fs::exists(script));
}

// The tools' exit code 3 appears only in the log line; the task itself ends with -1. Running out
// of letters gives 5993 instead. With one free letter, Q goes to the source and none is left for
// the target, so only Q is released. A failing diskpart never assigned Y, so only Z is released,
// while a failing export releases both.
TEST_F(GptSyncerTest, EachFailingStepEndsTheTaskAndReleasesWhatWasPrepared)
{
    struct Case {
        const char* name;
        const char* freeLetters;
        const char* failingTool;
        int code;
        const char* logLine;
        Args released; // the letters removed again, in order
    } const cases[] = {
        {"one free letter",
         "Q",
         nullptr,
         5993,
         "SystemVolumeGPTAuxVolumeSyncer::prepareTargetVolume - No free drive letter avaiable, SystemState protection "
         "for GPT requires at least 2 free drive letters",
         {"mountvol Q:\\ /d"}},
        {"no free letter",
         "",
         nullptr,
         5993,
         "SystemVolumeGPTAuxVolumeSyncer::mountSystemVolume: No free drive letter avaiable",
         {}},
        {"diskpart fails",
         "YZ",
         "diskpart",
         -1,
         "SystemVolumeGPTAuxVolumeSyncer::prepareTargetVolume - failed to assign drive letter Y:\\ to EFI partition on "
         "Disk 3, error 3",
         {"mountvol Z:\\ /d"}},
        {"the export fails",
         "YZ",
         "bcdedit",
         -1,
         "SystemVolumeGPTAuxVolumeSyncer::exportBCD - failed to export BCD to Y:\\bcd.export, error 3",
         {"mountvol Y:\\ /d", "mountvol Z:\\ /d"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case needs a fresh log, fresh letters and no fail marks. The framework's own
        // TearDown then closes the last case.
        TearDown();
        SetUp();
        takeLettersBut(c.freeLetters);
        if (c.failingTool)
            failTool(c.failingTool);
        QuickGptSyncer syncer("\\\\?\\Volume{e5e5e5e5-0000-0000-0000-000000000001}\\", "3", nullptr, &session_, "");
        EXPECT_EQ(runToEnd(syncer), c.code);
        EXPECT_TRUE(logged(c.logLine)) << log_->text();
        Args removals;
        // The length check comes first because size() - 3 would wrap around on a shorter line and
        // make compare throw.
        for (const std::string& line : toolLog())
            if (line.size() > 3 && line.compare(line.size() - 3, 3, " /d") == 0)
                removals.push_back(line);
        EXPECT_EQ(removals, c.released);
        if (c.failingTool) {
            // The tool's output is logged line by line, trimmed.
            EXPECT_TRUE(logged("Access is denied.\n"));
            EXPECT_TRUE(logged("second line\n"));
        }
    }
}

// Follows the fallback: boot volume, its disk, that disk's partition table, then the entry with
// the EFI type. The "3" given to the syncer is the target disk and plays no part here; the 3 in
// the script is the partition's place in the table, counted from one.
TEST_F(GptSyncerTest, WithoutMountvolTheBootDisksEfiPartitionIsFoundByItsType)
{
    // The boot disk: a recovery partition, the EFI system partition as number 3, Windows as number 2.
    platform::testing::writeGptDisk(root_->path().string(), 0, 64ull << 20, "0b0b0b0b-0000-0000-0000-000000000000",
                                    {{"de94bba4-06d1-4d40-a16a-bfd50179d6ac", 2048, 4095},
                                     {platform::testing::kBasicDataGuid, 4096, 8191},
                                     {platform::testing::kEfiSystemGuid, 8192, 12287}});
    manager_->bootVolume = "\\\\?\\Volume{b0b0b0b0-0000-0000-0000-000000000001}\\";
    manager_->disksOfVolume[manager_->bootVolume] = {"\\\\.\\PHYSICALDRIVE0"};
    failTool("mountvol");
    QuickGptSyncer syncer("\\\\?\\Volume{e5e5e5e5-0000-0000-0000-000000000001}\\", "3", nullptr, &session_, "");
    EXPECT_EQ(syncer.prepareSourceVolume(), 0u);
    EXPECT_EQ(syncer.getSourceMountPoint(), "Z:\\");
    EXPECT_TRUE(
        logged("SystemVolumeGPTAuxVolumeSyncer::prepareSourceVolume - mountSystemVolume failed using mountvol"));
    Args lines = toolLog();
    // The failed mountvol call and the diskpart call come first, then three script lines. Unlike
    // the target's script, this one has no "remove".
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(Args(lines.begin() + 2, lines.end()),
              (Args{"script:Select Disk 0", "script:select partition 3", "script:assign letter=Z"}));

    // No disk under the boot volume: mountvol's failure stands.
    manager_->disksOfVolume.clear();
    QuickGptSyncer lost("\\\\?\\Volume{e5e5e5e5-0000-0000-0000-000000000001}\\", "3", nullptr, &session_, "");
    // The return type is unsigned, so -1 arrives as 4294967295 and the expected value needs the
    // cast.
    EXPECT_EQ(lost.prepareSourceVolume(), static_cast<uint32_t>(-1));
    EXPECT_TRUE(logged("SystemVolumeGPTAuxVolumeSyncer::prepareSourceVolume - failed to find disk of boot volume "
                       "\\\\?\\Volume{b0b0b0b0-0000-0000-0000-000000000001}\\"));
}

} // namespace
