/*
 * Runs one copy job from the command line to its exit code. init() prepares COM, console, locale
 * and options, and must succeed before run(), which hands over to runJob(). That connects to the
 * share, measures both sides, takes the job mutex, checks the target, copies through runCopy(),
 * and writes the statistics. Failures deep in the job travel as ShutdownException with an exit
 * code, which runJob() turns back into its return value. The options and statistics objects are
 * shared by all these steps, and later ones rely on what earlier ones stored there.
 */
#include "hostagents/velmor/src/velmor_command.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/com.h"
#include "hostagents/platform/directory_tree.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/process_heap.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/src/cifs_authenticate.h"
#include "hostagents/velmor/src/exit_codes.h"
#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/log_ignore_errors.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/progress_report.h"
#include "hostagents/velmor/src/result_line_text.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/volume_map.h"
#include "hostagents/velmor/src/work_producer_factory.h"
#include "hostagents/velmor/win/platform_state.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/log_message_lines.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/file_change_tracker.h"
#include "rux/common/utils/encoding.h"

#include <chrono>
#include <clocale>
#include <cstdio>
#include <exception>
#include <locale>
#include <set>
#include <stdexcept>

namespace {

constexpr int kExitComFailed = 1;
constexpr int kExitSpecifiedFileNotCopied = 27;
constexpr int kExitStartPathMissing = 48;

// The test hooks of a copy job. They have no drive, so they resolve under the current drive's root inside the
// platform root, never in a folder that every user may write to.
const char* const kPauseAtStart = "/tmp/pause-velmor-start";
const char* const kPauseAtEnd = "/tmp/pause-velmor-end";
const char* const kFailAtEnd = "/tmp/velmor-fail";

// Turns the slashes of a hook path into backslashes: "/tmp/velmor-fail" becomes
// "\tmp\velmor-fail". With no drive letter in front, the path stays relative to the current drive.
std::string hookPath(const std::string& path)
{
    std::string windows = path;
    for (char& c : windows) {
        if (c == '/')
            c = '\\';
    }
    return windows;
}

// A status call that fails for whatever reason counts as "not there", so a hook that cannot be
// read neither pauses nor fails the job.
bool hookFileExists(const std::string& path)
{
    platform::FileStatus status;
    return platform::files().getStatus(hookPath(path), status);
}

int64_t systemSeconds()
{
    return std::chrono::duration_cast<std::chrono::seconds>(platform::clock().now().time_since_epoch()).count();
}

// "Data Change" with two decimals; nothing to compare with prints 0.00 %, never a division by zero.
double changePercent(uint64_t changed, uint64_t base)
{
    return base == 0 ? 0.0 : static_cast<double>(changed) * 100.0 / static_cast<double>(base);
}

// The total is cut to whole milliseconds, but the average is made from the microseconds, so short
// calls still show. With 2500 microseconds over 4 reads the line says 2 ms total, while the
// average is worked out from 2500 and 4. The format must take its arguments in the order total,
// count, average text.
void logTiming(const char* format, const VelmorTiming& timing)
{
    uint64_t micro = timing.microseconds.load();
    uint64_t count = timing.count.load();
    LOG_INFO(format, micro / 1000, count, formatAverageMs(micro, count));
}

// Same figures as logTiming(), but written to the VELMOR channel; its formats carry no newline of
// their own.
void logVelmorTiming(const char* format, const VelmorTiming& timing)
{
    uint64_t micro = timing.microseconds.load();
    uint64_t count = timing.count.load();
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, format, micro / 1000, count, formatAverageMs(micro, count));
}

// Undoes the CIFS connection on every way out of the job, failed or not: a share left mapped keeps the job's
// credentials in use after the engine has gone.
struct CifsDisconnectGuard {
    ~CifsDisconnectGuard() { CifsAuthenticate::instance()->disconnect(); }
};

} // namespace

VelmorCommand::VelmorCommand(VelmorOptions* options, VelmorStatistics* statistics)
    : options_(options), statistics_(statistics)
{}

// The progress thread is stopped before the options are released, so that it cannot outlive them.
// The one-line log mode set by setUpConsoleOutput() is process-wide state and is put back here.
VelmorCommand::~VelmorCommand()
{
    stopProgressThread(true);
    VelmorOptions::release();
    setLogMessagesOnOneLine(false);
}

// A logger that is already open keeps its destination; only a closed one is pointed at stdout. The
// one-line mode is set in both cases and lasts until the destructor.
void VelmorCommand::setUpConsoleOutput()
{
    TalvoroLogger* logger = TalvoroLogger::instance();
    if (!logger->isOpen)
        logger->setStream(stdout);
    // The agent reads the result lines from this output: no name may begin a line of its own.
    setLogMessagesOnOneLine(true);
    logger->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);
}

// Polls once a second and returns at once when the file is absent. The message is logged on the
// first pass only, so a long pause does not fill the log. There is no time limit: the job waits
// until the file is removed.
void VelmorCommand::pauseWhileFileExists(const std::string& path)
{
    bool logged = false;
    while (hookFileExists(path)) {
        if (!logged) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Pausing while %s exists...", path);
            logged = true;
        }
        platform::sleepMs(1000);
    }
}

// Puts the process into the "C" locale before the options are parsed, so that numbers are read and
// printed with a point and no grouping whatever the host's settings. A category that cannot be set
// is only warned about, and the job goes on.
void VelmorCommand::initLocaleAndOptions()
{
    std::locale::global(std::locale::classic());
    struct Category {
        int id;
        const char* name;
    };
    // LC_ALL alone would cover the rest; the single categories are set as well so that a failure
    // names the one concerned.
    const Category categories[] = {
        {LC_ALL, "LC_ALL"},           {LC_COLLATE, "LC_COLLATE"}, {LC_CTYPE, "LC_CTYPE"},
        {LC_MONETARY, "LC_MONETARY"}, {LC_NUMERIC, "LC_NUMERIC"}, {LC_TIME, "LC_TIME"},
    };
    for (const Category& category : categories) {
        if (std::setlocale(category.id, "C"))
            continue;
        platform::ErrorPreserver keep;
        // A null locale argument only asks for the current value and changes nothing. The answer
        // may itself be null, hence the "(null)" text below.
        const char* current = std::setlocale(category.id, nullptr);
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to initialize %s to C, current value is %s", category.name,
                current ? current : "(null)");
    }
}

// Returns the exit code of the first step that fails, or whatever options_->load() returns. The
// console is set up before the pause so that the pause message can be seen, and the locale before
// the load so that it governs the parsing. Exceptions are caught here and become
// kExitInternalError; none of the standard kind reaches the caller.
int VelmorCommand::init(int argc, char** argv)
{
    try {
        platform::HRESULT hr = platform::coInitializeEx(platform::COINIT_MULTITHREADED);
        if (!platform::succeeded(hr)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "CoInitializeEx failed: %s", SystemError(hr));
            return kExitComFailed;
        }
        setUpConsoleOutput();
        pauseWhileFileExists(kPauseAtStart);
        initLocaleAndOptions();
        return options_->load(argc, argv);
    } catch (const std::exception& e) {
        LOG_WARN("Error: %s\n", printableText(std::string(e.what())));
    } catch (...) {
        LOG_WARN("Error: Unknown exception caught\n");
    }
    return kExitInternalError;
}

int VelmorCommand::run()
{
    // The walk's threads each list folders into buffers of their own: without this, a rerun's memory grows with
    // the tree it compares.
    platform::keepLargeBlocksApart();
    int rc = runJob();
    // By now runJob() has returned, so the job mutex is free and the share has been disconnected
    // while the process waits here. The fail hook is looked at after the pause, and when present
    // it replaces the job's result, even a success.
    pauseWhileFileExists(kPauseAtEnd);
    if (hookFileExists(kFailAtEnd))
        return kExitInternalError;
    return rc;
}

// The snapshot stands in for the live source when there is one. The reference points into the
// options, so it must not be kept past their release.
const std::wstring& VelmorCommand::sourceRoot() const
{
    return options_->snapshotPath.empty() ? options_->sourcePath : options_->snapshotPath;
}

// Logs the sizes of source and target and stores them in the statistics, where runCopy() and
// writeStatistics() read them later. The source is measured first, and each side has an exit code
// of its own, so the caller can tell which one was unreadable. A block device has only a total:
// the used figures are left untouched in that case.
void VelmorCommand::measureSourceAndTarget()
{
    VelmorOptions& options = *options_;
    VelmorStatistics& statistics = *statistics_;
    if (options.blockDeviceCopy) {
        uint64_t size = 0;
        if (!getBlockDeviceSize(sourceRoot(), &size)) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to get the size of block device %s: %s",
                    printableText(sourceRoot()), error);
            throw ShutdownException(kExitSourceUnreadable);
        }
        LOG_INFO("Source: %s; Total: %s\n", printableText(sourceRoot()), formatByteSize(size));
        statistics.sourceTotal = size;
        if (!getBlockDeviceSize(options.targetPath, &size)) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to get the size of block device %s: %s",
                    printableText(options.targetPath), error);
            throw ShutdownException(kExitTargetUnreadable);
        }
        LOG_INFO("Target: %s; Total: %s\n", printableText(options.targetPath), formatByteSize(size));
        statistics.targetTotal = size;
        return;
    }

    uint64_t total = 0;
    uint64_t free = 0;
    // Leaves its results in the shared total and free, so each caller must use them before the
    // next call overwrites them. A failure ends the job through ShutdownException with the code
    // given for that side.
    auto measure = [&](const std::wstring& path, int exitCode) {
        if (!getDiskFreeSpace(path, total, free)) {
            SystemError error;
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Failed to get the size of %s: %s", printableText(path), error);
            throw ShutdownException(exitCode);
        }
    };
    std::shared_ptr<VolumeMap> map = options.getVolumeMap();
    if (map) {
        uint64_t sourceTotal = 0;
        uint64_t sourceUsed = 0;
        // Each part of the namespace is measured where it is mounted on this host.
        for (const auto& item : map->entries()) {
            measure(item.second.mountPoint, kExitSourceUnreadable);
            LOG_INFO("Source: %s; Total: %s; Free: %s\n", printableText(item.second.path), formatByteSize(total),
                     formatByteSize(free));
            // Sums are kept apart and stored once after the loop. Two parts of 100 total with 40
            // free and 50 total with 10 free give 150 total and 60 + 40 = 100 used.
            sourceTotal += total;
            sourceUsed += total - free;
        }
        statistics.sourceTotal = sourceTotal;
        statistics.sourceUsed = sourceUsed;
    } else {
        measure(options.sourcePath, kExitSourceUnreadable);
        LOG_INFO("Source: %s; Total: %s; Free: %s\n", printableText(options.sourcePath), formatByteSize(total),
                 formatByteSize(free));
        statistics.sourceTotal = total;
        statistics.sourceUsed = total - free;
    }
    measure(options.targetPath, kExitTargetUnreadable);
    LOG_INFO("Target: %s; Total: %s; Free: %s\n", printableText(options.targetPath), formatByteSize(total),
             formatByteSize(free));
    statistics.targetTotal = total;
    statistics.targetUsed = total - free;
}

// Runs the copy, and when the target is full makes room by a delete-only run and then copies
// again. Returns only on success; any other end throws ShutdownException with the runner's code. A
// factory set on the command is used in place of createWorkProducer.
void VelmorCommand::runCopy()
{
    VelmorOptions& options = *options_;
    WorkRunner::ProducerFactory factory = producerFactory_;
    if (!factory)
        factory = createWorkProducer;
    // At most three attempts. Say the first ends with kExitTargetFull: the delete-only flag is set
    // and attempt 2 only deletes. If that returns 0 the flag is cleared and attempt 3 copies
    // normally; its result is final, since both conditions for going round again test the attempt
    // number.
    for (int attempt = 1;; ++attempt) {
        int32_t rc = 0;
        {
            // The runner lives only in this block, so it is gone before the flag is changed and
            // the next attempt builds a new one.
            WorkRunner runner(factory);
            rc = runner.run();
        }
        if (rc == 0) {
            if (attempt == 2 && options.deleteOnlyPass) {
                // The delete-only run made room; the copy itself still has to run.
                TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Running normally after a succcessful delete-only run");
                options.deleteOnlyPass = false;
                continue;
            }
            return;
        }
        // Deleting first is tried once, and not for a bdd job. A target still full on a later
        // attempt falls through to the restart hint.
        if (rc == kExitTargetFull && !options.bdd && attempt == 1) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO,
                    "Running in delete-only mode to free up more staging disk space");
            options.deleteOnlyPass = true;
            continue;
        }
        if (rc == kExitTargetFull) {
            LOG_INFO("Restart-Hint:\n");
            uint64_t dedupFiles = statistics_->ntfsDedupFiles.load();
            if (dedupFiles != 0) {
                // Bytes are shifted down to MiB, then rounded to the nearest GiB by adding half of
                // 1024: 1536 MiB gives 2048 / 1024 = 2, while 1535 MiB gives 2047 / 1024 = 1.
                uint64_t gib = ((statistics_->targetTotal.load() >> 20) + 512) / 1024;
                TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                        "%s NTFS dedup files exist on %s. Setting a staging disk size larger than %u GiB in Advanced "
                        "Settings for this application may be required.",
                        "ErrorInfo:", printableText(options.sourcePath), gib);
            }
        }
        // The job's handlers release the job mutex and stop the progress thread.
        throw ShutdownException(rc);
    }
}

// Carries one job through and returns its exit code, 0 only after every check has passed. Plain
// returns inside the try block are for failures found before the progress thread starts; they skip
// the clean-up at the end and leave the mutex and the connection to the destructors. A new early
// return placed after startProgressThread() would leave that thread running, so later failures
// must throw.
int VelmorCommand::runJob()
{
    VelmorOptions& options = *options_;
    VelmorStatistics& statistics = *statistics_;
    // Stays the result for any exception that brings no code of its own; only ShutdownException
    // replaces it.
    int exitCode = kExitInternalError;
    // Created unlocked: connecting and measuring happen before the mutex is taken. Being declared
    // before the disconnect guard, it is destroyed after it, so on an early return the share is
    // dropped while the mutex is still held.
    std::unique_lock<std::timed_mutex> jobLock(jobMutex, std::defer_lock);
    CifsDisconnectGuard disconnectOnEveryExit;
    try {
        // This local does not hide the platform namespace: a name followed by :: is looked up
        // among namespaces and types only. The object ends with the try block, so it is already
        // destroyed when a handler below runs.
        VL_WinPlatform platform;
        platform.init();

        int rc = CifsAuthenticate::instance()->connect();
        if (rc != 0)
            return rc;

        // A missing start path ends the job only if the options ask for it; otherwise it is logged
        // and the rest is copied.
        for (const std::wstring& path : options.fileSet.startPaths()) {
            if (options.fileSet.existsInSource(path))
                continue;
            if (options.failOnMissingStartPath) {
                LOG_WARN("Error: Start path %s does not exist\n", printableText(path));
                return kExitStartPathMissing;
            }
            LOG_INFO("Start path %s does not exist\n", printableText(path));
        }

        measureSourceAndTarget();

        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Using %s copy implementation\n",
                options.copyStrategy == 1 ? "threaded" : "simple");
        if (options.blockDeviceCopy)
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Using %s block copy\n",
                    options.bufferedBlockCopy ? "buffered" : "non-buffered");

        // Taken before the mutex, so the reported duration includes any wait for another job to
        // let go of it.
        const int64_t startSeconds = systemSeconds();
        jobLock.lock();

        findSnapshotCreationTime();
        checkSourceAndTarget();
        matchShortNameGeneration();

        if (!options.blockDeviceCopy && !options.restore) {
            // Whatever the last job cached may not match this one's source.
            std::string cache = wideToUtf8(appendPath(options.dataDirectory, L"cache"));
            // A cache that does not exist is fine: both "not found" errors count as removed. Any
            // other failure stops the job, since stale entries would remain.
            if (!platform::removeDirectoryTree(cache) && platform::getLastError() != platform::ERROR_FILE_NOT_FOUND &&
                platform::getLastError() != platform::ERROR_PATH_NOT_FOUND) {
                SystemError error;
                throw std::runtime_error("Failed to remove " + cache + ": " + error.message());
            }
            if (!options.fileSet.resolveSpecifiedFiles())
                return kExitSpecifiedFileNotCopied;
            // For information only: files open for write are counted and named at debug level, and
            // the job goes on.
            std::set<std::wstring> openFiles = options.fileSet.getOpenFiles();
            if (!openFiles.empty()) {
                LOG_INFO("%u files were open for write\n", static_cast<uint64_t>(openFiles.size()));
                for (const std::wstring& file : openFiles)
                    LOG_DEBUG("  %s\n", printableText(file));
            }
        }

        if (!options.bitmapDirectory.empty() && !getFileChangeTracker().initialize(toWString(options.bitmapDirectory)))
            return kExitInternalError;

        loadJobState();
        if (options.reportProgress > 0)
            startProgressThread();

        runCopy();
        // The target may have stopped being its volume while the copy ran.
        checkTargetVolume();

        // Every specified file that was not reached is logged before the job fails, so that one
        // run names them all.
        bool missed = false;
        for (const auto& file : options.fileSet.specifiedFiles()) {
            if (file.second)
                continue;
            LOG_INFO("File was specified but not copied: %s\n", printableText(file.first));
            missed = true;
        }
        if (missed)
            throw ShutdownException(kExitSpecifiedFileNotCopied);
        // An entry whose path Windows cannot take is not copied by this run nor by any later one: the copy is
        // incomplete, whatever the rules for other failed files let pass.
        if (uint64_t dropped = statistics.entriesPastPathLimit.load()) {
            LOG_WARN("%Q entries were not copied: their paths are longer than %Q characters\n", dropped,
                     static_cast<uint64_t>(platform::kLongestWindowsPath));
            throw ShutdownException(kExitSourceRead);
        }

        statistics.examinedDirectories += 1; // the root
        // The mutex is given up before the progress thread is stopped, the same order as on the
        // failure path below.
        jobLock.unlock();
        stopProgressThread(false);

        // This method saves the state only here, after the copy and its checks, so a job that
        // failed in them does not reach this call. An exception from here on still fails the job,
        // although the data has been copied.
        saveJobState();
        if (!options.ignoredErrorFile.empty()) {
            LogIgnoreErrors::instance()->close();
            LogIgnoreErrors::instance()->keepForNextRun();
        }
        const int64_t endSeconds = systemSeconds();
        // Both reports query or describe the source and target, so they come before the share is
        // disconnected. The end time is taken first, which keeps them out of the duration.
        writeStatistics();
        writeApplicationSizes();

        // The guard at the top disconnects once more on return, so disconnect() has to put up with
        // a second call.
        CifsAuthenticate::instance()->disconnect();
        CifsAuthenticate::instance()->impersonator().endImpersonation();
        // The times come from the system clock, which may be set back during a job; the difference
        // is then taken as 0 and not wrapped into a huge unsigned number.
        LOG_INFO("Copy took %s\n",
                 formatDuration(static_cast<uint64_t>(endSeconds > startSeconds ? endSeconds - startSeconds : 0)));
        return 0;
    } catch (const ShutdownException& e) {
        exitCode = e.exitCode();
    } catch (const VL_Exc& e) {
        LOG_WARN("Error: %s (%s,%d)\n", printableText(e.getMessage()), e.getFile(), e.getLine());
    } catch (const std::exception& e) {
        LOG_WARN("Error: %s\n", printableText(std::string(e.what())));
    } catch (...) {
        LOG_WARN("Error: Unknown exception caught\n");
    }

    if (!options.ignoredErrorFile.empty())
        finishIgnoredErrorLog();
    // A source snapshot that has vanished can show up as all sorts of read errors. When the check
    // returns a code of its own, that code replaces the one from the symptom.
    if (exitCode != 0) {
        int snapshotGone = checkSnapshotRoot();
        if (snapshotGone != 0)
            exitCode = snapshotGone;
    }
    // The exception may have come before the mutex was taken or after it was released, and
    // unlocking a unique_lock that does not own its mutex throws.
    if (jobLock.owns_lock())
        jobLock.unlock();
    stopProgressThread(true);
    return exitCode;
}

// Failures of these two kinds are swallowed, so that closing the log cannot replace the exit code
// of the job that already failed.
void VelmorCommand::finishIgnoredErrorLog()
{
    // A failed job still leaves its log whole under its own name, never as a half-written work file: it says which
    // files failed. The copy kept for the next job stays the one of the last job that ended well.
    try {
        LogIgnoreErrors::instance()->close();
    } catch (const ShutdownException&) {
        // close() has said what failed
    } catch (const std::exception& e) {
        LOG_WARN("Error: %s\n", printableText(std::string(e.what())));
    }
}

// Prints the totals gathered during the copy. A block device copy has no files to count and gets
// only bytes and percentage; the timings at the end are common to both. The agent reads this
// output, so a change to the wording of a line can break its reader.
void VelmorCommand::writeStatistics()
{
    const VelmorOptions& options = *options_;
    const VelmorStatistics& s = *statistics_;
    if (options.blockDeviceCopy) {
        LOG_INFO("Bytes Copied: %Q bytes\n", s.copiedBytes.load());
        LOG_INFO("Data Change: %.2f%%\n", changePercent(s.copiedBytes.load(), s.examinedBytes.load()));
    } else {
        LOG_INFO("Examined %Q directories\n", s.examinedDirectories.load());
        LOG_INFO("Examined %Q files (%Q bytes)\n", s.examinedFiles.load(), s.examinedBytes.load());
        LOG_INFO("Created %Q directories\n", s.createdDirectories.load());
        LOG_INFO("Copied %Q files (%Q bytes)\n", s.copiedFiles.load(), s.copiedBytes.load());
        LOG_INFO("Ignored %Q bytes due to low-splash\n", s.lowSplashIgnoredBytes.load());
        // Against a change list the copy is measured by what the target held, else by what was examined.
        uint64_t base = options.changeListFile.empty() ? s.examinedBytes.load() : s.targetUsed.load();
        LOG_INFO("Data Change: %.2f%%\n", changePercent(s.copiedBytes.load(), base));
        LOG_INFO("Hardlinked %Q files\n", s.hardlinkedFiles.load());
        LOG_INFO("Updated metadata for %Q files\n", s.metadataUpdatedFiles.load());
        // Reasons that did not occur are left out, so these lines vary from run to run.
        for (int reason = 0; reason < VelmorStatistics::kPrintedReasonCount; ++reason) {
            uint64_t count = s.fileMetadataReasons[reason].load();
            if (count != 0)
                LOG_INFO("   File metadata updated due to %s: %Q\n", metadataChangeName(reason), count);
        }
        LOG_INFO("Updated metadata for %Q directories\n", s.metadataUpdatedDirectories.load());
        // Starts at 1, unlike the loop for files, so a directory count under reason 0 is not
        // printed.
        for (int reason = 1; reason < VelmorStatistics::kPrintedReasonCount; ++reason) {
            uint64_t count = s.directoryMetadataReasons[reason].load();
            if (count != 0)
                LOG_INFO("   Directory metadata updated due to %s: %Q\n", metadataChangeName(reason), count);
        }
        LOG_INFO("Deleted %Q files\n", s.deletedFiles.load());
        LOG_INFO("Deleted %Q directories\n", s.deletedDirectories.load());
        LOG_INFO("Renamed %Q entries\n", s.renamedEntries.load());
        if (options.cifs)
            LOG_INFO("Copied ACLs on %Q files and %Q directories\n", s.aclCopiedFiles.load(),
                     s.aclCopiedDirectories.load());
        LOG_INFO("Excluded %Q files\n", s.excludedFiles.load());
        LOG_INFO("Pruned %Q files\n", s.prunedFiles.load());
        LOG_INFO("Skipped %Q files\n", s.skippedFiles.load());
        if (s.vhdxAllocationBytes.load() != 0)
            TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Wrote %u bytes to force VHDX block allocation",
                    s.vhdxAllocationBytes.load());
    }
    logTiming("Source read times: %Q ms total, %Q reads, %s ms average\n", s.sourceReads);
    logTiming("Target read times: %Q ms total, %Q reads, %s ms average\n", s.targetReads);
    logTiming("Target write times: %Q ms total, %Q writes, %s ms average\n", s.targetWrites);
    logTiming("Source enum times: %Q ms total, %Q calls, %s ms average\n", s.sourceEnumerations);
    logTiming("Target enum times: %Q ms total, %Q calls, %s ms average\n", s.targetEnumerations);
    logTiming("Source stat times: %Q ms total, %Q calls, %s ms average\n", s.sourceStats);
    logTiming("Target stat times: %Q ms total, %Q calls, %s ms average\n", s.targetStats);
    logTiming("Source open times: %Q ms total, %Q calls, %s ms average\n", s.sourceOpens);
    logTiming("Target open times: %Q ms total, %Q calls, %s ms average\n", s.targetOpens);
    if (options.bdd) {
        logVelmorTiming("Copy ACL times: %d ms total, %d calls, %s ms average", s.aclCopies);
        logVelmorTiming("Stream copy times: %d ms total, %d calls, %s ms average", s.streamCopies);
    }
}

// Reports the reserved size from the source volume's total and the application size from what is
// used on the target: 500 total with 120 free gives 380. A volume that cannot be measured gets a
// warning in place of its line, and the job still ends well.
void VelmorCommand::writeApplicationSizes()
{
    const VelmorOptions& options = *options_;
    if (options.blockDeviceCopy) {
        uint64_t size = 0;
        // Both figures are the size of the device. If it cannot be read, 0 is printed, so the two
        // lines are there in either case.
        if (!getBlockDeviceSize(sourceRoot(), &size))
            size = 0;
        LOG_INFO("Application-size: %Q\n", size);
        LOG_INFO("Application-Reserved-size: %Q\n", size);
        return;
    }
    uint64_t total = 0;
    uint64_t free = 0;
    if (getDiskFreeSpace(options.sourcePath, total, free)) {
        LOG_INFO("Application-Reserved-size: %Q\n", total);
    } else {
        SystemError error;
        LOG_WARN("GetDiskSpace(%s) failed: %s\n", printableText(options.sourcePath), error);
    }
    // Asked separately from the source, so a failure on one side does not cost the other its line.
    if (getDiskFreeSpace(options.targetPath, total, free)) {
        LOG_INFO("Application-size: %Q\n", total - free);
    } else {
        SystemError error;
        LOG_WARN("GetDiskSpace(%s) failed: %s\n", printableText(options.targetPath), error);
    }
}
