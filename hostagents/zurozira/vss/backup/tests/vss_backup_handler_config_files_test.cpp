// The configuration files of a VSS backup: the system-state capture over a collection script of the test's, and
// the documents getBackupConfigFiles hands the job.
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/clock.h"
#include "hostagents/zurozira/common/running_children.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/vss_application.h"
#include "hostagents/zurozira/model/volume_config_files.h"
#include "hostagents/zurozira/session/execution_result.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/backup/vss_oob_app_backup_handler.h"
#include "hostagents/zurozira/vss/restore/app_service.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr char kInstallDir[] = "C:\\Program Files\\Talvoro";
constexpr char kJobName[] = "Job_0042";
// Must stay equal to the tmpDataDir set in SetUp plus the job name. The script compares its
// argument with this text, so a change to one of the three constants has to reach the others.
constexpr char kOutputFolder[] = "C:\\Program Files\\Talvoro\\tmpdata\\Job_0042";

// The requestor's saved documents are the test's.
class DocumentRequestor : public ApplicationVssRequestor {
public:
    // Held by reference, so a test can change the documents after the requestor is built. The
    // state has to outlive each requestor made over it.
    struct State {
        std::string components;
        std::map<std::string, std::string> writers;
    };
    explicit DocumentRequestor(State& state) : state_(state) {}
    void getBackupConfigXmlDoc(std::string& document) const override { document = state_.components; }
    std::map<std::string, std::string> getWriterMetadataXmlDocuments() const override { return state_.writers; }
    void logVssDiagnostics() override {}

private:
    State& state_;
};

// The out-of-band handler with application services the test chooses.
class ServicesHandler : public VssOOBAppBackupHandler {
public:
    using VssOOBAppBackupHandler::VssOOBAppBackupHandler;
    using VssBackupHandler::appServices;
};

// Sleeps a millisecond for every minute it lets pass: a script's hour goes by in a tenth of a second.
class LeapingClock final : public platform::Clock {
public:
    // Building the clock makes it the platform's clock and its destructor withdraws it, so a test
    // only has to keep it in scope. Two at once would not nest: the first to go sets the clock to
    // null.
    LeapingClock() { platform::setClock(this); }
    ~LeapingClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        // Time starts at the epoch and moves only through sleepFor. Both clocks add the same
        // passed_, so they advance together.
        return std::chrono::system_clock::time_point{} + passed_;
    }
    std::chrono::steady_clock::time_point steadyNow() override
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return std::chrono::steady_clock::time_point{} + passed_;
    }
    // The requested length is ignored: 60 calls make an hour, whatever each one asked for.
    void sleepFor(std::chrono::milliseconds) override
    {
        // The real sleep gives a child process time to do its work between two looks at the clock.
        // It is taken before the lock, so other threads can still read the time meanwhile.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard<std::mutex> hold(mutex_);
        passed_ += std::chrono::minutes(1);
    }

private:
    std::mutex mutex_;
    std::chrono::milliseconds passed_{0};
};

// Reads the whole stream from its start and leaves it rewound, so the same stream can be read
// again. A null stream reads as empty text.
std::string readStream(FILE* stream)
{
    std::string text;
    if (!stream)
        return text;
    // The writer may have left the position at the end. C also demands a repositioning or a flush
    // between writing a stream and reading it.
    std::rewind(stream);
    char buffer[4096];
    size_t got = 0;
    while ((got = std::fread(buffer, 1, sizeof buffer, stream)) > 0)
        text.append(buffer, got);
    std::rewind(stream);
    return text;
}

// A file that is missing reads as empty text, just like an empty one, so callers that care must
// check for existence themselves.
std::string readHostFile(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Keeps the table's own order. The expected lists are written in byte order, capitals before small
// letters: "SqlServerWriter" comes before "source.json".
std::vector<std::string> namesOf(const ConfigFileTable& files)
{
    std::vector<std::string> names;
    for (const auto& entry : files)
        names.push_back(entry.first);
    return names;
}

const char kJson[] = "{\"host\": \"HOST\", \"volumes\": [\"C:\"]}";
// One warning in the group "all" and no blocker: it reads "W1-Low disk(d1). " and does not fail a
// capture.
const char kWarningsOnly[] = "<source><conversion_validation_results><cloud_conversion_results><all><warnings>"
                             "<warning><element_code>W1</element_code><element_message>Low disk</element_message>"
                             "<element_details><ErrorDetails>d1</ErrorDetails></element_details></warning>"
                             "</warnings></all></cloud_conversion_results></conversion_validation_results></source>";
// A blocker in the group "all", the one combination here that turns exit code 3 into a failure.
// The empty ErrorDetails drops out of "C1-Bad(d1, d2). ".
const char kOneBlocker[] = "<source><conversion_validation_results><cloud_conversion_results><all><blockers>"
                           "<blocker><element_code>C1</element_code><element_message>Bad</element_message>"
                           "<element_details><ErrorDetails>d1</ErrorDetails><ErrorDetails/>"
                           "<ErrorDetails>d2</ErrorDetails></element_details></blocker></blockers></all>"
                           "</cloud_conversion_results></conversion_validation_results></source>";
// The blocker sits in the group x64 instead of "all", so it is logged but does not fail the
// capture.
const char kBlockerElsewhere[] = "<source><conversion_validation_results><cloud_conversion_results><x64><blockers>"
                                 "<blocker><element_code>C9</element_code><element_message>Arch</element_message>"
                                 "</blocker></blockers></x64></cloud_conversion_results>"
                                 "</conversion_validation_results></source>";

// Runs the handler against a temporary root in which drives/C stands for C:\. The installation
// paths, the config directory, the log level and the faults are shared by the whole process, so
// SetUp changes them and TearDown puts them back or clears them. A test writes a script, adds
// applications and then calls handler().
class ConfigFilesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Cleared here and again in TearDown, so that a fault set by one test cannot fire in
        // another.
        platform::clearFaults();
        // The same folder as kInstallDir, seen from the host's side.
        install_ = root_.path() / "drives/C/Program Files/Talvoro";
        fs::create_directories(install_ / "tal_scripts/p2v");
        fs::create_directories(install_ / "logs");
        fs::create_directories(root_.path() / "drives/C/Agent/config");
        ConnectorConfig::instance()->setConfigDirectory("C:\\Agent\\config");
        InstallationPaths* paths = InstallationPaths::instance();
        // A copy of the whole object, taken before the first change, since TearDown restores it by
        // assignment.
        saved_ = *paths;
        paths->installDir = kInstallDir;
        paths->tmpDataDir = std::string(kInstallDir) + "\\tmpdata";
        paths->logDir = std::string(kInstallDir) + "\\logs";
        logger_ = TalvoroLogger::instance();
        threshold_ = logger_->threshold(LogChannel::GENERIC);
        // Some of the log lines the tests look for may lie below the usual threshold, so the
        // channel is opened down to TRACE.
        logger_->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
        session_.setJobName(kJobName);
        // The service owns a requestor of its own, while handler_ is given requestor_. Both read
        // state_, so a test sets the documents once for the two.
        service_ = std::make_unique<VssBackupService>(nullptr, &session_, std::make_unique<DocumentRequestor>(state_));
    }
    void TearDown() override
    {
        // The handler keeps a plain pointer to the service and therefore has to go first.
        handler_.reset();
        service_.reset();
        // Closes the streams a test left in the table, also when a failed ASSERT ended it early.
        volume_config_files::closeAll(jobFiles_);
        *InstallationPaths::instance() = saved_;
        logger_->setLevel(LogChannel::GENERIC, threshold_, true);
        ConnectorConfig::instance()->setConfigDirectory("");
        platform::clearFaults();
    }

    fs::path output() const { return platform::hostPath(std::string(kOutputFolder)); }
    fs::path logs() const { return install_ / "logs"; }

    // The collection script: it checks that the output folder arrives as its one argument, unquoted, then runs the
    // case's commands in that folder and exits as told.
    void script(const std::string& commands, int exitCode)
    {
        const fs::path path = install_ / "tal_scripts/p2v/collect.bat";
        // The folder contains a space, so an unquoted command line would arrive as "C:\Program"
        // and "Files\Talvoro\..." and fail the count of one. No case uses 91 or 92 as its own exit
        // code, which keeps a bad call apart from a result the case asked for.
        std::ofstream(path) << "#!/bin/sh\n"
                            << "[ \"$#\" = 1 ] && [ \"$1\" = '" << kOutputFolder << "' ] || exit 91\n"
                            << "cd '" << output().string() << "' || exit 92\n"
                            << commands << "\nexit " << exitCode << "\n";
        // The script needs the execute bit to be started. The temporary stream above is closed at
        // the end of its statement, so the file is complete and no longer open for writing by
        // then.
        fs::permissions(path, fs::perms::owner_all);
    }
    // Shell text that writes one file. The quoted delimiter stops the shell from expanding $,
    // backquotes and backslashes, so the text arrives as given plus one newline: "started" becomes
    // "started\n". The name is not quoted and so must hold no spaces.
    static std::string writes(const std::string& name, const std::string& text)
    {
        return "cat > " + name + " <<'END_OF_FILE'\n" + text + "\nEND_OF_FILE\n";
    }
    // The one name and the one type fill the six constructor arguments. The type "SystemState" is
    // what makes the capture run.
    void addApplication(const std::string& name, const std::string& type)
    {
        service_->getApplications().push_back(std::make_shared<VssApplication>(name, name, type, type, name, name));
    }
    // Built at the first call and then kept, so that calls within a test share what the handler
    // holds. Resetting handler_ gives the next call a fresh one.
    VssBackupHandler& handler()
    {
        if (!handler_)
            handler_ = std::make_unique<ServicesHandler>(&requestor_, service_.get());
        return *handler_;
    }

    // Declared first, so it exists before the other members are built and goes after them.
    core_testing::TempPlatformRoot root_{"vss-config-files"};
    core_testing::LogCapture log_;
    fs::path install_;
    InstallationPaths saved_;
    TalvoroLogger* logger_ = nullptr;
    int threshold_ = 0;
    SessionContext session_;
    // Stands before requestor_, service_ and handler_ because members are destroyed in reverse
    // order and the requestors refer to it.
    DocumentRequestor::State state_;
    DocumentRequestor requestor_{state_};
    std::unique_ptr<VssBackupService> service_;
    std::unique_ptr<ServicesHandler> handler_;
    // Plays the job's table. The streams put into it belong to the test, which closes them with
    // closeAll.
    ConfigFileTable jobFiles_;
    ExecutionResult result_;
};

// Exit 0 succeeds without looking for blockers and needs only source.json: without it the code is
// 5313, while a missing source.xml is just logged. Exits 3 and 4 are settled by source.xml: a
// blocker under "all", or results that cannot be read, give 5592, otherwise the capture succeeds.
// Exit 1 fails even with good results.
TEST_F(ConfigFilesTest, TheCaptureByTheScriptsExitCodeAndFindings)
{
    const std::string json = writes("source.json", kJson);
    const std::string log = writes("collection.log", "collected 3 items");
    // exitCode is what the script ends with, code is what the capture returns for it.
    const struct {
        const char* name;
        std::string commands;
        int exitCode;
        int code;
        std::vector<std::string> registered;
        const char* errorText; // in the service's error message
        const char* logLine;
    } cases[] = {
        {"exit 0", json + writes("source.xml", kWarningsOnly) + log, 0, 0, {"source.json", "source.xml"}, "",
         "collect script \"C:\\Program Files\\Talvoro\\tal_scripts\\p2v\\collect.bat\" completed successfully. "
         "Exit code: 0"},
        {"exit 4 with only warnings", json + writes("source.xml", kWarningsOnly) + log, 4, 0,
         {"source.json", "source.xml"}, "",
         "VssBackupHandler::captureSystemStateConfig: Found all WARNING W1-Low disk(d1). "},
        {"exit 3 with a blocker under all", json + writes("source.xml", kOneBlocker) + log, 3, 5592, {},
         "Conversion script found error: C1-Bad(d1, d2). ", "Found all ERROR C1-Bad(d1, d2). "},
        {"exit 3 with a blocker of another group", json + writes("source.xml", kBlockerElsewhere), 3, 0,
         {"source.json", "source.xml"}, "", "Found x64 ERROR C9-Arch(). "},
        {"exit 4 with results that are no XML", json + writes("source.xml", "<source><unclosed>"), 4, 5592, {}, "",
         ""},
        {"exit 4 without results", json, 4, 5592, {}, "", "Failed to read file"},
        {"exit 1", json + writes("source.xml", kWarningsOnly) + log, 1, 5592, {}, "", "Exit code: 1"},
        {"exit 0 without source.xml", json + log, 0, 0, {"source.json"}, "", "Failed to open output file"},
        {"exit 0 without source.json", writes("source.xml", kWarningsOnly), 0, 5313, {}, "",
         "Failed to open output file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A source.xml left by the case before would let "exit 4 without results" find results
        // after all.
        fs::remove_all(output());
        // The copies in the log folder go too, since the check below wants a file there exactly
        // when this case's script wrote it. The x64 case, for example, writes no collection.log.
        fs::remove(logs() / "source.xml");
        fs::remove(logs() / "collection.log");
        // Otherwise each pass would add one more system-state application to the service.
        service_->getApplications().clear();
        service_->clearErrorMsg();
        log_.clear();
        // The next call to handler() builds a new one, so that no captured file or other state
        // carries over between cases.
        handler_.reset();
        addApplication("HOST", "SystemState");
        script(c.commands, c.exitCode);

        EXPECT_EQ(handler().captureSystemStateConfig(jobFiles_), c.code);
        EXPECT_EQ(namesOf(jobFiles_), c.registered);
        // What is registered is what the script wrote, byte for byte.
        for (const auto& entry : jobFiles_)
            EXPECT_EQ(readStream(entry.second), readHostFile(output() / entry.first)) << entry.first;
        // The results and the script's log reach the log folder whatever the outcome.
        for (const char* name : {"source.xml", "collection.log"}) {
            // Compares presence first, because two missing files would both read as empty text and
            // count as equal.
            ASSERT_EQ(fs::exists(logs() / name), fs::exists(output() / name)) << name;
            if (fs::exists(output() / name)) {
                EXPECT_EQ(readHostFile(logs() / name), readHostFile(output() / name)) << name;
            }
        }
        // An empty errorText means that the service must hold no message, not that the message is
        // left unchecked.
        if (*c.errorText)
            EXPECT_NE(service_->getErrorMsg().find(c.errorText), std::string::npos) << service_->getErrorMsg();
        else
            EXPECT_EQ(service_->getErrorMsg(), "");
        // An empty logLine is found in any text, so a case without one makes no demand on the log.
        EXPECT_NE(log_.text().find(c.logLine), std::string::npos) << log_.text();
        // The capture must have taken the script off the list of running children by the time it
        // returns, on failure as well.
        EXPECT_EQ(runningChildCount(), 0u);
        volume_config_files::closeAll(jobFiles_);
    }
}

// Pins the exact wording of the launch line: [0] is the script's path and [1] the output folder,
// each logged as a single argument in spite of its space.
TEST_F(ConfigFilesTest, TheLaunchLineAndTheWarningsLevel)
{
    addApplication("HOST", "SystemState");
    script(writes("source.json", kJson) + writes("source.xml", kWarningsOnly), 4);
    ASSERT_EQ(handler().captureSystemStateConfig(jobFiles_), 0);
    const std::string text = log_.text();
    EXPECT_NE(text.find("Launched collect script \"C:\\Program Files\\Talvoro\\tal_scripts\\p2v\\collect.bat\" with "
                        "arguments [0]=\"C:\\Program Files\\Talvoro\\tal_scripts\\p2v\\collect.bat\" "
                        "[1]=\"C:\\Program Files\\Talvoro\\tmpdata\\Job_0042\" pid "),
              std::string::npos)
        << text;
    // The results hold only a warning, yet the lines for blockers and infos are logged as well,
    // with nothing after the level.
    EXPECT_NE(text.find("VssBackupHandler::captureSystemStateConfig: Found all ERROR "), std::string::npos);
    EXPECT_NE(text.find("VssBackupHandler::captureSystemStateConfig: Found all INFO "), std::string::npos);
}

TEST_F(ConfigFilesTest, WithoutASystemStateApplicationNothingRunsAndNothingIsRegistered)
{
    addApplication("DB1", VssWriterNames::kSqlServerWriter);
    // The writer's name resembles the system state, but only the type "SystemState" counts.
    addApplication("Writer", "System Writer");
    script("touch ran", 0);
    EXPECT_EQ(handler().captureSystemStateConfig(jobFiles_), 0);
    EXPECT_TRUE(jobFiles_.empty());
    // Even the output folder is not made when there is nothing to capture.
    EXPECT_FALSE(fs::exists(output()));
    EXPECT_EQ(log_.text().find("Launched collect script"), std::string::npos);
}

TEST_F(ConfigFilesTest, AScriptStillRunningAtTheLimitIsEndedAndNothingIsRegistered)
{
    // Lets the handler's time limit pass in a fraction of the real time. It must be in place
    // before the capture starts.
    LeapingClock clock;
    addApplication("HOST", "SystemState");
    // exec replaces the shell by sleep under the same process id, so the id in the pid file is
    // that of the process to be ended. Without it, sleep would be a child that could outlive the
    // shell.
    script(writes("source.json", kJson) + writes("collection.log", "started") + "echo $$ > pid\nexec sleep 300", 0);
    // Real time, not the leaping clock: a capture that waited for the script would take 300
    // seconds and miss the bound of 60.
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(handler().captureSystemStateConfig(jobFiles_), 5592);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));
    EXPECT_TRUE(jobFiles_.empty());
    EXPECT_NE(log_.text().find("collect script Launched collect script"), std::string::npos);
    EXPECT_NE(log_.text().find("timedout. Terminating pid="), std::string::npos);
    // The log written before the end still reaches the log folder; the newline comes from
    // writes().
    EXPECT_EQ(readHostFile(logs() / "collection.log"), "started\n");
    // The script is gone, not left running.
    const std::string pid = readHostFile(output() / "pid");
    // A pid file that was never written reads as empty, and the path below would then be /proc/
    // itself, which exists.
    ASSERT_FALSE(pid.empty());
    EXPECT_FALSE(fs::exists("/proc/" + pid.substr(0, pid.find('\n'))));
    EXPECT_EQ(runningChildCount(), 0u);
}

// Each failure to launch gives 5592, the same code as a failed script, and registers nothing.
TEST_F(ConfigFilesTest, AScriptThatCannotStartOrAJobNameThatIsNoFolderFails)
{
    addApplication("HOST", "SystemState");
    EXPECT_EQ(handler().captureSystemStateConfig(jobFiles_), 5592); // no script installed
    EXPECT_NE(log_.text().find("collect.bat\" failed to start"), std::string::npos);

    script("touch ran", 0);
    // Joined to tmpdata, ".." is the installation folder, "a\..\..\b" climbs out to a folder b
    // beside tmpdata, and the empty name is tmpdata itself. None of them names a folder of the
    // job's own.
    for (const char* name : {"..", "a\\..\\..\\b", ""}) {
        SCOPED_TRACE(name);
        // The same handler serves each pass, so the capture has to take the name from the session
        // anew each time.
        session_.setJobName(name);
        EXPECT_EQ(handler().captureSystemStateConfig(jobFiles_), 5592);
        EXPECT_FALSE(fs::exists(output() / "ran"));
    }
    EXPECT_TRUE(jobFiles_.empty());
}

// The job's own source.json and source.xml give way to the capture's: the job is told to close them and drop them,
// so that its list never names a closed stream.
TEST_F(ConfigFilesTest, IdentifyReleasesTheJobsEarlierSystemStateFiles)
{
    addApplication("HOST", "SystemState");
    script(writes("source.json", kJson) + writes("source.xml", kWarningsOnly), 0);
    // Only the names matter here, so the streams can be null. Catalog.xml is not something the
    // capture makes and must stay out of the released names.
    ConfigFileTable job{{"Catalog.xml", nullptr}, {"source.json", nullptr}, {"source.xml", nullptr}};
    EXPECT_EQ(handler().captureSystemStateConfigFile(job), 0);
    EXPECT_EQ(handler().takeReleasedJobConfigFiles(), (std::vector<std::string>{"source.json", "source.xml"}));
    // Taking the names also clears them, so the job is not told twice to close the same stream.
    EXPECT_TRUE(handler().takeReleasedJobConfigFiles().empty());
    // The new files wait in the handler until getBackupConfigFiles passes them on.
    EXPECT_EQ(namesOf(handler().getConfigFiles()), (std::vector<std::string>{"source.json", "source.xml"}));

    // Through the service: the names reach the job, which closes what it holds under them.
    script("exit 1", 1);
    // The script now fails, and the earlier files are released all the same: the names are
    // reported whether or not the capture succeeds.
    EXPECT_EQ(service_->identifyBackupTargets_Impl(result_, job), 5592);
    EXPECT_EQ(service_->takeReleasedConfigFiles(), (std::vector<std::string>{"source.json", "source.xml"}));
}

TEST_F(ConfigFilesTest, TheDocumentsGoToTheJobByteForByteAndTheCapturedFilesChangeOwner)
{
    // Contains a line break and quotation marks, which a rewrite of the document on its way to the
    // job could alter.
    state_.components = "<?xml version=\"1.0\"?>\n<BackupComponents xmlns=\"x-schema:#VssComponentMetadata\" "
                        "selectComponents=\"yes\"><WRITER_COMPONENTS writerId=\"a65faa63\"/></BackupComponents>";
    // The key of each document becomes its name in the job's table.
    state_.writers = {{"SqlServerWriter", "<WRITER_METADATA version=\"1.2\"><IDENTIFICATION/></WRITER_METADATA>"},
                      {"Microsoft Hyper-V VSS Writer", "<WRITER_METADATA><IDENTIFICATION instance=\"2\"/>"
                                                       "</WRITER_METADATA>"}};
    addApplication("HOST", "SystemState");
    script(writes("source.json", kJson) + writes("source.xml", kWarningsOnly), 0);
    // The local variable hides the member function of the same name, even in its own initializer,
    // hence this->.
    VssBackupHandler& handler = this->handler();
    ASSERT_EQ(handler.captureSystemStateConfigFile({}), 0);
    // Kept to show later that the job receives this very stream and not a copy.
    FILE* capturedJson = handler.getConfigFiles().at("source.json");

    ASSERT_EQ(handler.getBackupConfigFiles(result_, jobFiles_), 0);
    // Two writers' documents, the two captured files and the components document, which goes under
    // vss_config_file.
    EXPECT_EQ(namesOf(jobFiles_), (std::vector<std::string>{"Microsoft Hyper-V VSS Writer", "SqlServerWriter",
                                                            "source.json", "source.xml", "vss_config_file"}));
    EXPECT_EQ(readStream(jobFiles_.at("vss_config_file")), state_.components);
    for (const auto& [writer, document] : state_.writers)
        EXPECT_EQ(readStream(jobFiles_.at(writer)), document) << writer;
    EXPECT_EQ(readStream(jobFiles_.at("source.json")), readHostFile(output() / "source.json"));
    // The same stream, now the job's alone: the handler's end does not close it a second time.
    EXPECT_EQ(jobFiles_.at("source.json"), capturedJson);
    // Ownership has moved. Were the entries still here, both the handler and closeAll would close
    // them, and closing a stream twice is undefined.
    EXPECT_TRUE(handler.getConfigFiles().empty());

    const fs::path copy = root_.path() / "vss_config_file.xml";
    // xmllint needs a file with a name. The temporary stream is closed at the end of the
    // statement, before the tool reads the copy.
    std::ofstream(copy) << readStream(jobFiles_.at("vss_config_file"));
    // Requires xmllint on the machine: a missing tool gives a nonzero status, just like a document
    // that is not well formed.
    EXPECT_EQ(std::system(("xmllint --noout '" + copy.string() + "'").c_str()), 0);
    // The temporary files live nowhere but in their streams.
    EXPECT_TRUE(fs::is_empty(root_.path() / "drives/C/Windows/Temp"));
}

TEST_F(ConfigFilesTest, DocumentFailuresAre5025)
{
    const struct {
        const char* name;
        const char* components;
        const char* fault;
        // Which call of the faulted function fails. With one writer, the first tmpfile is for the
        // components document and the second for the writer's.
        unsigned use;
        // How many entries the job's table keeps after the failure. With use 2 the components
        // document is already in, so one stays.
        size_t registered;
        const char* errorText;
    } cases[] = {
        {"no components document", "", "", 0, 0, ""},
        {"no temporary file for it", "<a/>", "tmpfile", 1, 0, ""},
        {"no temporary file for a writer's", "<a/>", "tmpfile", 2, 1, ""},
        {"and no temporary folder either", "<a/>", "tmpfile+GetTempPathW", 0, 0,
         "Windows TEMP path   is not a valid directory."},
    };
    state_.writers = {{"SqlServerWriter", "<w/>"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        platform::clearFaults();
        service_->clearErrorMsg();
        state_.components = c.components;
        const std::string fault = c.fault;
        // Two faults at once cannot be told by one name and use, so this case sets both itself and
        // leaves use unread.
        if (fault == "tmpfile+GetTempPathW") {
            platform::setFault("tmpfile", 28);
            platform::setFault("GetTempPathW", 3);
        } else if (!fault.empty()) {
            platform::setFault(fault, 28, c.use);
        }
        EXPECT_EQ(handler().getBackupConfigFiles(result_, jobFiles_), VssBackupHandler::kConfigFilesFailed);
        EXPECT_EQ(jobFiles_.size(), c.registered);
        // Only the failing temporary folder puts a message in the service; the other failures are
        // known by their code alone.
        EXPECT_EQ(service_->getErrorMsg(), c.errorText);
        volume_config_files::closeAll(jobFiles_);
    }
    platform::clearFaults();
    // This time only tmpfile fails, so the handler finds the temporary folder in order and says so
    // in the log.
    platform::setFault("tmpfile", 28);
    EXPECT_EQ(handler().getBackupConfigFiles(result_, jobFiles_), VssBackupHandler::kConfigFilesFailed);
    EXPECT_NE(log_.text().find("Windows temp path C:\\Windows\\Temp\\ is valid directory"), std::string::npos);
}

TEST_F(ConfigFilesTest, UserLoginsAreJoinedLinesOr5269)
{
    state_.components = "<a/>";
    const fs::path logins = install_ / "SqlUserLogins.xml";
    // Mixes both kinds of line ending. Joining must drop \r\n as well as \n but keep the two
    // spaces that indent the login lines.
    std::ofstream(logins) << "<logins>\r\n  <login name=\"sa\"/>\n  <login name=\"app\"/>\n</logins>\n";
    const struct {
        const char* name;
        // Options are separated by | and written name#value. The value is compared without regard
        // to case, as TRUE in the second case shows.
        const char* options;
        bool sqlService;
        std::string file;
        int code;
        const char* joined; // null: no SqlUserLogins entry
    } cases[] = {
        {"not asked", "sqluserlogins#false", true, "C:\\Program Files\\Talvoro\\SqlUserLogins.xml", 0, nullptr},
        {"asked", "x#1|sqluserlogins#TRUE", true, "C:\\Program Files\\Talvoro\\SqlUserLogins.xml", 0,
         "<logins>  <login name=\"sa\"/>  <login name=\"app\"/></logins>"},
        {"no SQL Server service", "sqluserlogins#true", false, "", 5269, nullptr},
        {"no file written", "sqluserlogins#true", true, "", 5269, nullptr},
        {"a file that cannot be read", "sqluserlogins#true", true, "C:\\Program Files\\Talvoro\\Missing.xml", 5269,
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        service_->setPolicyOptions(c.options);
        // A new handler for each case brings back the list of services, from which the case
        // without SQL Server removes one.
        handler_ = std::make_unique<ServicesHandler>(&requestor_, service_.get());
        // Both branches rely on the SQL Server service being first in the list. In another order
        // the cast would give null and the call on it would crash.
        if (!c.sqlService)
            handler_->appServices.erase(handler_->appServices.begin());
        else
            std::dynamic_pointer_cast<SQLAppService>(handler_->appServices.front())->setUserLoginsFile(c.file);
        // A failure with the logins returns 5269 but does not take back the documents registered
        // before it.
        EXPECT_EQ(handler_->getBackupConfigFiles(result_, jobFiles_), c.code);
        // The VSS documents are the job's before the logins are looked at.
        ASSERT_EQ(jobFiles_.count("vss_config_file"), 1u);
        EXPECT_EQ(readStream(jobFiles_.at("vss_config_file")), "<a/>");
        if (c.joined)
            EXPECT_EQ(readStream(jobFiles_.at("SqlUserLogins")), c.joined);
        else
            EXPECT_EQ(jobFiles_.count("SqlUserLogins"), 0u);
        volume_config_files::closeAll(jobFiles_);
    }
    // The log is not cleared between these cases, so one look after the loop is enough.
    EXPECT_NE(log_.text().find("Application service for SQL Server not found. Aborting user login backup"),
              std::string::npos);
}

} // namespace
