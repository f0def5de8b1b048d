/*
 * Plays the appliance's side of a log transfer: a request starts the controller, gathered files
 * are offered, and the test answers with BEGIN, END or SKIP. BEGIN brings a datachunk header and
 * then the bytes; END or SKIP of an open offer frees its place for the next file, and
 * logtransfer-finish follows the last one. Subclasses replace the diagnostics, the provider list
 * and the application's logs. Files get random UUIDs and are offered in UUID order, so tests look
 * up the file behind an offer in the controller's state instead of expecting a fixed sequence.
 */
#include "hostagents/zurozira/jobs/aux/log_transfer_controller.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/aux/gather_and_transfer_logs.h"
#include "hostagents/zurozira/jobs/aux/log_collector.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/services/gather_app_logs_service.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <sys/socket.h>

namespace fs = std::filesystem;
using backup_testing::ApplianceLink;

namespace {

constexpr const char* kLogDir = "C:\\Program Files\\Talvoro\\log";

// Creates missing folders and truncates an existing file, so the copy made by a second gathering
// replaces that of the first.
void writeFile(const std::string& windowsPath, const std::string& content)
{
    const std::string host = platform::hostPath(windowsPath);
    fs::create_directories(fs::path(host).parent_path());
    std::ofstream(host, std::ios::binary) << content;
}

// Needs a path already mapped by hostPath. A file that cannot be opened reads as an empty string.
std::string readHostFile(const std::string& hostPath)
{
    std::ifstream in(hostPath, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string inLog(const std::string& name) { return std::string(kLogDir) + "\\" + name; }

// The installation's folders in the test's root; diag.log is written as the real run writes it, without tools,
// unless the test wants a host with nothing at all to send.
class FixtureCollector : public LogCollector {
public:
    // With true, diag.log joins the three files of SetUp and a plain request has four files to
    // offer. With false, a host whose folders are empty has nothing to send.
    explicit FixtureCollector(bool writesDiagLog)
        : LogCollector(Folders{kLogDir, "C:\\Program Files\\Talvoro", "C:\\Program Files\\Talvoro\\tmpdata"}),
          writesDiagLog_(writesDiagLog)
    {}
    void runDiagnosticCommands(const std::string& outputPath) override
    {
        if (writesDiagLog_)
            writeFile(outputPath, "diagnostics of this host\n");
    }

private:
    bool writesDiagLog_;
};

// A connector's log gathering as the VSS connector's does it: copies of the application's logs made for the
// transfer, in the temporary folder.
class CopyingGatherAppLogsService : public GatherAppLogsService {
public:
    using GatherAppLogsService::GatherAppLogsService;
    int gatherAppLogs_Impl(ExecutionResult&) override
    {
        ++gatherings;
        const std::string copy = "C:\\Windows\\Temp\\ERRORLOG.copy";
        writeFile(copy, "application error log\n");
        // The second path names a file that is not created, to check that an entry without a file
        // behind it does not become an offer.
        setLogFiles({copy, "C:\\Windows\\Temp\\never-made.log"});
        return 0;
    }
    // Static because the connector creates the service and the test holds no pointer to it. The
    // value lasts beyond a single test, so a test has to set it to 0 before counting; being
    // atomic, it may be raised and read on different threads.
    static inline std::atomic<int> gatherings{0};
};

// Supports one service type alone, so a controller given this connector as a provider gets a log
// gathering service from it and nothing else.
class LogGatheringConnector : public services_testing::TestConnector {
public:
    bool supportsServiceType(unsigned type) override { return type == kServiceTypeGatherAppLogs; }
    // Hands the new object out through the pointer and keeps no hold on it; 0 reports success.
    int createGatherAppLogsService(GatherAppLogsService** service, SessionContext* session) override
    {
        *service = new CopyingGatherAppLogsService(this, session);
        return 0;
    }
};

// The real controller with three hooks: the collector it uses, the providers it asks, and a record
// of the codes it quits with.
class TestLogTransferController : public LogTransferController {
public:
    TestLogTransferController(SessionContext& session, bool writesDiagLog,
                              std::vector<ServiceProvider*> providers = {})
        : LogTransferController(session), writesDiagLog_(writesDiagLog), providers_(std::move(providers))
    {}
    std::unique_ptr<LogCollector> makeLogCollector() override
    {
        return std::make_unique<FixtureCollector>(writesDiagLog_);
    }
    void notifyQuit(int code) override
    {
        // Stored before the base class acts on it, so the code is on record by the time the base
        // ends the job. The call still has to be passed on, or the real handling of the quit would
        // not run.
        quits.push_back(code);
        LogTransferController::notifyQuit(code);
    }

    // A list instead of the last code, so that a job quitting twice is noticed: the tests compare
    // it with exactly one element.
    std::vector<int> quits;

protected:
    // The default is an empty list, so no application log service comes into play unless a test
    // passes a connector.
    std::vector<ServiceProvider*> listProviders() override { return providers_; }

private:
    bool writesDiagLog_;
    std::vector<ServiceProvider*> providers_;
};

// The attributes of one offer, kept as the text received; size is therefore compared with decimal
// strings.
struct Offer {
    std::string uuid, name, size, type;
};

class LogTransferControllerTest : public ::testing::Test {
protected:
    // Two of the files share the name rman.log on purpose, to bring out how offers with equal
    // names are told apart.
    void SetUp() override
    {
        // The host: the current log, an rman log in the log folder and one under the system drive's folder.
        writeFile(inLog("ZurOzira.log"), "current agent log\n");
        // 70029 bytes in all, which is more than 64 KiB, and with an ending of its own, so a file
        // cut short or sent in pieces would be noticed.
        writeFile(inLog("rman.log"), std::string(70000, 'r') + "end of the log folder's rman\n");
        writeFile("C:\\tal_tmp\\log\\rman.log", "rman of the system drive\n");
    }

    // Takes a job from the request to its first offers. The ASSERT lines return from this helper
    // alone, so after a failure the calling test still goes on.
    void start(const std::string& request, bool writesDiagLog = true, std::vector<ServiceProvider*> providers = {})
    {
        controller_ =
            std::make_unique<TestLogTransferController>(link_->session(), writesDiagLog, std::move(providers));
        ASSERT_EQ(0, controller_->init(request));
        ASSERT_EQ(0, controller_->start());
        // The transitions run on the session's reactor: the gathering and the first offers are done once the
        // transfer phase has been entered.
        ASSERT_TRUE(link_->pumpUntil([&] { return controller_->phase() >= LogTransferController::kPhaseTransfer; }));
    }

    // Checks with EXPECT, since ASSERT cannot be used in a function that returns a value; on a
    // wrong message the fields are filled from whatever arrived.
    static Offer readOffer(const std::string& text)
    {
        XmlCommand element;
        element.parse(text);
        EXPECT_EQ("filetransfer-start", element.name) << text;
        return {element.getAttribute("uuid"), element.getAttribute("name"), element.getAttribute("size"),
                element.getAttribute("type")};
    }

    Offer nextOffer() { return readOffer(link_->nextReply()); }

    // Sends one answer and returns without waiting for its effect. A test that wants to see that
    // nothing happened calls settle first.
    void answer(const std::string& uuid, const std::string& action)
    {
        link_->send("<filetransfer-start uuid=\"" + uuid + "\" action=\"" + action + "\"/>");
    }

    // BEGIN for the offer: the datachunk's length and the bytes that follow it.
    std::string begin(const Offer& offer, std::string* length = nullptr)
    {
        answer(offer.uuid, "BEGIN");
        XmlCommand chunk;
        chunk.parse(link_->nextReply());
        EXPECT_EQ("datachunk", chunk.name);
        EXPECT_EQ(offer.uuid, chunk.getAttribute("uuid"));
        // Offset 0 together with IsLastChunk means that the whole file comes as a single chunk,
        // whatever its size.
        EXPECT_EQ("0", chunk.getAttribute("offset"));
        EXPECT_EQ("true", chunk.getAttribute("IsLastChunk"));
        if (length)
            *length = chunk.getAttribute("length");
        // With length 0 no bytes follow the header. Reading on here would swallow the next
        // message, such as another offer.
        if (chunk.getAttribute("length") == "0")
            return "";
        return link_->nextReply();
    }

    // Returns a reference into the controller's live state, so size and state are those of the
    // moment they are read. at() throws for a UUID the job does not have.
    const LogFileEntry& entryOf(const std::string& uuid) { return controller_->getState()->files().at(uuid); }

    // A file gathered and not yet offered.
    std::string notOffered()
    {
        // Takes the first entry still in the gathered state; an offered or finished file is passed
        // over, and an empty string means that none is left.
        for (const auto& [uuid, entry] : controller_->getState()->files())
            if (entry.state == LogFileEntry::kGathered)
                return uuid;
        return "";
    }

    // Waits until the agent has handled every answer sent so far: one for a UUID it does not know is answered
    // only by its log line, after those before it.
    void settle()
    {
        // Counted before sending, because the line may already be in the log from an earlier call;
        // a new one has to be added, not just be present.
        const size_t before = countLines(kUnknownUuidLine);
        answer(kUnknownUuid, "END");
        EXPECT_TRUE(link_->pumpUntil([&] { return countLines(kUnknownUuidLine) > before; }));
    }

    // Counts occurrences of the fragment, not lines: two in the same line count as two.
    size_t countLines(const std::string& fragment)
    {
        const std::string text = log_.text();
        size_t count = 0;
        for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + 1))
            ++count;
        return count;
    }

    // Has the form of a version 4 UUID but belongs to no gathered file. The log fragment below
    // repeats it, so the two have to be changed together.
    static constexpr const char* kUnknownUuid = "00000000-0000-4000-8000-000000000000";
    static constexpr const char* kUnknownUuidLine = "file_id 00000000-0000-4000-8000-000000000000 is not valid";

    // Waits for both the controller and its session; either may be done before the other.
    bool jobEnded()
    {
        return link_->pumpUntil([&] { return controller_->isFinished() && link_->session().isDone(); });
    }

    // Members are destroyed in reverse order: first the controller, then the link whose session it
    // was built on, and the log capture last. Keep this order when adding members.
    core_testing::LogCapture log_;
    std::unique_ptr<ApplianceLink> link_ = std::make_unique<ApplianceLink>();
    std::unique_ptr<TestLogTransferController> controller_;
};

// The yes/no options accept "Yes", "TRUE" and "1" but not "on". allagentlogs is read as a number,
// so "true" gives 0 there.
TEST_F(LogTransferControllerTest, OptionsAreReadAsTheApplianceWritesThem)
{
    // Numbers are read from the front up to the first character that does not fit: " -3x" gives -3
    // and "+4" gives 4. A start date takes its base from the prefix, so "0x10" is 16 and "010" is
    // 8. The last case, 10 January 2024 in milliseconds, does not fit into 32 bits.
    struct Case {
        const char* request;
        bool syslog, applog, core;
        int32_t allagentlogs, maxagentlogs, maxfilestreams;
        uint64_t startdate;
    } cases[] = {
        {"<logtransfer-start/>", false, false, false, 0, 1, 1, 0},
        {"<logtransfer-start syslog=\"Yes\" core=\"TRUE\" applog=\"1\"/>", true, true, true, 0, 1, 1, 0},
        {"<logtransfer-start applog=\"on\" allagentlogs=\"true\"/>", false, false, false, 0, 1, 1, 0},
        {"<logtransfer-start allagentlogs=\"1\" maxagentlogs=\" -3x\" maxfilestreams=\"+4\"/>", false, false, false,
         1, -3, 4, 0},
        {"<logtransfer-start startdate=\"0x10\"/>", false, false, false, 0, 1, 1, 16},
        {"<logtransfer-start startdate=\"010\"/>", false, false, false, 0, 1, 1, 8},
        {"<logtransfer-start startdate=\"1704844800000\"/>", false, false, false, 0, 1, 1, 1704844800000ull},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // A new controller for the case, so that an option absent from the request shows its
        // default and not the value of the case before. It is not started, merely asked to parse.
        LogTransferController controller(link_->session());
        ASSERT_EQ(0, controller.parseLogTransferRequest(c.request));
        EXPECT_EQ(c.syslog, controller.getSyslog());
        EXPECT_EQ(c.applog, controller.getApplog());
        EXPECT_EQ(c.core, controller.getCore());
        EXPECT_EQ(c.allagentlogs, controller.getAllAgentLogs());
        EXPECT_EQ(c.maxagentlogs, controller.getMaxAgentLogs());
        EXPECT_EQ(c.maxfilestreams, controller.getMaxFileStreams());
        EXPECT_EQ(c.startdate, controller.getStartDate());
    }
}

TEST_F(LogTransferControllerTest, AnEmptyRequestIsAnsweredWithAnAgentError)
{
    LogTransferController controller(link_->session());
    // The code returned to the caller is also the one sent to the appliance, and start is not
    // called after it.
    EXPECT_EQ(5001, controller.init(""));
    XmlCommand reply;
    reply.parse(link_->nextReply());
    EXPECT_EQ("agentError", reply.name);
    EXPECT_EQ("5001", reply.getAttribute("errorcode"));
    EXPECT_EQ("Invalid XML syntax", reply.getAttribute("errormessage"));
}

// Follows four files through two places. The list open mirrors the offers the agent is waiting on,
// and its oldest one is answered first.
TEST_F(LogTransferControllerTest, TwoStreamsOfferInUuidOrderAndSendEachFileWhole)
{
    // The 4 that opens the third group is the version; 8, 9, a or b at the start of the fourth is
    // the variant.
    const std::regex version4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // What each file holds, by the path it has on the host.
    const std::map<std::string, std::string> contents = {
        {inLog("ZurOzira.log"), "current agent log\n"},
        {inLog("rman.log"), std::string(70000, 'r') + "end of the log folder's rman\n"},
        {"C:\\tal_tmp\\log\\rman.log", "rman of the system drive\n"},
        {inLog("diag.log"), "diagnostics of this host\n"},
    };
    start("<logtransfer-start maxfilestreams=\"2\"/>");

    std::vector<Offer> open = {nextOffer(), nextOffer()};
    EXPECT_EQ("(none)", link_->sentSinceLastRead()) << "a third offer while two are open";
    std::vector<std::string> order;
    std::set<std::string> names;
    while (!open.empty()) {
        const Offer offer = open.front();
        open.erase(open.begin());
        order.push_back(offer.uuid);
        names.insert(offer.name);
        EXPECT_TRUE(std::regex_match(offer.uuid, version4)) << offer.uuid;
        EXPECT_EQ("AgentLog", offer.type);
        // The UUID is the one link between an offer and its file, since names may be altered. The
        // path has to be one of the four above, or at() throws.
        const std::string path = entryOf(offer.uuid).path;
        const std::string& expected = contents.at(path);
        EXPECT_EQ(std::to_string(expected.size()), offer.size) << path;
        // The first of the two rman.log files is offered by its name, the second by its path.
        if (offer.name != "rman.log") {
            std::string byPath = path;
            std::replace(byPath.begin(), byPath.end(), '\\', '_');
            EXPECT_TRUE(offer.name == byPath || offer.name == path.substr(path.rfind('\\') + 1)) << offer.name;
        }
        std::string length;
        EXPECT_EQ(expected, begin(offer, &length)) << path;
        EXPECT_EQ(std::to_string(expected.size()), length);
        // BEGIN alone does not free the place.
        if (!open.empty()) {
            EXPECT_EQ("(none)", link_->sentSinceLastRead());
        }
        answer(offer.uuid, "END");
        // Expects another offer only while files are left. After the first END, 1 done and 1 open
        // make 2, so a third offer comes; after the third END, 3 and 1 make 4 and nothing more is
        // read, as the next message will be the finish.
        if (order.size() + open.size() < contents.size())
            open.push_back(nextOffer());
    }
    // The order of the offers matches the text order of the UUIDs, even though answers and new
    // offers alternate.
    EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
    EXPECT_EQ(4u, order.size());
    EXPECT_EQ(1u, names.count("rman.log"));
    // Which of the two rman files keeps the short name is left open, so either altered path will
    // do, but exactly one of them has to appear.
    EXPECT_EQ(1u, names.count("C:_tal_tmp_log_rman.log") + names.count("C:_Program Files_Talvoro_log_rman.log"));

    XmlCommand finish;
    finish.parse(link_->nextReply());
    EXPECT_EQ("logtransfer-finish", finish.name);
    EXPECT_EQ("OK", finish.getAttribute("value"));
    EXPECT_TRUE(jobEnded());
    EXPECT_FALSE(controller_->getExecutionResult().isFailed());
    // After the finish the agent closes the connection itself; the test does not hang up first.
    EXPECT_TRUE(session_testing::peerClosed(link_->socket().applianceFd(), 5000));
    // The agent's own logs stay where they are.
    for (const auto& [path, content] : contents)
        EXPECT_EQ(content, readHostFile(platform::hostPath(path)));
}

// Two wrong answers with different outcomes: an unknown UUID costs a log line and the job goes on,
// while BEGIN for a known file that was not offered ends it with 5066.
TEST_F(LogTransferControllerTest, UnknownUuidIsLoggedAndBeginOfAFileNotOfferedEndsTheJob)
{
    start("<logtransfer-start/>");
    nextOffer();
    settle();
    EXPECT_EQ(1u, countLines(kUnknownUuidLine));
    EXPECT_EQ("(none)", link_->sentSinceLastRead());
    EXPECT_FALSE(controller_->isFinished());

    // With the default of one stream a single file has been offered, so the other three are still
    // in the gathered state and one of them can be named here.
    answer(notOffered(), "BEGIN");
    EXPECT_TRUE(jobEnded());
    EXPECT_EQ(std::vector<int>{5066}, controller_->quits);
    // Files remain: no logtransfer-finish.
    EXPECT_EQ("(none)", link_->sentSinceLastRead());
}

// Guards the count of open offers against answers that must not change it. With one place, a count
// lowered wrongly shows at once as an extra offer.
TEST_F(LogTransferControllerTest, SecondEndAndSkipOfAFileNeverOfferedKeepTheCount)
{
    start("<logtransfer-start maxfilestreams=\"0\"/>");
    const Offer first = nextOffer();
    EXPECT_EQ("(none)", link_->sentSinceLastRead()) << "maxfilestreams 0 counts as 1";
    answer(first.uuid, "END");
    const Offer second = nextOffer();
    answer(first.uuid, "END");
    // Without this wait the check below could pass simply because the agent had not yet handled
    // the second END.
    settle();
    EXPECT_EQ("(none)", link_->sentSinceLastRead()) << "a second END freed a place";
    const std::string skipped = notOffered();
    answer(skipped, "SKIP");
    settle();
    EXPECT_EQ("(none)", link_->sentSinceLastRead()) << "SKIP of a file never offered freed a place";
    // The skipped file is finished for good and will not be offered later, although it took no
    // place.
    EXPECT_EQ(LogFileEntry::kFinished, entryOf(skipped).state);
    // The second file is the one still open; neither the repeated END nor the early SKIP touched
    // it.
    EXPECT_EQ(1, controller_->getState()->inFlight());
    // SKIP of an open offer does free its place, as an END would. Of the four files one was ended,
    // one skipped early and this one skipped now, so the next offer is the last.
    answer(second.uuid, "SKIP");
    const Offer third = nextOffer();
    answer(third.uuid, "END");
    XmlCommand finish;
    finish.parse(link_->nextReply());
    EXPECT_EQ("logtransfer-finish", finish.name);
    EXPECT_EQ("OK", finish.getAttribute("value"));
    EXPECT_TRUE(jobEnded());
    // A completed transfer quits with code 0, and does so once.
    EXPECT_EQ(std::vector<int>{0}, controller_->quits);
}

TEST_F(LogTransferControllerTest, TheApplianceHangingUpEndsTheJob)
{
    start("<logtransfer-start/>");
    nextOffer();
    ::shutdown(link_->socket().applianceFd(), SHUT_RDWR);
    EXPECT_TRUE(jobEnded());
    // The offer was left unanswered, so files remain and the job ends with 5017 instead of 0. The
    // log line below has to appear exactly once.
    EXPECT_EQ(std::vector<int>{5017}, controller_->quits);
    EXPECT_EQ(1u, countLines("GatherAndTransferLogs: MEVEngine session got terminated"));
}

// Removes what SetUp wrote and turns diag.log off, so nothing at all is gathered. The finish then
// comes without any answer from the test and still says OK.
TEST_F(LogTransferControllerTest, NothingToSendFinishesAtOnce)
{
    fs::remove_all(platform::hostPath(std::string("C:\\Program Files")));
    fs::remove_all(platform::hostPath(std::string("C:\\tal_tmp")));
    // Put back empty, so that the case is a log folder without logs and not a missing one.
    fs::create_directories(platform::hostPath(std::string(kLogDir)));
    start("<logtransfer-start/>", false);
    XmlCommand finish;
    finish.parse(link_->nextReply());
    EXPECT_EQ("logtransfer-finish", finish.name);
    EXPECT_EQ("OK", finish.getAttribute("value"));
    EXPECT_TRUE(jobEnded());
}

// Changes file sizes at two moments, before the offer and between the offer and BEGIN. In each
// case the announced length has to match the bytes that follow.
TEST_F(LogTransferControllerTest, AShrunkFileIsSentWithWhatItHoldsAndAGrownOneWithItsRecordedSize)
{
    start("<logtransfer-start maxfilestreams=\"1\"/>");
    // Shrunk after the gathering, before its offer.
    const std::string later = notOffered();
    const std::string laterPath = platform::hostPath(entryOf(later).path);
    // Copied before the file is cut, to prove below that it really was longer than 3 bytes when it
    // was gathered.
    const uint64_t recorded = entryOf(later).size;
    fs::resize_file(laterPath, 3);

    Offer offer = nextOffer();
    bool sawShrunk = false;
    // Whatever turn the file cut above takes, the other three turns include at least one even and
    // one odd number, so both remaining branches run.
    for (int files = 0; files < 4; ++files) {
        const std::string path = platform::hostPath(entryOf(offer.uuid).path);
        // Read before the file is changed again, so it holds what the offer was based on; for the
        // file cut earlier, that is the 3 bytes left.
        const std::string before = readHostFile(path);
        std::string length;
        std::string sent;
        if (offer.uuid == later) {
            sawShrunk = true;
            // The offer carries the size at the time it is made, not the larger one recorded when
            // the file was gathered.
            EXPECT_EQ("3", offer.size);
            EXPECT_LT(3u, recorded);
            sent = begin(offer, &length);
            EXPECT_EQ(before, sent);
        } else if (files % 2 == 0) {
            // Grown between the offer and BEGIN: the recorded size is sent.
            std::ofstream(path, std::ios::app) << "more lines written meanwhile\n";
            sent = begin(offer, &length);
            EXPECT_EQ(before, sent);
        } else {
            // Shrunk between the offer and BEGIN: the frame says so and holds exactly that.
            fs::resize_file(path, 5);
            sent = begin(offer, &length);
            EXPECT_EQ(before.substr(0, 5), sent);
        }
        EXPECT_EQ(std::to_string(sent.size()), length);
        answer(offer.uuid, "END");
        // The END for the fourth file is answered by the finish, so there is no further offer to
        // read.
        if (files < 3)
            offer = nextOffer();
    }
    EXPECT_TRUE(sawShrunk);
    XmlCommand finish;
    finish.parse(link_->nextReply());
    EXPECT_EQ("OK", finish.getAttribute("value"));
    EXPECT_TRUE(jobEnded());
}

// The folders are emptied and diag.log is off, so the two event log backups are the only files
// offered. Which comes first depends on their UUIDs, hence the branch on the name.
TEST_F(LogTransferControllerTest, EventLogsGoAsSyslogAndAreDeletedOnceSent)
{
    fs::create_directories(platform::platformPath("eventlog"));
    // The explicit length carries the NUL in the middle; with the bare literal, "app" alone would
    // be written.
    std::ofstream(platform::platformPath("eventlog/Application.evt"), std::ios::binary) << std::string("app\0log", 7);
    std::ofstream(platform::platformPath("eventlog/System.evt"), std::ios::binary) << "system log";
    fs::remove_all(platform::hostPath(std::string("C:\\Program Files")));
    fs::remove_all(platform::hostPath(std::string("C:\\tal_tmp")));
    fs::create_directories(platform::hostPath(std::string(kLogDir)));
    start("<logtransfer-start syslog=\"yes\"/>", false);

    const std::string application = "C:\\Windows\\Temp\\TalvoroEventLog-Application.evt";
    const std::string system = "C:\\Windows\\Temp\\TalvoroEventLog-System.evt";
    for (int files = 0; files < 2; ++files) {
        const Offer offer = nextOffer();
        EXPECT_EQ("Syslog", offer.type);
        const std::string path = entryOf(offer.uuid).path;
        if (offer.name == "TalvoroEventLog-Application.evt") {
            EXPECT_EQ(application, path);
            EXPECT_EQ("7", offer.size);
            EXPECT_EQ(std::string("app\0log", 7), begin(offer));
            // The copy was made for the transfer, and it is already gone once its bytes have been
            // sent, before the END is given.
            EXPECT_FALSE(fs::exists(platform::hostPath(path)));
        } else {
            EXPECT_EQ("TalvoroEventLog-System.evt", offer.name);
            EXPECT_EQ(system, path);
            // Gone before BEGIN: an empty chunk, no bytes, and the transfer waits for the END.
            fs::remove(platform::hostPath(path));
            std::string length;
            EXPECT_EQ("", begin(offer, &length));
            EXPECT_EQ("0", length);
            settle();
            EXPECT_EQ("(none)", link_->sentSinceLastRead());
            // Even with nothing to send, the place stays taken until the END arrives.
            EXPECT_FALSE(controller_->isFinished());
        }
        answer(offer.uuid, "END");
    }
    XmlCommand finish;
    finish.parse(link_->nextReply());
    EXPECT_EQ("OK", finish.getAttribute("value"));
    EXPECT_TRUE(jobEnded());
}

// Runs two jobs with the same connector, one without applog and one with it, and compares how
// often the service gathered.
TEST_F(LogTransferControllerTest, ApplicationLogsAreGatheredOnlyWhenAskedAndDeletedOnceSent)
{
    fs::remove_all(platform::hostPath(std::string("C:\\Program Files")));
    fs::remove_all(platform::hostPath(std::string("C:\\tal_tmp")));
    fs::create_directories(platform::hostPath(std::string(kLogDir)));
    LogGatheringConnector connector;
    // The counter is shared by all service objects, so an earlier gathering in this process would
    // otherwise be counted here.
    CopyingGatherAppLogsService::gatherings = 0;

    // Without applog the service is made and left idle: nothing to send.
    start("<logtransfer-start/>", false, {&connector});
    // The service exists even though the request does not ask for application logs; the counter
    // below shows that it did not gather.
    EXPECT_EQ(1u, controller_->getServices().size());
    XmlCommand finish;
    finish.parse(link_->nextReply());
    EXPECT_EQ("logtransfer-finish", finish.name);
    EXPECT_TRUE(jobEnded());
    EXPECT_EQ(0, CopyingGatherAppLogsService::gatherings.load());

    // The controller has to go before the link is replaced, since it was built on the old link's
    // session.
    controller_.reset();
    link_ = std::make_unique<ApplianceLink>();
    start("<logtransfer-start applog=\"yes\"/>", false, {&connector});
    // start returns once the transfer phase has been reached, and the gathering comes before that
    // phase, so the count is final here.
    EXPECT_EQ(1, CopyingGatherAppLogsService::gatherings.load());
    // The path the connector named without making it is not offered.
    const Offer offer = nextOffer();
    EXPECT_EQ("Applog", offer.type);
    EXPECT_EQ("ERRORLOG.copy", offer.name);
    EXPECT_EQ("application error log\n", begin(offer));
    // As with the event logs, the temporary copy is removed after sending and does not wait for
    // the END.
    EXPECT_FALSE(fs::exists(platform::hostPath(std::string("C:\\Windows\\Temp\\ERRORLOG.copy"))));
    answer(offer.uuid, "END");
    // The finish comes directly after the one file, which also shows that the path without a file
    // led to no second offer.
    finish.parse(link_->nextReply());
    EXPECT_EQ("OK", finish.getAttribute("value"));
    EXPECT_TRUE(jobEnded());
}

} // namespace
