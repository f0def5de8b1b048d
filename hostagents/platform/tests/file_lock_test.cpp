#include "hostagents/platform/file_lock.h"

#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/oracle_asm.h"
#include "hostagents/platform/oracle_crs.h"
#include "hostagents/platform/oracle_databases.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/service_control_manager_impl.h"
#include "hostagents/platform/sql_server_instances.h"
#include "hostagents/platform/testing/child_holder.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/vss_snapshot_store.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <set>
#include <sys/stat.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

constexpr int kProcesses = 2;
constexpr int kChangesEach = 100;

// The n-th change of one process, told apart from every other.
int changeNumber(int process, int n) { return process * 1000 + n; }

GUID guidOf(int number)
{
    GUID guid{};
    guid.Data1 = static_cast<uint32_t>(number);
    guid.Data4[7] = 1;
    return guid;
}

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-file-lock-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // Runs the changes of each process in a process of its own, all at once; true when every change said it was
    // made.
    static bool inProcessesAtOnce(const std::function<bool(int process, int n)>& change)
    {
        std::vector<pid_t> children;
        for (int p = 0; p < kProcesses; ++p) {
            pid_t child = ::fork();
            if (child == 0) {
                bool all = true;
                for (int n = 0; n < kChangesEach; ++n)
                    all = change(p, n) && all;
                ::_exit(all ? 0 : 1);
            }
            if (child < 0)
                return false;
            children.push_back(child);
        }
        bool all = true;
        for (pid_t child : children) {
            int status = 0;
            all = ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0 && all;
        }
        return all;
    }

    fs::path root_;
};

TEST_F(FileLockTest, RewritesOfTheSharedFilesByTwoProcessesAtOnceLoseNothing)
{
    struct Case {
        const char* file;
        std::function<bool(int)> add;       // adds the entry of that number
        std::function<std::set<int>()> all; // the numbers of the entries the file holds
    } cases[] = {
        {"volumes.xml",
         [](int number) { return appendVolumeElement("guid=\"" + guidText(guidOf(number)) + "\" folder=\"f\""); },
         [] {
             std::set<std::string> guids;
             for (const std::string& element : readVolumeElements())
                 guids.insert(volumeAttribute(element, "guid"));
             std::set<int> found;
             for (int p = 0; p < kProcesses; ++p)
                 for (int n = 0; n < kChangesEach; ++n)
                     if (guids.count(guidText(guidOf(changeNumber(p, n)))))
                         found.insert(changeNumber(p, n));
             return found;
         }},
        {"vss/snapshots.conf",
         [](int number) {
             VssSnapshotRecord record;
             record.snapshotId = guidOf(number);
             record.snapshotSetId = guidOf(number);
             record.providerId = guidOf(1);
             record.persistent = true;
             record.volumeName = L"\\\\?\\Volume{" + std::to_wstring(number) + L"}\\";
             return addVssSnapshotRecords({record});
         },
         [] {
             std::set<int> found;
             for (const VssSnapshotRecord& record : readVssSnapshotCatalog())
                 found.insert(static_cast<int>(record.snapshotId.Data1));
             return found;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        ASSERT_TRUE(inProcessesAtOnce([&](int p, int n) { return c.add(changeNumber(p, n)); }));
        std::set<int> expected;
        for (int p = 0; p < kProcesses; ++p)
            for (int n = 0; n < kChangesEach; ++n)
                expected.insert(changeNumber(p, n));
        EXPECT_EQ(c.all(), expected);
    }
}

TEST_F(FileLockTest, ALockThatCannotBeTakenIsNotHeldAndTheRewriteIsRefused)
{
    // The lock file's place is taken by a folder: nothing can lock it, and the file it guards is not written.
    fs::create_directories(root_ / "volumes.xml.lock" / "x");
    ExclusiveFileLock lock((root_ / "volumes.xml.lock").string());
    EXPECT_FALSE(lock.held());
    EXPECT_FALSE(appendVolumeElement("guid=\"{0e0e0e0e-0000-4000-8000-00000000000e}\" folder=\"f\""));
    EXPECT_FALSE(fs::exists(root_ / "volumes.xml"));
}

// The guarded files' rewrites, each taking its own lock file: 0 once done, else the facility's own failure, which is
// `timedOut` when the lock's wait ran past its limit.
struct GuardedRewrite {
    const char* lock;
    const char* guarded;
    std::function<int()> rewrite;
    int timedOut;
};

constexpr int kRefused = 1; // what a facility that answers true or false gives for false

const GuardedRewrite kGuardedRewrites[] = {
    {"volumes.xml.lock", "volumes.xml",
     [] { return appendVolumeElement("guid=\"{0e0e0e0e-0000-4000-8000-00000000000e}\" folder=\"f\"") ? 0 : kRefused; },
     kRefused},
    {"vss/snapshots.conf.lock", "vss/snapshots.conf",
     [] {
         VssSnapshotRecord record;
         record.snapshotId = guidOf(7);
         record.snapshotSetId = guidOf(7);
         record.providerId = guidOf(1);
         record.volumeName = L"\\\\?\\Volume{7}\\";
         return addVssSnapshotRecords({record}) ? 0 : kRefused;
     },
     kRefused},
    {"registry/HKLM.reg.lock", "registry/HKLM.reg",
     [] { return static_cast<int>(registry().createKey(RegistryRoot::LocalMachine, L"SOFTWARE\\Seeded")); },
     static_cast<int>(ERROR_TIMEOUT)},
    {"services/.lock", "services/seeded.conf",
     [] {
         ServiceConfig config;
         config.name = "Seeded";
         config.binaryPath = "/bin/true";
         FileServiceControlManager services;
         const uint32_t created = services.createService(config);
         return static_cast<int>(created == ERROR_SERVICE_EXISTS ? services.changeServiceDescription("Seeded", "again")
                                                                 : created);
     },
     static_cast<int>(ERROR_TIMEOUT)},
    {"oracle/ORCL.lock", "oracle/ORCL.xml",
     [] {
         OracleDatabase database;
         database.sid = "ORCL";
         return writeOracleDatabase(OracleDatabaseLock(database.sid), database);
     },
     ETIMEDOUT},
    {"oracle/crs.lock", "oracle/crs.xml", [] { return writeCrsState(CrsStateLock(), CrsState()); }, ETIMEDOUT},
    {"oracle/+ASM.lock", "oracle/+ASM.xml", [] { return writeAsmInstance(AsmInstanceLock(), AsmInstanceState()); },
     ETIMEDOUT},
    {"oracle/record.lock", "oracle/record.txt", [] { return appendOracleRecord("run\n"); }, ETIMEDOUT},
    {"sqlserver/MSSQLSERVER.lock", "sqlserver/MSSQLSERVER.xml",
     [] {
         SqlServerInstance instance;
         instance.name = "MSSQLSERVER";
         return writeSqlServerInstance(SqlServerInstanceLock(instance.name), instance);
     },
     ETIMEDOUT},
};

TEST_F(FileLockTest, LockFilesAreOnlyTheAgentsWhateverTheUmask)
{
    const mode_t umask = ::umask(0);
    for (const GuardedRewrite& c : kGuardedRewrites) {
        SCOPED_TRACE(c.lock);
        EXPECT_EQ(c.rewrite(), 0);
        struct stat st {};
        ASSERT_EQ(::stat((root_ / c.lock).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        // One left open to everybody by an earlier version is narrowed at its next use.
        ASSERT_EQ(::chmod((root_ / c.lock).c_str(), 0644), 0);
        EXPECT_EQ(c.rewrite(), 0);
        ASSERT_EQ(::stat((root_ / c.lock).c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    ::umask(umask);
}

// An account that cannot narrow a lock file open to others does not take it: anybody who can read it could hold it.
TEST_F(FileLockTest, ALockFileOpenToOthersThatCannotBeNarrowedIsRefused)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to act as another user";
    const std::string lockPath = (root_ / "shared.lock").string();
    ASSERT_TRUE(ExclusiveFileLock(lockPath).held());
    ASSERT_EQ(::chmod(lockPath.c_str(), 0644), 0); // made by root, readable by all
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ExclusiveFileLock lock(lockPath);
        const bool refused =
            !lock.held() && lock.errnoValue() == EPERM && lock.failure().find("narrowed") != std::string::npos;
        ::_exit(refused ? 0 : 1);
    }
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    struct stat st {};
    ASSERT_EQ(::stat(lockPath.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// A holder that never lets go makes the rewrite fail once the wait's limit has passed on the platform clock, with an
// error that names the lock and the holder's process; the rewrite fails with the lock's error and writes nothing.
TEST_F(FileLockTest, AWaitPastTheLimitFailsNamingTheLockAndItsHolder)
{
    for (const GuardedRewrite& c : kGuardedRewrites) {
        SCOPED_TRACE(c.lock);
        const std::string lockPath = (root_ / c.lock).string();
        const pid_t holder = testing::holdInChild([&] { return (new ExclusiveFileLock(lockPath))->held(); });
        ASSERT_GT(holder, 0);
        {
            testing::FakeClock clock;
            const auto start = clock.steadyNow();
            ExclusiveFileLock lock(lockPath);
            EXPECT_FALSE(lock.held());
            EXPECT_EQ(getLastError(), ERROR_TIMEOUT);
            EXPECT_EQ(lock.error(), ERROR_TIMEOUT);
            EXPECT_GE(clock.steadyNow() - start, kFileLockWaitLimit);
            EXPECT_NE(lock.failure().find(lockPath), std::string::npos) << lock.failure();
            EXPECT_NE(lock.failure().find("process " + std::to_string(holder) + " ("), std::string::npos)
                << lock.failure();
            EXPECT_EQ(c.rewrite(), c.timedOut);
            EXPECT_FALSE(fs::exists(root_ / c.guarded));
        }
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
        EXPECT_EQ(c.rewrite(), 0); // the lock dies with its holder
        EXPECT_TRUE(fs::exists(root_ / c.guarded));
    }
}

} // namespace
} // namespace platform
