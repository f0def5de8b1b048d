/*
 * Runs file scans of disks as background jobs and hands their results to the requester.
 * handleRequest checks a request and passes it to startScan, getScanStatus or getScanResults.
 * startScan enters a job in jobs_ and starts its thread; runScan runs the scanner as a child
 * process, records the outcome and stays in keepResults until the job is fetched or has gone
 * unused too long. All access to jobs_ is under mutex_, which is released while the child runs and
 * while keepResults waits. A job moves from running to succeeded or failed, and its entry is
 * erased after a complete fetch or on expiry.
 */
#include "hostagents/zurozira/flr/catalog_file_scanner.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/thread_start.h"
#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/hmac.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/job_names.h"
#include "hostagents/zurozira/core/file_size.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/job_name_log_header.h"
#include "hostagents/zurozira/core/stopwatch.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/hex_text.h"
#include "rux/common/utils/number_parse.h"
#include "rux/common/utils/string_split.h"
#include "rux/common/utils/string_utils.h"

#include <chrono>

namespace {

// Serves both as the key the handler is registered under and as the root element of each reply, so
// both sides change together.
const char* const kRoot = "catalog-file-scan";
const char* const kReportName = "scanfs.txt";
const char* const kIndexName = "index0.txt.gz";

int sendResponse(const XmlCommand& response, MevEngineMessenger* messenger)
{
    const std::string text = response.toXml(true);
    LOG_INFO("CatalogFileScanner: Sending XML response: %s", text);
    return messenger->send(text, nullptr, nullptr, true);
}

// A failure reply; the send's result when it failed, else the code.
int sendErrorResponse(int32_t code, const std::string& detail, MevEngineMessenger* messenger,
                      const std::string& jobName)
{
    XmlCommand response(kRoot);
    response.setAttribute("status", "failed");
    response.setAttribute("errorcode", std::to_string(code));
    response.setAttribute("message", getErrorMessage(code) + (detail.empty() ? "" : "; " + detail));
    if (!jobName.empty())
        response.setAttribute("jobname", jobName);
    const int sent = sendResponse(response, messenger);
    return sent != 0 ? sent : code;
}

// The caller owns the returned object; the callers here put it straight into a unique_ptr.
XmlCommand* okResponse(const std::string& jobName)
{
    auto* response = new XmlCommand(kRoot);
    response->setAttribute("status", "OK");
    response->setAttribute("jobname", jobName);
    return response;
}

// Tolerates an empty path, which a job has when its work folder could not be made, and a file that
// is already gone, so it can run twice for one job.
void removeResultFile(const std::string& path)
{
    if (!path.empty())
        removePath(utf8ToWide(path), kRemoveAsFile | kRemoveMissingIsSuccess);
}

// Without a separator find_last_of answers npos, and npos + 1 wraps to 0, so the whole text is the
// name.
std::string fileNameOf(const std::string& path) { return path.substr(path.find_last_of("\\/") + 1); }

// INVALID_FILE_ATTRIBUTES has all its bits set, the directory bit too, so it must be ruled out
// before any single bit is tested. isFolder depends on this even more: a missing path would pass
// as a folder.
bool fileExists(const std::string& path)
{
    const uint32_t attributes = platform::getFileAttributesW(utf8ToWide(path));
    return attributes != platform::INVALID_FILE_ATTRIBUTES && !(attributes & platform::FILE_ATTRIBUTE_DIRECTORY);
}

bool isFolder(const std::string& path)
{
    const uint32_t attributes = platform::getFileAttributesW(utf8ToWide(path));
    return attributes != platform::INVALID_FILE_ATTRIBUTES && (attributes & platform::FILE_ATTRIBUTE_DIRECTORY);
}

// A retention wait: on the injectable clock, so that a test moves through ten minutes at once.
void waitForNextCheck()
{
    platform::clock().waitReadable(nullptr, 0, std::chrono::milliseconds(CatalogFileScanner::kRetentionCheckMs));
}

} // namespace

// These texts go out in the state attribute of the status reply, so changing one changes what the
// requester reads.
std::string scanStateName(int32_t state)
{
    switch (state) {
    case CatalogFileScanner::kUninitialized: return "Uninitialized";
    case CatalogFileScanner::kRunning: return "Running";
    case CatalogFileScanner::kFailed: return "Failed";
    case CatalogFileScanner::kSucceeded: return "Succeeded";
    case CatalogFileScanner::kNonexistent: return "Nonexistent";
    default: return "<invalid " + std::to_string(state) + ">";
    }
}

// Empty when the file cannot be hashed; getScanResults then sends an empty sha1 attribute rather
// than failing.
std::string fileSha1Hex(const std::string& path)
{
    unsigned char digest[kSha1Bytes];
    if (sha1File(path, digest) != 0)
        return {};
    return bytesToHex(digest, kSha1Bytes);
}

CatalogFileScanner& CatalogFileScanner::instance()
{
    // Never destroyed: job threads outlive every caller.
    static CatalogFileScanner* scanner = new CatalogFileScanner();
    return *scanner;
}

// Checks op, then jobname, then the form of the name, before any operation sees them, so the three
// operations can use jobName without checking again. Operation names match in any case: "START"
// and "start" are the same. An unusable request is answered with a failure reply, and its code is
// returned.
int CatalogFileScanner::handleRequest(const std::string& request, MevEngineMessenger* messenger)
{
    std::unique_ptr<XmlCommand> command(XmlCommand::create(request));
    std::string op, jobName;
    if (!command || !command->lookupAttribute("op", op)) {
        LOG_WARN("CatalogFileScanner: Unable to find attribute %s", "op");
        return sendErrorResponse(kInvalidRequest, "missing op attribute", messenger, "");
    }
    if (!command->lookupAttribute("jobname", jobName)) {
        LOG_WARN("CatalogFileScanner: The %s attribute was not found for the %s operation request", "jobname", op);
        return sendErrorResponse(kInvalidRequest, "missing jobname attribute", messenger, "");
    }
    // The name becomes the job's folder below tmpdata: it may name that one folder and nothing else.
    if (!isPlainName(jobName)) {
        LOG_WARN("CatalogFileScanner: The job name '%s' cannot name a folder", jobName);
        return sendErrorResponse(kInvalidRequest, "invalid jobname attribute", messenger, "");
    }
    if (equalsNoCase(op, "start"))
        return startScan(*command, messenger, jobName);
    if (equalsNoCase(op, "status"))
        return getScanStatus(messenger, jobName);
    if (equalsNoCase(op, "get"))
        return getScanResults(messenger, jobName);
    LOG_WARN("CatalogFileScanner: Unsupported op value '%s'", op);
    return sendErrorResponse(kInvalidRequest, "unsupported op value", messenger, "");
}

// Validates the whole request before it takes the lock, so a refused request leaves no trace in
// jobs_.
int CatalogFileScanner::startScan(XmlCommand& request, MevEngineMessenger* messenger, const std::string& jobName)
{
    JobNameLogHeader header(jobName);
    // -1 stands for no limit. runScan passes a limit on only when it is above 0, so an explicit 0
    // or a negative number has the same effect as leaving the attribute out.
    int64_t maxSizeMb = -1;
    std::string limit;
    if (request.lookupAttribute("max-size-mb", limit)) {
        // The attribute is optional, but text that is no number is refused rather than taken as no
        // limit.
        std::optional<long long> value = parseLongLong(limit);
        if (!value) {
            LOG_WARN("CatalogFileScanner: Invalid %s attribute '%s'", "max-size-mb", limit);
            return sendErrorResponse(kInvalidRequest, "invalid max-size-mb attribute", messenger, "");
        }
        maxSizeMb = *value;
    }
    std::string disk;
    if (!request.lookupAttribute("disk", disk)) {
        LOG_WARN("CatalogFileScanner: Missing %s attribute", "disk");
        return sendErrorResponse(kInvalidRequest, "missing disk attribute", messenger, "");
    }
    std::vector<std::string> disks = tokenize(disk, ' ', kTokenizeMergeSeparators);
    // The scanner would read an identifier beginning with "-" as its own option ("-o" names the file it writes and
    // deletes on failure).
    for (const std::string& identifier : disks) {
        if (!identifier.empty() && identifier[0] == '-') {
            LOG_WARN("CatalogFileScanner: Invalid %s attribute '%s'", "disk", disk);
            return sendErrorResponse(kInvalidRequest, "invalid disk attribute", messenger, "");
        }
    }
    {
        // One lock covers the look-up, the insertion and the thread start. Two starts with one
        // name cannot both get in, and the new thread, which first takes the same mutex, cannot
        // see the entry half filled.
        std::lock_guard<std::mutex> lock(mutex_);
        // Counts finished jobs as well: a name is free again only after its results were fetched
        // or have expired.
        if (jobs_.count(jobName) != 0) {
            LOG_WARN("CatalogFileScanner: Request to start a scan for %s but one is already running", jobName);
            return sendErrorResponse(kInvalidRequest, "scan job already exists", messenger, jobName);
        }
        ScanJob& job = jobs_[jobName];
        job.state = kRunning;
        job.jobName = jobName;
        job.disks = std::move(disks);
        job.lastAccess = platform::unixSeconds();
        // The entry owns the folder object, so it lives until the job is erased from jobs_.
        job.folder = std::make_unique<JobFolder>(jobName);
        // The name and limit are captured by value, because the thread outlives this call and its
        // request.
        if (!platform::startThread(
                job.worker, [this, jobName, maxSizeMb] { runScan(jobName, maxSizeMb); }, "CatalogFileScanner")) {
            SystemError failure;
            LOG_WARN("CatalogFileScanner: No thread could be started for the scan of %s: %s", jobName, failure);
            // Without this the name would stay taken by a job that no thread would ever finish or
            // expire.
            jobs_.erase(jobName);
            return sendErrorResponse(kScanFailed, "no thread could be started for the scan: " + failure.message(),
                                     messenger, jobName);
        }
    }
    // OK says only that the scan was started; its outcome comes from later status requests.
    std::unique_ptr<XmlCommand> response(okResponse(jobName));
    return sendResponse(*response, messenger);
}

// The body of the job's thread. It holds mutex_ while it reads or changes the entry, lets go of it
// for the scan itself, and goes on to keepResults after a failure as well as a success.
void CatalogFileScanner::runScan(const std::string& jobName, int64_t maxSizeMb)
{
    JobNameLogHeader header(jobName);
    std::unique_lock<std::mutex> lock(mutex_);
    auto job = jobs_.find(jobName);
    if (job == jobs_.end()) {
        LOG_INFO("CatalogFileScanner: Unable to find scan entry for %s", jobName);
        return;
    }
    const std::string folder = InstallationPaths::instance()->tmpDataPath(jobName);
    // The last error still tells why the folder could not be made, when it was not.
    const uint32_t folderError = platform::getLastError();
    if (!isFolder(folder)) {
        SystemError failure(static_cast<int32_t>(folderError));
        LOG_WARN("CatalogFileScanner: The work folder %s of the scan cannot be made: %s", folder, failure);
        job->second.state = kFailed;
        job->second.errorText = "the work folder " + folder + " cannot be made: " + failure.message();
        // A failed job is kept too, so that a status request can still read its error text.
        keepResults(lock, jobName);
        return;
    }
    // Stored in the entry because getScanResults and keepResults find the files through it later.
    job->second.reportPath = folder + "\\" + kReportName;
    job->second.indexPath = folder + "\\" + kIndexName;
    // The agent starts its own executable with the "scanfs" command. For disks "a" and "b" and a
    // limit of 500 the arguments are: scanfs -o <index path> --disk a b --max-size-mb 500.
    std::vector<std::string> arguments{InstallationPaths::instance()->executablePath, "scanfs", "-o",
                                       job->second.indexPath};
    if (!job->second.disks.empty()) {
        arguments.push_back("--disk");
        arguments.insert(arguments.end(), job->second.disks.begin(), job->second.disks.end());
    }
    if (maxSizeMb > 0) {
        arguments.push_back("--max-size-mb");
        arguments.push_back(std::to_string(maxSizeMb));
    }
    // The child may run up to kScanTimeLimitSeconds; with the mutex held, each status request and
    // each start of another job would wait that long. The arguments are a local copy and need no
    // lock.
    lock.unlock();

    ChildProcessRunner runner(arguments, nullptr, nullptr);
    int64_t start = 0;
    readPerformanceCounter(start);
    const int status = runner.run(kScanTimeLimitSeconds);
    // The division brings the count to whole seconds and drops the rest: 2,500,000 is logged as 2.
    const auto seconds = static_cast<uint64_t>(elapsedPerformanceCounter(start) / 1000000);

    lock.lock();
    // Looked up afresh, since the iterator from before the unlock is only valid while its entry
    // exists.
    job = jobs_.find(jobName);
    if (job == jobs_.end()) {
        LOG_INFO("CatalogFileScanner: Unable to find %s after job has completed", jobName);
        return;
    }
    // Both conditions are needed: the exit code means something only when the child ended by
    // itself, not when the run failed or was cut off.
    if (status == ChildProcessRunner::kExited && runner.exitCode == 0) {
        job->second.state = kSucceeded;
        LOG_INFO("CatalogFileScanner: Scan completed successfully after %u seconds", seconds);
        // What the scanner said on its way, entries it left out of the index among it, belongs in the job's log
        // after a success too.
        if (!runner.output.empty())
            LOG_INFO("CatalogFileScanner: The scanner's log:\n%s", runner.output);
    } else {
        job->second.state = kFailed;
        // Becomes part of the message attribute when getScanStatus reports the failure.
        job->second.errorText = runner.output;
        // Partial files go at once. The paths stay in the entry, and the second removal when the
        // job expires accepts that the files are missing.
        removeResultFile(job->second.reportPath);
        removeResultFile(job->second.indexPath);
        if (status == ChildProcessRunner::kExited)
            LOG_WARN("CatalogFileScanner: Scan failed with exit code %d after %u seconds:\n%s", runner.exitCode,
                     seconds, runner.output);
        else
            LOG_WARN("CatalogFileScanner: Scan did not complete successfully:\n%s", runner.output);
    }
    keepResults(lock, jobName);
}

// Called with the lock held and returns with it held; in between it is released for each wait, so
// requests can reach the job. The entry is looked up again after each wait, because a fetch may
// have erased it meanwhile.
void CatalogFileScanner::keepResults(std::unique_lock<std::mutex>& lock, const std::string& jobName)
{
    while (true) {
        lock.unlock();
        waitForNextCheck();
        lock.lock();
        auto job = jobs_.find(jobName);
        if (job == jobs_.end())
            return; // fetched
        // Each status or get request renews lastAccess, so a job that is still being polled does
        // not expire. The age is tested only once per waiting interval, so files can outlast the
        // limit by about one interval.
        if (platform::unixSeconds() - job->second.lastAccess > kRetentionSeconds) {
            LOG_INFO("CatalogFileScanner: Results have not been consumed after 10 minutes, deleting scan files");
            removeResultFile(job->second.reportPath);
            removeResultFile(job->second.indexPath);
            erase(job);
            return;
        }
    }
}

// The caller holds mutex_, and its iterator is invalid afterwards. The thread is detached, not
// joined: keepResults runs on that very thread, and from getScanResults a join would wait for a
// thread that itself needs the mutex held here.
void CatalogFileScanner::erase(std::map<std::string, ScanJob>::iterator job)
{
    if (job->second.worker.joinable())
        job->second.worker.detach();
    jobs_.erase(job);
}

// The status attribute speaks of the request and state speaks of the job, so an unknown job and a
// failed one both answer status "OK".
int CatalogFileScanner::getScanStatus(MevEngineMessenger* messenger, const std::string& jobName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::unique_ptr<XmlCommand> response(okResponse(jobName));
    auto job = jobs_.find(jobName);
    if (job == jobs_.end()) {
        response->setAttribute("state", scanStateName(kNonexistent));
        return sendResponse(*response, messenger);
    }
    // Renewed for a running job as well, though the time counts only once keepResults has begun.
    job->second.lastAccess = platform::unixSeconds();
    response->setAttribute("state", scanStateName(job->second.state));
    if (job->second.state == kFailed) {
        response->setAttribute("errorcode", std::to_string(kScanFailed));
        response->setAttribute("message", getErrorMessage(kScanFailed) + "; " + job->second.errorText);
    }
    return sendResponse(*response, messenger);
}

// Sends the reply first, then the report, then the index. mutex_ stays locked throughout, so
// keepResults cannot expire the job and delete its files halfway; other requests wait until the
// transfer ends.
int CatalogFileScanner::getScanResults(MevEngineMessenger* messenger, const std::string& jobName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto job = jobs_.find(jobName);
    if (job == jobs_.end())
        return sendErrorResponse(kResultsUnavailable, "there is no record of this job", messenger, jobName);
    job->second.lastAccess = platform::unixSeconds();
    // Covers a failed job as well as a running one; the status request tells them apart.
    if (job->second.state != kSucceeded)
        return sendErrorResponse(kResultsUnavailable, "the job has not completed", messenger, jobName);
    // The order here is the order of sending, and the reply's file entries have to follow the same
    // one.
    const std::string paths[] = {job->second.reportPath, job->second.indexPath};
    for (const std::string& path : paths) {
        // Without the file there is nothing true to say of its size and digest.
        if (!fileExists(path)) {
            LOG_WARN("CatalogFileScanner: The result file %s is missing", path);
            return sendErrorResponse(kResultsUnavailable, "the result file " + fileNameOf(path) + " is missing",
                                     messenger, jobName);
        }
    }
    std::unique_ptr<XmlCommand> response(okResponse(jobName));
    // Children come out in the reverse order of adding: the report must come first.
    for (auto path = std::rbegin(paths); path != std::rend(paths); ++path) {
        auto* file = new XmlCommand("file");
        file->setAttribute("filename", fileNameOf(*path));
        file->setAttribute("sha1", fileSha1Hex(*path));
        file->setAttribute("size", std::to_string(getFileSizeByName(utf8ToWide(*path))));
        response->addChild(file);
    }
    // A failed send returns with the job and its files still in place, so the requester can ask
    // again until they expire. The same holds for the file loop below.
    if (int sent = sendResponse(*response, messenger); sent != 0)
        return sent;
    for (const std::string& path : paths) {
        if (int sent = messenger->sendFile(path, nullptr, nullptr, true); sent != 0) {
            LOG_WARN("CatalogFileScanner: Failed to send file %s: %d", path, sent);
            return sent;
        }
    }
    // Reached only when the reply and both files went out. The erased entry is what tells the
    // waiting keepResults to end its thread.
    for (const std::string& path : paths)
        removeResultFile(path);
    erase(job);
    return 0;
}

// Has to run before the first "catalog-file-scan" request is dispatched. The lambda captures
// nothing and fetches the scanner on each call, so the scanner is not created at registration.
void registerCatalogFileScanner()
{
    DispatchRegistry::instance().registerHandler(kRoot, [](const std::string& request, MevEngineMessenger* messenger) {
        return CatalogFileScanner::instance().handleRequest(request, messenger);
    });
}
