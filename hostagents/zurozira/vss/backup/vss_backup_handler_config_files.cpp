// The configuration files a VSS backup hands the appliance besides the copied volumes: what the system-state
// collection script describes (run during identify), the backup components document, each writer's metadata
// document and, on request, the SQL Server user logins.
#include "hostagents/zurozira/vss/backup/vss_backup_handler.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/private_temp_file.h"
#include "hostagents/platform/system_folders.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/collect_script_run.h"
#include "hostagents/zurozira/common/file_copy.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/vss/backup/system_state_findings.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "rux/common/utils/string_utils.h"

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

constexpr const char* kCaptureMethod = "VssBackupHandler::captureSystemStateConfig";
constexpr const char* kSystemStateWriter = "SystemState";
// This name and the next serve both as file names in the script's output folder and as keys under
// which the streams are registered.
constexpr const char* kSourceJson = "source.json";
constexpr const char* kSourceXml = "source.xml";
constexpr const char* kCollectionLog = "collection.log";
constexpr const char* kVssConfigFile = "vss_config_file";
constexpr const char* kSqlUserLogins = "SqlUserLogins";

// Registers a new stream under the name; a name the list already holds keeps its entry and the new stream is
// closed, so that no stream is left without an owner.
void registerNew(ConfigFileTable& files, const std::string& name, FILE* stream)
{
    // The entry already in the list wins here, the reverse of keepConfigFile, where the new stream
    // replaces the old one.
    if (!files.emplace(name, stream).second)
        std::fclose(stream);
}

bool exists(const std::string& path)
{
    // Also true for a folder, and false whenever the attributes cannot be read, whatever the
    // reason.
    return platform::getFileAttributesW(platform::fromUtf8(path)) != platform::INVALID_FILE_ATTRIBUTES;
}

std::string joinPath(std::string folder, const std::string& name)
{
    if (!folder.empty() && folder.back() != '\\')
        folder += '\\';
    return folder + name;
}

} // namespace

bool VssBackupHandler::hasSystemStateApplication() const
{
    for (const std::shared_ptr<Application>& application : service->getApplications())
        if (application && equalsNoCase(application->getType(), kSystemStateWriter))
            return true;
    return false;
}

int VssBackupHandler::captureSystemStateConfigFile(ConfigFileTable jobFiles)
{
    LOG_ERROR("VssBackupHandler::%s: Capturing Systemstate Metadata\n",
              std::string("VssBackupHandler::captureSystemStateConfigFile"));
    // The capture's files replace what the job received under these names. The job closes those streams and drops
    // its entries once this step has ended: closing them here would leave the job's list naming closed streams.
    for (const char* name : {kSourceJson, kSourceXml})
        if (jobFiles.count(name) != 0)
            releasedJobConfigFiles.push_back(name);
    // The streams go into the handler's own table, not the job's; getBackupConfigFiles hands them
    // over later.
    return captureSystemStateConfig(configFiles);
}

std::vector<std::string> VssBackupHandler::takeReleasedJobConfigFiles()
{
    std::vector<std::string> names;
    // The swap empties the member, so a second call returns nothing until another capture records
    // names.
    names.swap(releasedJobConfigFiles);
    return names;
}

int VssBackupHandler::captureSystemStateConfig(ConfigFileTable& files)
{
    if (!hasSystemStateApplication())
        return 0;

    InstallationPaths* paths = InstallationPaths::instance();
    SessionContext* session = service->getSession();
    const std::string jobName = session ? session->getJobName() : std::string();
    // The job's name becomes one folder below the temporary-data folder and nothing else.
    if (!isPlainName(jobName)) {
        LOG_WARN("%s - the job name '%s' cannot name the script's output folder\n", std::string(kCaptureMethod),
                 jobName);
        return kSystemStateCaptureFailed;
    }
    const std::string outputFolder = paths->tmpDataPath(jobName);

    CollectScriptRun run(CollectScriptRun::installedScript(), outputFolder);
    // Can hold up the identify step for as long as the limit, 3600 seconds or one hour.
    const CollectScriptRun::Outcome outcome = run.wait(kCaptureMethod, kCollectScriptLimit);
    if (outcome == CollectScriptRun::kNotStarted || outcome == CollectScriptRun::kStartFailed)
        return kSystemStateCaptureFailed;
    const bool timedOut = outcome == CollectScriptRun::kTimedOut;
    const int exitCode = run.exitCode();

    // Copied before the timeout and the exit code are judged, so that a failed run also leaves its
    // traces in the log folder. The names there are the same for every job, so a new copy replaces
    // the last one. The copy's result is not looked at and does not affect the capture.
    for (const char* name : {kCollectionLog, kSourceXml}) {
        const std::string source = joinPath(outputFolder, name);
        if (exists(source))
            copyFile(platform::fromUtf8(source), platform::fromUtf8(joinPath(paths->logDir, name)),
                     kCopyFileOverwrite);
    }

    if (timedOut) {
        LOG_WARN("%s - collect script %s timedout. Terminating pid=%u\n", std::string(kCaptureMethod),
                 run.launchLine(), static_cast<unsigned>(run.pid()));
        // Reaching the limit does not end the script by itself, so it has to be stopped here
        // before the step gives up.
        run.terminate();
        return kSystemStateCaptureFailed;
    }
    LOG_INFO("%s - collect script %s completed successfully. Exit code: %d\n", std::string(kCaptureMethod),
             run.quotedScript(), exitCode);

    // Exit code 0 goes straight on to the output files, and codes other than 0, 3 and 4 fail the
    // capture. With 3 or 4 the findings decide: source.xml must be readable and parse, and the
    // capture continues only if no overall blocker is found.
    if (exitCode == 3 || exitCode == 4) {
        const std::string resultsPath = joinPath(outputFolder, kSourceXml);
        std::string document;
        if (readFile(resultsPath, document) != 0) {
            LOG_WARN("%s: Failed to read file %s", std::string(kCaptureMethod), resultsPath);
            return kSystemStateCaptureFailed;
        }
        SystemStateFindingsByKey findings;
        if (!readSystemStateFindings(document, findings)) {
            LOG_WARN("%s: Failed to parse file %s", std::string(kCaptureMethod), resultsPath);
            return kSystemStateCaptureFailed;
        }
        for (const auto& [key, found] : findings) {
            LOG_INFO("%s: Found %s ERROR %s", std::string(kCaptureMethod), key, found.blockers);
            LOG_INFO("%s: Found %s WARNING %s", std::string(kCaptureMethod), key, found.warnings);
            LOG_INFO("%s: Found %s INFO %s", std::string(kCaptureMethod), key, found.infos);
        }
        // Only blockers under the key "all" stop the capture; those under other keys are just
        // logged. A missing "all" entry, or one with empty blockers, lets it continue.
        auto all = findings.find("all");
        if (all != findings.end() && !all->second.blockers.empty()) {
            service->setErrorMsg("Conversion script found error: " + all->second.blockers);
            return kSystemStateCaptureFailed;
        }
    } else if (exitCode != 0) {
        return kSystemStateCaptureFailed;
    }

    const std::string jsonPath = joinPath(outputFolder, kSourceJson);
    // source.json is required: without it the step fails with 5313. Binary mode keeps the bytes as
    // the script wrote them.
    FILE* json = platform::openFileStream(jsonPath, "rb");
    if (!json) {
        LOG_WARN("%s: Failed to open output file %s", std::string(kCaptureMethod), jsonPath);
        return kConfigFileOpenFailed;
    }
    registerNew(files, kSourceJson, json);
    const std::string xmlPath = joinPath(outputFolder, kSourceXml);
    // source.xml is optional at this point: if it cannot be opened, a warning is logged and the
    // capture still returns 0.
    if (FILE* xml = platform::openFileStream(xmlPath, "rb"))
        registerNew(files, kSourceXml, xml);
    else
        LOG_WARN("%s: Failed to open output file %s", std::string(kCaptureMethod), xmlPath);
    return 0;
}

int VssBackupHandler::cleanupApplications()
{
    const ApplicationList applications = service->getApplications();
    for (const std::shared_ptr<AppService>& appService : appServices)
        if (int code = appService->cleanupApplications(applications))
            return code;
    return 0;
}

int VssBackupHandler::getBackupConfigFiles(ExecutionResult&, ConfigFileTable& files)
{
    // The returned code is dropped, so a failing clean-up does not keep the job from getting its
    // configuration files.
    cleanupApplications();
    LOG_INFO("VssBackupHandler::getBackupConfigFiles: Fetching VSS configuration files ");

    std::string document;
    requestor->getBackupConfigXmlDoc(document);
    if (document.empty())
        return kConfigFilesFailed;
    FILE* components = platform::temporaryFileStreamHolding(document);
    if (!components) {
        std::wstring tempPath;
        const bool found = platform::getTempPathW(tempPath);
        const uint32_t attributes = found ? platform::getFileAttributesW(tempPath) : platform::INVALID_FILE_ATTRIBUTES;
        // Both tests are needed: INVALID_FILE_ATTRIBUTES has all bits set, so the directory bit
        // alone would accept a path that does not exist. The service gets a text only when the
        // temp folder itself is the trouble.
        if (attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY) != 0) {
            LOG_INFO("VssBackupHandler::getBackupConfigFiles: Windows temp path %s is valid directory",
                     platform::toUtf8(tempPath));
        } else {
            const std::string text =
                "Windows TEMP path  " + platform::toUtf8(tempPath) + " is not a valid directory.";
            LOG_WARN("VssBackupHandler::getBackupConfigFiles: %s ", text);
            service->setErrorMsg(text);
        }
        return kConfigFilesFailed;
    }
    registerNew(files, kVssConfigFile, components);

    for (const auto& [writer, metadata] : requestor->getWriterMetadataXmlDocuments()) {
        LOG_DEBUG("VssBackupHandler::getBackupConfigFiles: saving configuration file for writer %s ", writer);
        FILE* stream = platform::temporaryFileStreamHolding(metadata);
        // Streams registered before this failure stay in the job's list, which owns them. The
        // captured files have not moved yet and remain with the handler.
        if (!stream)
            return kConfigFilesFailed;
        registerNew(files, writer, stream);
    }

    // The job's list takes over the captured streams and closes them; the handler keeps only those the list
    // already had a file for, so that every stream is closed exactly once.
    for (auto held = configFiles.begin(); held != configFiles.end();) {
        // Erasing only after a successful emplace keeps one owner per stream. If the handler holds
        // source.json and source.xml and the list already has source.xml, only source.json moves,
        // and the handler's destructor closes the other. Entries with a null stream stay behind
        // too. erase returns the next position, so only the other branch advances.
        if (held->second && files.emplace(held->first, held->second).second)
            held = configFiles.erase(held);
        else
            ++held;
    }

    std::string userLogins;
    if (!getOptionValue(service->getPolicyOptions(), "sqluserlogins", userLogins) ||
        !equalsNoCase(userLogins, "true"))
        return 0;
    LOG_INFO("VssBackupHandler::getBackupConfigFiles: Fetching security login file ");
    // The result is null both when no service answers for the writer and when the one that answers
    // is of another type.
    auto sql = std::dynamic_pointer_cast<SQLAppService>(getAppService("SqlServerWriter"));
    if (!sql) {
        LOG_WARN("Application service for SQL Server not found. Aborting user login backup\n");
        return kUserLoginsFailed;
    }
    const std::string loginsPath = sql->getUserLoginsFile();
    if (loginsPath.empty()) {
        LOG_WARN("User loing xml file: %s is empty. Aborting user login backup\n", loginsPath);
        return kUserLoginsFailed;
    }
    // A file that cannot be read would go out as empty logins, which a restore would take for none.
    FILE* logins = platform::openFileStream(loginsPath, "r");
    if (!logins) {
        LOG_WARN("User login xml file %s cannot be read. Aborting user login backup\n", loginsPath);
        return kUserLoginsFailed;
    }
    std::string joined;
    char buffer[4096];
    // fgets returns at most 4095 characters here, so a line of 5000 arrives as 4095 and then 905
    // plus its line end. Only trailing line ends are cut, so the pieces join up again, and the
    // lines "<a>" and "<b>" become "<a><b>".
    while (std::fgets(buffer, sizeof buffer, logins)) {
        std::string piece(buffer);
        while (!piece.empty() && (piece.back() == '\n' || piece.back() == '\r'))
            piece.pop_back();
        joined += piece;
    }
    // fgets returns null at the end of the file and on an error alike, so the error flag tells
    // them apart. It has to be read before fclose, after which the stream may not be used.
    const bool readFailed = std::ferror(logins) != 0;
    std::fclose(logins);
    if (readFailed) {
        LOG_WARN("User login xml file %s cannot be read. Aborting user login backup\n", loginsPath);
        return kUserLoginsFailed;
    }
    FILE* stream = platform::temporaryFileStreamHolding(joined);
    if (!stream)
        return kUserLoginsFailed;
    registerNew(files, kSqlUserLogins, stream);
    return 0;
}
