#include "hostagents/filterdriver/src/service/driver_port.h"

#include "hostagents/filterdriver/src/service/bitmap_file.h"
#include "hostagents/filterdriver/src/service/bitmap_store.h"
#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/filterdriver/src/service/tracked_file_list.h"
#include "hostagents/filterdriver/src/service/tracking_control.h"
#include "hostagents/filterdriver/src/service/tests/bitmap_store_fixture.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/filter_port_wire.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/overlapped_io.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/wide_text.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <functional>
#include <future>
#include <map>
#include <regex>
#include <set>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace driver_port_test {

using ebr_testing::bitRange;
using ebr_testing::setBits;
using namespace std::chrono_literals;

constexpr uint64_t kMiB = 1048576;

uint64_t realFileTime()
{
    const auto since1970 =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
    return static_cast<uint64_t>(since1970.count()) * 10 + 116444736000000000ull;
}

// Bitmaps of a tracked file of volume C, the minifilter stand-in of the seeded root, and the service's connection
// to it; the service's log lines gathered for the test to read.
class DriverPortTest : public ebr_testing::BitmapStoreTest {
protected:
    void SetUp() override
    {
        BitmapStoreTest::SetUp();
        ebr::SetLevelMask((1u << ebr::kMessageIndexes) - 1);
        std::string volume = "0c0c0c0c-0000-0000-0000-00000000000c";
        ASSERT_EQ(platform::uuidFromString(platform::fromUtf8(volume), volume_), 0);
        ::testing::internal::CaptureStdout();
        const uint32_t listed = ebr::InitTrackedFileList();
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(listed, 0u);
    }
    void TearDown() override
    {
        ::testing::internal::CaptureStdout();
        ebr::ResetDriverPortForTesting();
        ebr::ShutdownTrackedFileList();
        ::testing::internal::GetCapturedStdout();
        stopStandIn();
        BitmapStoreTest::TearDown();
    }

    std::string standIn() const { return (root_.path() / "tools" / "zur-minifilter").string(); }
    std::string socketPath() const
    {
        return (root_.path() / "activity_monitor" / "port" / "TalvoroActivityFilterPort").string();
    }

    // Runs the stand-in (as the seeded root has it) until it listens; its errors go to standIn.err.
    void startStandIn(const std::vector<std::string>& arguments = {})
    {
        std::vector<std::string> command{standIn(), "serve"};
        command.insert(command.end(), arguments.begin(), arguments.end());
        standInPid_ = spawn(command, "", (root_.path() / "standIn.err").string());
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!listening()) {
            int status = 0;
            ASSERT_EQ(::waitpid(standInPid_, &status, WNOHANG), 0) << readFile(root_.path() / "standIn.err");
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(10ms);
        }
    }
    void stopStandIn()
    {
        if (standInPid_ <= 0)
            return;
        ::kill(standInPid_, SIGTERM);
        ::waitpid(standInPid_, nullptr, 0);
        standInPid_ = -1;
    }
    bool listening() const
    {
        int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        const platform::filter_port_wire::PortAddress address(platform::filter_port_wire::kActivityPortName);
        const bool up = address.valid() && ::connect(fd, address.address(), address.size()) == 0;
        ::close(fd);
        return up;
    }
    static pid_t spawn(const std::vector<std::string>& command, const std::string& input, const std::string& errors)
    {
        // Built before the fork: the child of a threaded process may not allocate (another thread may have held the
        // allocator's lock at the fork, and the child would hang before its exec).
        std::vector<char*> argv;
        for (const std::string& word : command)
            argv.push_back(const_cast<char*>(word.c_str()));
        argv.push_back(nullptr);
        pid_t child = ::fork();
        if (child == 0) {
            if (!input.empty()) {
                int fd = ::open(input.c_str(), O_RDONLY);
                ::dup2(fd, 0);
            }
            if (!errors.empty()) {
                int fd = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
                ::dup2(fd, 2);
                ::dup2(fd, 1);
            }
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        return child;
    }
    // A subcommand of the stand-in: its exit code.
    int tool(const std::vector<std::string>& arguments, const std::string& input = "")
    {
        std::vector<std::string> command{standIn()};
        command.insert(command.end(), arguments.begin(), arguments.end());
        int status = 0;
        ::waitpid(spawn(command, input, (root_.path() / "tool.err").string()), &status, 0);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    // A file of C:\data added to the service's tracked-file list (and so to the registry value the stand-in reads),
    // with one bitmap in 4096-byte blocks; its Linux path.
    fs::path trackFile(const std::string& name, uint64_t size)
    {
        const fs::path file = root_.path() / "drives" / "C" / "data" / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file).close();
        fs::resize_file(file, size);
        fileId_ = inodeOf(file);
        path_ = L"C:\\data\\" + platform::fromUtf8(name);
        ::testing::internal::CaptureStdout();
        bool changed = false;
        EXPECT_EQ(ebr::AddTrackedFile(path_, volume_, fileId_, changed), 0u);
        EXPECT_TRUE(changed);
        ::testing::internal::GetCapturedStdout();
        clock_.advance(1ms);
        uint64_t id = 0;
        ::testing::internal::CaptureStdout();
        EXPECT_TRUE(
            ebr::CreateNewBitmap(volume_, fileId_, static_cast<uint32_t>((size / 4096 + 7) / 8), 4096, size, &id));
        ::testing::internal::GetCapturedStdout();
        bitmapId_ = id;
        return file;
    }
    std::string bitmapFile()
    {
        auto data = ebr::BitmapsOfFile(volume_, fileId_);
        return data.empty() ? std::string() : readFile(hostOf(data.front()->Path));
    }

    void connect()
    {
        ::testing::internal::CaptureStdout();
        const uint32_t connected = ebr::ConnectToDriver();
        const bool started = eventually([] { return ebr::RunningServiceThreads() == ebr::kServiceThreadCount; });
        ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(connected, 0u);
        ASSERT_TRUE(started);
    }
    // Waits (10 s at most) until the service has handled `count` more messages than `before`.
    static bool handled(uint64_t before, uint64_t count = 1)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (ebr::HandledMessageCount() < before + count) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    static bool eventually(const std::function<bool()>& condition)
    {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }
    std::string fileIdText() const
    {
        char text[32];
        std::snprintf(text, sizeof text, "0x%016llx", static_cast<unsigned long long>(fileId_));
        return text;
    }

    GUID volume_{};
    uint64_t fileId_ = 0;
    uint64_t bitmapId_ = 0;
    std::wstring path_;
    pid_t standInPid_ = -1;
};

TEST_F(DriverPortTest, Connect)
{
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::ConnectToDriver(), 0x80070002u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FilterConnectCommunications Port failed\n");
    EXPECT_EQ(ebr::RunningServiceThreads(), 0);

    startStandIn();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::ConnectToDriver(), 0u);
    EXPECT_TRUE(eventually([] { return ebr::RunningServiceThreads() == 4; }));
    const platform::HANDLE shutdown = ebr::ServiceThreadShutdownEvent();
    ASSERT_NE(shutdown, nullptr);
    EXPECT_EQ(platform::waitForSingleObject(shutdown, 0), platform::WAIT_TIMEOUT_);
    EXPECT_EQ(ebr::ConnectToDriver(), 1247u);
    ebr::DisconnectFromDriver();
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(ebr::RunningServiceThreads(), 0);
    // A wait that took the event's handle before the disconnect still waits on that event, now set: the handle was
    // not closed under it (and so never names a file opened since).
    const int opened = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(ebr::ServiceThreadShutdownEvent(), shutdown);
    EXPECT_EQ(platform::waitForSingleObject(shutdown, 0), platform::WAIT_OBJECT_0);
    ::close(opened);
    // The next connection begins with it reset.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::ConnectToDriver(), 0u);
    EXPECT_EQ(platform::waitForSingleObject(shutdown, 0), platform::WAIT_TIMEOUT_);
    ebr::DisconnectFromDriver();
    ::testing::internal::GetCapturedStdout();
    size_t started = 0, ended = 0;
    for (size_t at = 0; (at = log.find("Service thread started\n", at)) != std::string::npos; ++at)
        ++started;
    for (size_t at = 0; (at = log.find("Service thread shutdown\n", at)) != std::string::npos; ++at)
        ++ended;
    EXPECT_EQ(started, 4u) << log;
    EXPECT_EQ(ended, 4u) << log;
}

TEST_F(DriverPortTest, Gone)
{
    startStandIn();
    connect();
    ::testing::internal::CaptureStdout();
    ::kill(standInPid_, SIGKILL);
    ::waitpid(standInPid_, nullptr, 0);
    standInPid_ = -1;
    // Each thread's pending receive fails, and the receives it cannot post after it are told once per run.
    std::this_thread::sleep_for(2500ms);
    const auto stopping = std::chrono::steady_clock::now();
    ebr::DisconnectFromDriver();
    const auto stopTime = std::chrono::steady_clock::now() - stopping;
    const std::string log = ::testing::internal::GetCapturedStdout();
    const auto count = [&log](const std::string& line) {
        size_t found = 0;
        for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; ++at)
            ++found;
        return found;
    };
    EXPECT_EQ(count("FilterGetMessage failed: "), 4u) << log;
    EXPECT_EQ(count("Unexpected result 0x8007006d from FilterGetMessage\n"), 4u) << log;
    EXPECT_EQ(count("Service thread shutdown\n"), 4u) << log;
    EXPECT_LT(stopTime, 900ms); // the retry pause does not hold up the stop

    // A stand-in killed with its socket left behind is replaced by the next one.
    ebr::ResetDriverPortForTesting();
    startStandIn();
    connect();
}

TEST_F(DriverPortTest, Service)
{
    // The seeded root has the stand-in registered as the driver's service.
    platform::ServiceControlManager& manager = platform::serviceControlManager();
    ASSERT_EQ(manager.startService("TalvoroActivityMonitor", {}), 0u);
    struct Stopper {
        ~Stopper()
        {
            platform::ServiceStatus status;
            if (platform::serviceControlManager().queryServiceStatus("TalvoroActivityMonitor", status) == 0 &&
                status.processId > 0 && status.currentState != platform::SERVICE_STOPPED)
                ::kill(status.processId, SIGKILL);
        }
    } stopper;
    EXPECT_TRUE(eventually([&] { return listening(); }));
    connect();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::DumpDriverInfo(), 0);
    ebr::DisconnectFromDriver();
    ::testing::internal::GetCapturedStdout();

    platform::ServiceStatus status;
    EXPECT_EQ(manager.controlService("TalvoroActivityMonitor", platform::SERVICE_CONTROL_STOP, status), 0u);
    EXPECT_TRUE(eventually([&] {
        return manager.queryServiceStatus("TalvoroActivityMonitor", status) == 0 &&
               status.currentState == platform::SERVICE_STOPPED;
    }));
    EXPECT_EQ(status.win32ExitCode, 0u);
    EXPECT_FALSE(fs::exists(socketPath()));
}

TEST_F(DriverPortTest, Info)
{
    // Local time five hours east of UTC, so that a time printed in UTC shows.
    const char* zone = std::getenv("TZ");
    const std::string savedZone = zone ? zone : "";
    ::setenv("TZ", "XYZ-5", 1);
    ::tzset();
    startStandIn();
    connect();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::DumpDriverInfo(), 0);
    const std::string log = ::testing::internal::GetCapturedStdout();
    if (zone)
        ::setenv("TZ", savedZone.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
    std::smatch started;
    const std::regex first(
        R"(^Mini-filter version 1\.0\.0\.0 started at (\d{4})-(\d\d)-(\d\d) (\d\d):(\d\d):(\d\d)\.\d{3}
)");
    ASSERT_TRUE(std::regex_search(log, started, first)) << log;
    std::tm fields{};
    fields.tm_year = std::stoi(started[1]) - 1900;
    fields.tm_mon = std::stoi(started[2]) - 1;
    fields.tm_mday = std::stoi(started[3]);
    fields.tm_hour = std::stoi(started[4]);
    fields.tm_min = std::stoi(started[5]);
    fields.tm_sec = std::stoi(started[6]);
    const time_t printedAsUtc = ::timegm(&fields);
    EXPECT_LT(std::abs(static_cast<long>(printedAsUtc - (std::time(nullptr) + 5 * 3600))), 60L) << log;
    EXPECT_EQ(log.substr(log.find('\n') + 1),
              "   Not started during boot; previous shutdown was clean; no older driver already loaded\n"
              "   0 messages loaded from disk on startup\n"
              "   0 messages vaulted\n"
              "   0 messages sent from the vault\n"
              "   Messages loaded on startup status: Doesn't exist\n"
              "   0 files pending to be marked unreliable\n");

    ::testing::internal::CaptureStdout();
    ebr::ResetDriverPortForTesting();
    ::testing::internal::GetCapturedStdout();
    stopStandIn();
    startStandIn({"--load-status", "11"});
    connect();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::DumpDriverInfo(), 0);
    EXPECT_NE(::testing::internal::GetCapturedStdout().find("   Messages loaded on startup status: <unkown>\n"),
              std::string::npos);
}

TEST_F(DriverPortTest, Table)
{
    trackFile("disk.bin", kMiB);
    startStandIn();
    connect();
    const std::string own = std::to_string(::getpid());
    const std::string volume = "0c0c0c0c-0000-0000-0000-00000000000c";
    const std::string id = std::to_string(fileId_);
    const uint64_t early = realFileTime();
    // Stamps ahead of every message the stand-in makes itself during the test.
    const uint64_t atTime = early + 500000000ull, laterTime = early + 1000000000ull;
    const std::string at = std::to_string(atTime);
    const std::string later = std::to_string(laterTime);

    struct MessageCase {
        std::string name;
        std::vector<std::string> options;
        std::string expectedLog; // the whole log when it starts with "=", else a part of it
        std::function<void()> check;
    };
    const std::vector<MessageCase> cases = {
        {"79 bytes",
         {"--size", "79", "--pid", "1"},
         "=Message too small (79 bytes)\n",
         [] { EXPECT_EQ(ebr::LastMessageTime(), 0u); }},
        {"80 bytes",
         {"--size", "80", "--type", "1812", "--pid", "1", "--file-id", id},
         "opened by PID 1\n",
         [] { EXPECT_NE(ebr::LastMessageTime(), 0u); }},
        {"wrong magic",
         {"--magic", "0x12345678", "--timestamp", later},
         "=Magic number incorrect, expected 0x092abb38 but was 0x12345678\n",
         [&] { EXPECT_LT(ebr::LastMessageTime(), laterTime); }},
        {"own write",
         {"--pid", own, "--timestamp", later, "--volume", volume, "--file-id", id, "--offset", "0", "--length",
          "65536"},
         "Skipping processing message because this process performed the file operation\n",
         [&] {
             EXPECT_EQ(ebr::LastMessageTime(), laterTime);
             EXPECT_TRUE(setBits(bitmapFile()).empty());
         }},
        {"own verify",
         {"--type", "1194", "--pid", own, "--timestamp", at, "--volume", volume, "--file-id", id},
         "verify FSCTL\n",
         [&] {
             EXPECT_TRUE(ebr::AreBitmapsVerifiedSince(volume_, fileId_, atTime));
             EXPECT_EQ(ebr::LastMessageTime(), laterTime); // never lowered
         }},
        {"open with unreported changes",
         {"--type", "1812", "--pid", "77", "--unreported", "--volume", volume, "--file-id", id},
         "FileId " + fileIdText() + " opened by PID 77\n",
         [&] {
             const std::string bitmap = bitmapFile();
             ASSERT_GT(bitmap.size(), 63u);
             EXPECT_EQ(bitmap[63], 1); // UntrackedChanges
         }},
        {"newer sync notification",
         {"--type", "1193", "--timestamp", later},
         "Message queue sync notification received at " + later + "\n",
         [&] { EXPECT_EQ(ebr::LastSyncNotificationTime(), laterTime); }},
        {"older sync notification",
         {"--type", "1193", "--timestamp", at},
         "received at " + at + "\n",
         [&] { EXPECT_EQ(ebr::LastSyncNotificationTime(), laterTime); }},
        {"unknown type", {"--type", "0x1234", "--pid", "1"}, "Unknown message type 0x1234\n", [] { SUCCEED(); }},
        {"reply length",
         {"--type", "2587", "--pid", "1", "--reply-length", "48"},
         "ReplyLength 48, MessageId 0x000000000000",
         [] { SUCCEED(); }},
    };
    for (const MessageCase& c : cases) {
        SCOPED_TRACE(c.name);
        const uint64_t before = ebr::HandledMessageCount();
        ::testing::internal::CaptureStdout();
        std::vector<std::string> arguments{"post"};
        arguments.insert(arguments.end(), c.options.begin(), c.options.end());
        const int code = tool(arguments);
        const bool done = handled(before);
        const std::string log = ::testing::internal::GetCapturedStdout();
        ASSERT_EQ(code, 0) << readFile(root_.path() / "tool.err");
        ASSERT_TRUE(done);
        if (c.expectedLog[0] == '=')
            EXPECT_EQ(log, c.expectedLog.substr(1));
        else
            EXPECT_NE(log.find(c.expectedLog), std::string::npos) << log;
        c.check();
    }
}

TEST_F(DriverPortTest, Write)
{
    startStandIn();
    const fs::path file = trackFile("disk.bin", kMiB);
    connect();
    std::string data(131072, '\0');
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<char>(i * 7 + 1);
    writeFile(root_.path() / "data.in", data);

    // Until command 0 the stand-in knows the list as it was at its start: a file tracked since is not reported.
    ASSERT_EQ(tool({"write", "C:\\data\\disk.bin", "0", "4096"}, (root_.path() / "data.in").string()), 0);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::NotifyTrackingChanged(), 0);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "Notified filter driver of file tracking changes\n");

    const uint64_t before = ebr::HandledMessageCount();
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(tool({"write", "C:\\data\\disk.bin", "65536", "131072"}, (root_.path() / "data.in").string()), 0)
        << readFile(root_.path() / "tool.err");
    EXPECT_TRUE(eventually([&] { return !setBits(bitmapFile()).empty(); }));
    const std::string handledLog = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(setBits(bitmapFile()), bitRange(16, 47)) << handledLog;
    EXPECT_GE(ebr::HandledMessageCount(), before + 1);
    const std::string content = readFile(file);
    ASSERT_EQ(content.size(), kMiB);
    EXPECT_EQ(content.substr(0, 4096), data.substr(0, 4096)); // the first replay wrote all the same
    EXPECT_EQ(content.substr(4096, 65536 - 4096), std::string(65536 - 4096, '\0'));
    EXPECT_EQ(content.substr(65536, 131072), data);
    EXPECT_EQ(content.substr(196608), std::string(kMiB - 196608, '\0'));

    // A size change: the file shrinks to 512 KiB, the bitmap says so and marks every block from the new end on.
    ASSERT_EQ(tool({"truncate", file.string(), "524288"}), 0) << readFile(root_.path() / "tool.err");
    ::testing::internal::CaptureStdout();
    EXPECT_TRUE(eventually([&] {
        const std::string bitmap = bitmapFile();
        return bitmap.size() > 62 && bitmap[62] == 1 && setBits(bitmap).count(128) == 1;
    }));
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::file_size(file), 524288u);
    EXPECT_EQ(setBits(bitmapFile()).count(128), 1u);
    EXPECT_EQ(setBits(bitmapFile()).count(127), 0u);

    // A short standard input writes nothing.
    writeFile(root_.path() / "short.in", "abc");
    EXPECT_NE(tool({"write", file.string(), "0", "10"}, (root_.path() / "short.in").string()), 0);
    EXPECT_EQ(readFile(file).substr(0, 3), data.substr(0, 3));
}

TEST_F(DriverPortTest, Control)
{
    trackFile("disk.bin", kMiB);
    startStandIn();

    // Commands without a connection fail with the invalid handle, logged.
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::NotifyTrackingChanged(), static_cast<int32_t>(0x80070006));
    EXPECT_EQ(ebr::RequestMessageQueueSync(), static_cast<int32_t>(0x80070006));
    EXPECT_EQ(ebr::DumpDriverInfo(), static_cast<int32_t>(0x80070006));
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "FilterSendMessage failed: -2147024890 (0x80070006)\n"
                                                        "FilterSendMessage failed: -2147024890 (0x80070006)\n"
                                                        "FilterSendMessage failed: -2147024890 (0x80070006)\n");

    connect();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::SendFileControl(L"C:\\data\\missing.bin", ebr::kVerifyControlCode), 2u);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");

    // Code 0 only opens and closes the file: no verification comes of it.
    const uint64_t start = realFileTime();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::SendFileControl(path_, 0), 0u);
    EXPECT_EQ(ebr::RequestMessageQueueSync(), 0);
    EXPECT_TRUE(eventually([&] { return ebr::LastSyncNotificationTime() >= start; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(ebr::AreBitmapsVerifiedSince(volume_, fileId_, start));

    // The verify control on the tracked file stamps its VerifiedTime; held, it and a sync wait for the release.
    EXPECT_EQ(tool({"hold"}), 0);
    const uint64_t held = realFileTime();
    EXPECT_EQ(ebr::SendFileControl(path_, ebr::kVerifyControlCode), 0u);
    EXPECT_EQ(ebr::RequestMessageQueueSync(), 0);
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(ebr::AreBitmapsVerifiedSince(volume_, fileId_, start));
    EXPECT_LT(ebr::LastSyncNotificationTime(), held);
    EXPECT_EQ(tool({"release"}), 0);
    EXPECT_TRUE(eventually([&] { return ebr::AreBitmapsVerifiedSince(volume_, fileId_, start); }));
    EXPECT_TRUE(eventually([&] { return ebr::LastSyncNotificationTime() >= held; }));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("verify FSCTL\n"), std::string::npos) << log;

    // The control on a file that is not tracked is taken, and nothing is verified.
    writeFile(root_.path() / "drives" / "C" / "data" / "other.bin", "x");
    EXPECT_EQ(ebr::SendFileControl(L"C:\\data\\other.bin", ebr::kVerifyControlCode), 0u);
}

TEST_F(DriverPortTest, Bypass)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "fanotify needs root";
    const fs::path file = trackFile("disk.bin", kMiB);
    startStandIn();
    if (readFile(root_.path() / "standIn.err").find("fanotify refused") != std::string::npos)
        GTEST_SKIP() << "fanotify is refused here: " << readFile(root_.path() / "standIn.err");
    connect();
    ::testing::internal::CaptureStdout();
    ASSERT_EQ(ebr::NotifyTrackingChanged(), 0);
    const std::string dd = "dd if=/dev/zero of='" + file.string() + "' bs=4096 count=2 seek=3 conv=notrunc 2>/dev/null";
    const uint64_t before = ebr::HandledMessageCount();
    ASSERT_EQ(std::system(dd.c_str()), 0);
    // Its open, at least one modification, and its close.
    EXPECT_TRUE(eventually([&] {
        const std::string bitmap = bitmapFile();
        return bitmap.size() > 63 && bitmap[63] == 1 && ebr::HandledMessageCount() >= before + 3;
    }));
    const std::string log = ::testing::internal::GetCapturedStdout();
    EXPECT_NE(log.find("UnreportedChanges yes"), std::string::npos) << log;
    EXPECT_NE(log.find("opened by PID"), std::string::npos) << log;
    EXPECT_TRUE(setBits(bitmapFile()).empty()); // no offsets were reported, so no bit claims to know them
}


// The waits of the tracking control run on the test clock: each pause the procedure begins is let run out at once,
// and the pauses are kept in the order they came.
class TrackingControlTest : public DriverPortTest {
protected:
    // Runs the call on a thread of its own, lets each of its pauses run out (calling beforePause with the pause's
    // number first), and gives back its result; the call's log lines go to log_.
    uint32_t runWaiting(const std::function<uint32_t()>& call,
                        const std::function<void(size_t)>& beforePause = [](size_t) {})
    {
        waited_.clear();
        ::testing::internal::CaptureStdout();
        auto result = std::async(std::launch::async, call);
        std::chrono::milliseconds next = 50ms;
        while (result.wait_for(0s) != std::future_status::ready) {
            if (!clock_.awaitWait(next, begun_[next.count()] + 1, 100ms))
                continue;
            ++begun_[next.count()];
            beforePause(waited_.size());
            waited_.push_back(next);
            clock_.advance(next);
            next = std::min(next * 2, std::chrono::milliseconds(5000));
        }
        const uint32_t code = result.get();
        log_ = ::testing::internal::GetCapturedStdout();
        return code;
    }
    // A new connection to the same stand-in, which may take a moment to see the old one go.
    void reconnect()
    {
        ::testing::internal::CaptureStdout();
        ebr::ResetDriverPortForTesting();
        const bool connected = eventually([] {
            if (ebr::ConnectToDriver() == 0)
                return true;
            std::this_thread::sleep_for(20ms);
            return false;
        });
        ::testing::internal::GetCapturedStdout();
        ASSERT_TRUE(connected);
    }
    // The test clock at the real time, so that the stand-in's own stamps and the procedures' times compare.
    void realTime() { clock_.setNow(std::chrono::system_clock::now()); }
    // Posts a message of another process stamped `stamp` and waits until the service handled it.
    void postStamped(uint64_t stamp)
    {
        const uint64_t before = ebr::HandledMessageCount();
        ASSERT_EQ(tool({"post", "--type", "1812", "--pid", "1", "--timestamp", std::to_string(stamp)}), 0);
        ASSERT_TRUE(handled(before));
    }
    static std::vector<std::chrono::milliseconds> backOff(size_t longPauses)
    {
        std::vector<std::chrono::milliseconds> pauses{50ms, 100ms, 200ms, 400ms, 800ms, 1600ms, 3200ms};
        pauses.insert(pauses.end(), longPauses, 5000ms);
        return pauses;
    }

    std::map<int64_t, size_t> begun_; // pauses begun so far on this test's clock, by length
    std::vector<std::chrono::milliseconds> waited_;
    std::string log_;
};

TEST_F(TrackingControlTest, Verify)
{
    const fs::path file = trackFile("disk.bin", kMiB);
    startStandIn();
    connect();
    realTime();
    // The test clock stands still until a pause is let run out: the Verify message gets the real time it needs.
    const uint64_t start = platform::getSystemTimeAsFileTime();
    EXPECT_EQ(runWaiting([this] { return ebr::VerifyFileTracking(path_, volume_, fileId_); },
                         [&](size_t) {
                             eventually([&] { return ebr::AreBitmapsVerifiedSince(volume_, fileId_, start); });
                         }),
              0u)
        << log_;
    EXPECT_NE(log_.find("verify FSCTL\n"), std::string::npos) << log_;

    // A stand-in that holds its answers: SyncTimeout (60 s) after the start, 61.35 s of pauses later, 1460.
    ASSERT_EQ(tool({"hold"}), 0);
    realTime();
    EXPECT_EQ(runWaiting([this] { return ebr::VerifyFileTracking(path_, volume_, fileId_); }), 1460u);
    EXPECT_EQ(waited_, backOff(11));
    EXPECT_NE(log_.find("Verifying file tracking didn't receive any events after 60 seconds\n"), std::string::npos)
        << log_;

    // A file deleted meanwhile has nothing to verify.
    fs::remove(file);
    EXPECT_EQ(runWaiting([this] { return ebr::VerifyFileTracking(path_, volume_, fileId_); }), 0u);
    EXPECT_TRUE(waited_.empty());
}

TEST_F(TrackingControlTest, ServiceStop)
{
    trackFile("disk.bin", kMiB);
    startStandIn();
    connect();
    ASSERT_EQ(tool({"hold"}), 0);
    realTime();
    for (bool verify : {true, false}) {
        SCOPED_TRACE(verify ? "verify" : "synchronize");
        ::testing::internal::CaptureStdout();
        auto result = std::async(std::launch::async, [this, verify] {
            return verify ? ebr::VerifyFileTracking(path_, volume_, fileId_)
                          : ebr::SynchronizeWithDriver(platform::getSystemTimeAsFileTime());
        });
        ASSERT_TRUE(clock_.awaitWait(50ms, verify ? 1 : 2));
        const auto stopping = std::chrono::steady_clock::now();
        ebr::DisconnectFromDriver();
        EXPECT_EQ(result.get(), 1115u);
        EXPECT_LT(std::chrono::steady_clock::now() - stopping, 1s);
        const std::string log = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(log.find(verify ? "Verify file is tracked aborting due to service shutdown\n"
                                  : "Synchronize aborting due to service shutdown\n"),
                  std::string::npos)
            << log;
        reconnect();
    }
}

TEST_F(TrackingControlTest, StopTracking)
{
    const fs::path file = trackFile("disk.bin", kMiB);
    const fs::path bitmap = hostOf(ebr::BitmapsOfFile(volume_, fileId_).front()->Path);
    const std::wstring valueName = L"0c0c0c0c-0000-0000-0000-00000000000c";
    platform::RegistryValueData value;
    ASSERT_EQ(platform::registry().queryValue(platform::RegistryRoot::LocalMachine, ebr::kTrackedFileListKey, valueName,
                                              value),
              0u);
    fs::remove(file);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::StopTrackingFile(path_, volume_, fileId_), 0u);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(platform::registry().queryValue(platform::RegistryRoot::LocalMachine, ebr::kTrackedFileListKey,
                                              valueName, value),
              platform::ERROR_FILE_NOT_FOUND);
    EXPECT_TRUE(ebr::ListTrackedFiles().empty());
    EXPECT_TRUE(ebr::BitmapsOfFile(volume_, fileId_).empty());
    EXPECT_FALSE(fs::exists(bitmap));

    // An open that fails otherwise is told and returned; the list and the bitmaps are gone all the same.
    trackFile("disk.bin", kMiB);
    platform::setFault("CreateFile", 5);
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::StopTrackingFile(path_, volume_, fileId_), 5u);
    const std::string log = ::testing::internal::GetCapturedStdout();
    platform::clearFaults();
    EXPECT_NE(log.find("Failed to open FileId " + fileIdText() + " to force tracking to stop\n"), std::string::npos)
        << log;
    EXPECT_TRUE(ebr::ListTrackedFiles().empty());
    EXPECT_TRUE(ebr::BitmapsOfFile(volume_, fileId_).empty());
}

TEST_F(TrackingControlTest, Synchronize)
{
    trackFile("disk.bin", kMiB);
    startStandIn();
    connect();
    realTime();
    // A target at or before a notification already received: no pause, after the flush opens and the command.
    ASSERT_EQ(tool({"post", "--type", "1193", "--timestamp", std::to_string(realFileTime())}), 0);
    ASSERT_TRUE(eventually([] { return ebr::LastSyncNotificationTime() != 0; }));
    const uint64_t notified = ebr::LastSyncNotificationTime();
    ::testing::internal::CaptureStdout();
    bool changed = false;
    // A failed open does not end the flush.
    EXPECT_EQ(ebr::AddTrackedFile(L"C:\\data\\other.bin", volume_, 77, changed), 0u);
    EXPECT_TRUE(changed);
    platform::setFault("CreateFile", 5);
    ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(runWaiting([&] { return ebr::SynchronizeWithDriver(notified); }), 0u);
    platform::clearFaults();
    EXPECT_TRUE(waited_.empty());
    EXPECT_NE(log_.find("Failed to open C:\\data\\disk.bin to flush filter driver state: "), std::string::npos)
        << log_;
    EXPECT_NE(log_.find("Failed to open C:\\data\\other.bin to flush filter driver state: "), std::string::npos)
        << log_;
    EXPECT_NE(log_.find("Requested filter driver message queue sync\n"), std::string::npos) << log_;
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(ebr::RemoveTrackedFile(L"C:\\data\\other.bin", volume_), 0u);
    ::testing::internal::GetCapturedStdout();

    // Held answers and no messages: 1460 once SyncTimeout has passed without any.
    ASSERT_EQ(tool({"hold"}), 0);
    realTime();
    EXPECT_EQ(runWaiting([] { return ebr::SynchronizeWithDriver(platform::getSystemTimeAsFileTime()); }), 1460u);
    EXPECT_NE(log_.find("Synchronize timed out because no messages arrived from the driver for 60 seconds\n"),
              std::string::npos)
        << log_;
    EXPECT_GE(waited_.size(), backOff(11).size());

    // A message stamped more than SyncTimeout after the command: the queue went past it without the notification.
    realTime();
    uint64_t sent = platform::getSystemTimeAsFileTime();
    EXPECT_EQ(runWaiting([] { return ebr::SynchronizeWithDriver(platform::getSystemTimeAsFileTime()); },
                         [&](size_t pause) {
                             if (pause == 2)
                                 postStamped(sent + 61 * 10000000ull);
                         }),
              1460u);
    EXPECT_EQ(waited_.size(), 3u);
    EXPECT_NE(log_.find("Synchronize timed out because messages created 60 seconds after the sync event was sent "
                        "have arrived\n"),
              std::string::npos)
        << log_;

    // Messages that keep coming, each newer, hold the wait open past SyncTimeout; the notification then ends it.
    // (A new connection forgets the late stamp above.)
    reconnect();
    realTime();
    sent = platform::getSystemTimeAsFileTime();
    const uint64_t target = sent;
    EXPECT_EQ(runWaiting([target] { return ebr::SynchronizeWithDriver(target); },
                         [&](size_t pause) {
                             if (pause < 30)
                                 postStamped(sent + 40 * 10000000ull + pause * 1000000ull);
                             else if (pause == 30) {
                                 ASSERT_EQ(tool({"release"}), 0);
                                 eventually([&] { return ebr::LastSyncNotificationTime() >= target; });
                             }
                         }),
              0u)
        << log_;
    EXPECT_GT(waited_.size(), 30u);
    EXPECT_EQ(log_.find("timed out"), std::string::npos) << log_;
}

} // namespace driver_port_test
