/*
 * Runs the mount service's copyVirtualDisks on real files and checks what was copied, what the
 * disk records say afterwards and which code a refusal answers. The fixture puts a disk on D: and
 * its parent on E:, so one clone needs two syncers side by side. copy() builds a new CloneService
 * for each run, and its makeCloneSyncer can swap in a syncer that does not start. Copy faults are
 * written to faults.txt in the host's root. Tests that loop over cases call TearDown and SetUp
 * after each one, so the next case meets new files, records and log.
 */
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"

#include "hostagents/zurozira/common/velmor_exit_codes.h"
#include "hostagents/zurozira/disk/testing/diskpart_tool.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/syncers/hypervisor_smart_volume_syncer.h"
#include "hostagents/zurozira/syncers/testing/syncer_host.h"
#include "hostagents/zurozira/virtualization/tests/random_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Records every disk file it is asked the parent of, and knows of none.
class ParentRecordingService : public HypervManagementService {
public:
    explicit ParentRecordingService(std::vector<std::string>& asked)
        : HypervManagementService(WithoutConnection{}), asked_(asked)
    {}
    bool getParent(const std::string& diskPath, std::string& parentPath) override
    {
        // Recorded before the answer, so asking twice about one disk would show as two entries.
        asked_.push_back(diskPath);
        parentPath.clear();
        return false;
    }

private:
    // A reference into the test: the factory gives each service away as a unique_ptr, so the test
    // has no service left to read the list from.
    std::vector<std::string>& asked_;
};

// A syncer whose thread cannot be started.
class UnstartableSyncer : public HypervisorSmartVolumeSyncer {
public:
    using HypervisorSmartVolumeSyncer::HypervisorSmartVolumeSyncer;
    // The clone has to answer with this very number, which shows that a start failure's code is
    // passed on and not replaced by a general one.
    static constexpr int kStartFailure = 4242;
    int open(void*) override { return kStartFailure; }
};

// The clone as the agent runs it, but the syncer of the volume mounted at `unstartable` fails to start.
class CloneService : public HypervMountService {
public:
    CloneService(SessionContext* session, std::string unstartable)
        : HypervMountService(nullptr, session), unstartable_(std::move(unstartable))
    {}

protected:
    std::unique_ptr<VolumeSyncer> makeCloneSyncer(const CloneCopyPlan& entry, const std::string& folder) override
    {
        // The comparison is with the whole mount path as addVolume set it, drive, colon and
        // backslash, so a test must name the volume in the same form.
        if (entry.mountPath != unstartable_)
            return HypervMountService::makeCloneSyncer(entry, folder);
        return std::make_unique<UnstartableSyncer>(entry.volumeSet, entry.map, entry.files, getSession(), folder);
    }

private:
    std::string unstartable_;
};

// Two mounted restore volumes, D: and E:, each a folder volume copied by the real copy engine.
class CloneCopyTest : public syncers_testing::SyncerHost {
protected:
    void SetUp() override
    {
        SyncerHost::SetUp();
        // A fatal failure inside a helper returns from the helper only. The macro makes it end
        // SetUp too, before files are written to drives that were not seeded.
        ASSERT_NO_FATAL_FAILURE(seedForRealEngine("DE"));
        // Sizes of 3 MiB and 2 MiB and different seeds make the two files differ, so a copy that
        // landed under the other's name would fail the comparison.
        writeRandom("D:\\VMs\\child.avhdx", 3 << 20, 1);
        writeRandom("E:\\Base\\base.vhdx", 2 << 20, 2);
        set_ = std::make_shared<FakeRestoreVolumeSet>(std::make_shared<CallLog>(), "restore-set");
        addVolume("vol-d", "D:\\");
        addVolume("vol-e", "E:\\");
        disk_ = std::make_shared<VirtualDisk>();
        disk_->fileName = "D:\\VMs\\child.avhdx";
        disk_->parentFiles = {"E:\\Base\\base.vhdx"};
    }

    void writeRandom(const std::string& windowsPath, size_t size, unsigned seed)
    {
        virtualization_testing::writeRandomFile(hostPathOf(windowsPath), size, seed);
    }
    void addVolume(const std::string& uuid, const std::string& mountPoint)
    {
        // Each volume goes into the set twice, as a staging volume and as a syncer map. Both carry
        // the same uuid and mount point and have to stay in step, as they describe one volume.
        auto volume = std::make_shared<StagingVolume>();
        volume->setUuid(uuid);
        volume->setMountPoint(mountPoint);
        set_->addStagingVolume(volume);
        SyncerVolumeMetadataMap map;
        VolumeDetails details;
        details.setVolUuid(uuid);
        details.setMountPoint(mountPoint);
        map.setVolumeDetails(details);
        set_->syncerMaps.push_back(map);
    }
    bool same(const std::string& a, const std::string& b)
    {
        // cmp -s exits with 0 only for identical files. A missing copy gives another status, so it
        // counts as different and needs no check of its own.
        return std::system(("cmp -s '" + hostPathOf(a).string() + "' '" + hostPathOf(b).string() + "'").c_str()) == 0;
    }
    std::string acl(const std::string& windowsPath)
    {
        // Without the header and with numeric ids the text holds neither the file's path nor
        // account names, so one expected string fits every object on every host.
        return disk_testing::commandOutput("getfacl --omit-header --numeric --absolute-names '" +
                                           hostPathOf(windowsPath).string() + "'");
    }
    int copy(std::string& folder, const std::string& unstartable = "")
    {
        // The service lives for this one call, but the disk records are shared pointers. Renames
        // made by the clone therefore stay visible in disk_ and moreDisks_ after it returns, and
        // `folder` comes back as the service left it.
        CloneService service(&session_, unstartable);
        ExecutionResult step;
        HypervMountService::VirtualDiskList disks{disk_};
        disks.insert(disks.end(), moreDisks_.begin(), moreDisks_.end());
        return service.copyVirtualDisks(step, disks, folder, {set_});
    }

    std::shared_ptr<FakeRestoreVolumeSet> set_;
    std::shared_ptr<VirtualDisk> disk_;
    HypervMountService::VirtualDiskList moreDisks_;
};

TEST_F(CloneCopyTest, EachVolumeCopiesItsOwnFileAndTheRecordsNameTheCopies)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "the owner and access list need root";
    // A disk of the host's own volume is not copied, and says so.
    auto local = std::make_shared<VirtualDisk>();
    // Both names lie on C:, which is not a volume of the set, so the disk and its parent each get
    // a log line and keep their names.
    local->fileName = "C:\\Host\\local.vhdx";
    local->parentFiles = {"C:\\Host\\base.vhdx"};
    moreDisks_.push_back(local);
    // A map that names no mount path is passed over.
    set_->syncerMaps.push_back(SyncerVolumeMetadataMap());
    std::string folder = "C:\\clones\\vm1";
    ASSERT_EQ(copy(folder), 0) << log_->text();
    EXPECT_NE(log_->text().find("C:\\Host\\local.vhdx lies on no mounted volume"), std::string::npos);
    EXPECT_NE(log_->text().find("C:\\Host\\base.vhdx lies on no mounted volume"), std::string::npos);
    EXPECT_EQ(local->fileName, "C:\\Host\\local.vhdx");
    EXPECT_NE(log_->text().find("has no mount path; passed over"), std::string::npos);
    // The folder was passed without a closing backslash and comes back with one.
    EXPECT_EQ(folder, "C:\\clones\\vm1\\");
    EXPECT_TRUE(same("D:\\VMs\\child.avhdx", "C:\\clones\\vm1\\VMs\\child.avhdx"));
    EXPECT_TRUE(same("E:\\Base\\base.vhdx", "C:\\clones\\vm1\\Base\\base.vhdx"));
    EXPECT_EQ(disk_->fileName, "C:\\clones\\vm1\\VMs\\child.avhdx");
    EXPECT_EQ(disk_->parentFiles, std::vector<std::string>{"C:\\clones\\vm1\\Base\\base.vhdx"});
    // The owner and the group with id 0 get full access, the file's own group and others get none.
    // getfacl ends each object's entries with an empty line, hence the two line breaks at the end.
    const std::string expected = "user::rwx\ngroup::---\ngroup:0:rwx\nmask::rwx\nother::---\n\n";
    for (const char* object : {"C:\\clones\\vm1\\VMs\\child.avhdx", "C:\\clones\\vm1\\VMs",
                               "C:\\clones\\vm1\\Base\\base.vhdx", "C:\\clones\\vm1\\Base"}) {
        EXPECT_EQ(acl(object), expected) << object;
        EXPECT_EQ(fs::status(hostPathOf(object)).type() == fs::file_type::not_found, false) << object;
    }
    // The sources are as they were.
    EXPECT_EQ(fs::file_size(hostPathOf("D:\\VMs\\child.avhdx")), 3u << 20);
}

TEST_F(CloneCopyTest, WhatCouldOverwriteOrEscapeStopsTheCloneBeforeAnythingIsCopied)
{
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string folder;
        int code;
    };
    // In the first case the file on disk differs from the clone's target VMs\child.avhdx in letter
    // case only and still counts as being in the way. In the second, two steps up from Base lead
    // above the root of E: and into the neighbouring drive's folder. The lambdas capture the
    // fixture itself, so they act on the disk_ that the latest SetUp made.
    const Case cases[] = {
        {"a destination in other letter case", [&] { writeRandom("C:\\clones\\vm1\\vms\\CHILD.AVHDX", 10, 3); },
         "C:\\clones\\vm1", 5304},
        {"a parent climbing out of its volume", [&] { disk_->parentFiles = {"E:\\Base\\..\\..\\C\\secret"}; },
         "C:\\clones\\vm1", 1},
        {"a destination inside a source volume", [] {}, "D:\\clones", 1},
        {"a source that is a link",
         [&] {
             // The regular file has to go first, since a link cannot be created under a name that
             // exists.
             fs::remove(hostPathOf("E:\\Base\\base.vhdx"));
             fs::create_symlink("/etc/passwd", hostPathOf("E:\\Base\\base.vhdx"));
         },
         "C:\\clones\\vm1", 1},
        {"a folder on the way that is a link",
         [&] {
             fs::create_directories(hostPathOf("C:\\clones\\vm1"));
             // The link stands where the clone would make its VMs folder, so following it would
             // put the copy into C:\elsewhere.
             fs::create_directory_symlink(hostPathOf("C:\\elsewhere"), hostPathOf("C:\\clones\\vm1\\VMs"));
         },
         "C:\\clones\\vm1", 1},
        {"a relative folder", [] {}, "clones\\vm1", 5214},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(hostPathOf("C:\\clones"));
        fs::create_directories(hostPathOf("C:\\elsewhere"));
        // The folder is made before the files are checked; nothing goes into it.
        fs::create_directories(hostPathOf("C:\\clones\\vm1"));
        // Runs after the folders are reset and before the listing is taken, so what the case
        // itself puts there belongs to the "before" state.
        c.arrange();
        // Sorted, because find gives no fixed order. The listing covers all drives by name, so a
        // stray file or folder would show wherever it was made.
        const std::string before = disk_testing::commandOutput("find '" + root_->path().string() + "/drives' | sort");
        std::string folder = c.folder;
        EXPECT_EQ(copy(folder), c.code) << log_->text();
        EXPECT_EQ(disk_testing::commandOutput("find '" + root_->path().string() + "/drives' | sort"), before);
        EXPECT_EQ(disk_->fileName, "D:\\VMs\\child.avhdx");
        TearDown();
        SetUp();
    }
}

TEST_F(CloneCopyTest, AFailedCopyLeavesNoCopyAndAnswersItsOwnCode)
{
    // The copies as the engine would write them; a fault on one of them fails that volume's engine.
    const std::string childCopy = hostPathOf("C:\\clones\\vm1\\VMs\\child.avhdx").string();
    const std::string baseCopy = hostPathOf("C:\\clones\\vm1\\Base\\base.vhdx").string();
    struct Case {
        const char* name;
        std::string faults;
        bool cancel;
        // Here -1 is a marker and not an expected answer: the case then accepts any code except 0
        // and 5305, the code of a full target.
        int code;
    };
    // The number after CreateFile is the Windows error the call reports: 112 is a full disk, 5 is
    // access denied.
    const Case cases[] = {
        // The engine's first write to the target is its check file there.
        {"a full target", "CreateFile 112 0 " + hostPathOf("C:\\clones\\vm1\\.talvoro_write_check").string() + "\n",
         false, 5305},
        {"a refused target", "CreateFile 5 0 " + baseCopy + "\n", false, -1},
        {"a cancel", "", true, 5140},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Opening the stream empties the file, so the cancel case runs with no faults. The
        // temporary stream is closed at the end of the statement, which puts the text on disk
        // before the copy starts.
        std::ofstream(root_->path() / "faults.txt") << c.faults;
        if (c.cancel)
            session_.setCancelled();
        std::string folder = "C:\\clones\\vm1";
        const int code = copy(folder);
        if (c.code == -1) {
            EXPECT_NE(code, 0);
            EXPECT_NE(code, 5305);
        } else {
            EXPECT_EQ(code, c.code) << log_->text();
        }
        // Neither copy may stay, although a fault names at most one volume's target: a clone with
        // half of its disk chain is of no use.
        EXPECT_FALSE(fs::exists(childCopy));
        EXPECT_FALSE(fs::exists(baseCopy));
        EXPECT_EQ(disk_->fileName, "D:\\VMs\\child.avhdx");
        EXPECT_EQ(disk_->parentFiles, std::vector<std::string>{"E:\\Base\\base.vhdx"});
        // The log shows that the step after the copying was not reached.
        EXPECT_EQ(log_->text().find("Updating permissions"), std::string::npos);
        TearDown();
        SetUp();
    }
}

TEST_F(CloneCopyTest, ADiskWhoseParentsCameFilledIsNotAskedForThemAgain)
{
    std::vector<std::string> asked;
    // The service is built from a lambda that refers to the local list, so it must not be used
    // once this test has ended.
    HypervManagementService::setFactory([&] { return std::make_unique<ParentRecordingService>(asked); });
    // A disk without parents on a mounted volume is asked: the fake is the one the copy uses.
    auto single = std::make_shared<VirtualDisk>();
    single->fileName = "D:\\VMs\\single.vhdx";
    writeRandom(single->fileName, 4096, 4);
    moreDisks_.push_back(single);
    std::string folder = "C:\\clones\\vm1";
    const int code = copy(folder);
    // Reset before the ASSERT, which returns from the test on failure and would leave a factory
    // pointing at a list that is gone.
    HypervManagementService::setFactory(nullptr);
    ASSERT_EQ(code, 0) << log_->text();
    // Only the disk that came without parents was asked about. The other one kept its listed
    // parent, which was copied and renamed with it.
    EXPECT_EQ(asked, std::vector<std::string>{"D:\\VMs\\single.vhdx"});
    EXPECT_EQ(disk_->parentFiles, std::vector<std::string>{"C:\\clones\\vm1\\Base\\base.vhdx"});
    EXPECT_TRUE(same("E:\\Base\\base.vhdx", "C:\\clones\\vm1\\Base\\base.vhdx"));
}

TEST_F(CloneCopyTest, OneSyncerFailingStopsTheOtherAndLeavesNoCopy)
{
    const std::string childCopy = hostPathOf("C:\\clones\\vm1\\VMs\\child.avhdx").string();
    const std::string baseCopy = hostPathOf("C:\\clones\\vm1\\Base\\base.vhdx").string();
    struct Case {
        const char* name;
        std::string large;  // the file whose copy is still running when the other syncer fails
        std::string copyOf; // and the Linux path of its copy
        std::string faults;
        std::string unstartable;
        int code;
    };
    // The engine's exit status for a file it was given and could not copy.
    const int notCopied = velmorExitCodeToErrorCode(27);
    const Case cases[] = {
        {"D: fails on its first write while E: copies", "E:\\Base\\base.vhdx", baseCopy,
         "CreateFile 5 0 " + childCopy + "\n", "", notCopied},
        {"E: fails to start while D: copies", "D:\\VMs\\child.avhdx", childCopy, "", "E:\\",
         UnstartableSyncer::kStartFailure},
    };
    // Large enough that a copy at page-cache speed is still running at the watcher's next look, a second on.
    constexpr uintmax_t kLarge = uintmax_t{3} << 30;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the small file from SetUp. head cuts the endless text at exactly kLarge bytes,
        // and the shell's status is that of head, the last command of the pipe.
        ASSERT_EQ(std::system(("yes 0123456789abcdef | head -c " + std::to_string(kLarge) + " > '" +
                               hostPathOf(c.large).string() + "'")
                                  .c_str()),
                  0);
        std::ofstream(root_->path() / "faults.txt") << c.faults;
        // The largest copy of the large file seen while the clone runs.
        std::atomic<bool> done{false};
        std::atomic<uintmax_t> largest{0};
        std::thread watcher([&] {
            while (!done) {
                std::error_code error;
                // The copy is absent at first and is removed at the end, so errors are expected
                // here. The overload with an error code matters: an exception leaving this thread
                // would end the whole program.
                const uintmax_t size = fs::file_size(c.copyOf, error);
                if (!error && size > largest)
                    largest = size;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::string folder = "C:\\clones\\vm1";
        const int code = copy(folder, c.unstartable);
        // Set before the join, or the watcher would loop for ever. No ASSERT may stand between the
        // thread's start and its join, since leaving the scope with a joinable thread ends the
        // program.
        done = true;
        watcher.join();
        EXPECT_EQ(code, c.code) << log_->text();
        // The other syncer was stopped before it had copied its file, and what it wrote is gone.
        EXPECT_TRUE(logged("Received quit notification. Terminating process"));
        EXPECT_LT(largest, kLarge);
        EXPECT_FALSE(fs::exists(childCopy));
        EXPECT_FALSE(fs::exists(baseCopy));
        // Folders may stay behind, but nothing else may, so a partial copy or a helper file of the
        // engine would be found as well.
        EXPECT_EQ(disk_testing::commandOutput("find '" + hostPathOf("C:\\clones").string() + "' ! -type d"), "");
        EXPECT_EQ(disk_->fileName, "D:\\VMs\\child.avhdx");
        EXPECT_EQ(disk_->parentFiles, std::vector<std::string>{"E:\\Base\\base.vhdx"});
        EXPECT_EQ(log_->text().find("Updating permissions"), std::string::npos);
        TearDown();
        SetUp();
    }
}

} // namespace
