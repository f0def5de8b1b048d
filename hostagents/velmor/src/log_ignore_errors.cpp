#include "hostagents/velmor/src/log_ignore_errors.h"

#include "hostagents/velmor/src/ignored_error_exception.h"
#include "hostagents/velmor/src/ignored_error_record.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/win/exception_dump.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

LogIgnoreErrors* LogIgnoreErrors::instance()
{
    static LogIgnoreErrors* log = new LogIgnoreErrors;
    return log;
}

void LogIgnoreErrors::logError(const IgnoredErrorRecord& record)
{
    VelmorOptions* options = VelmorOptions::instance();
    if (!options->bdd)
        return;
    std::lock_guard<std::mutex> guard(mutex_);
    if (options->ignoredErrorFile.empty()) {
        LOG_WARN("logError: failing job since error log file and threshold is not specified\n");
        logStackTraceIfEnabled("IgnoredError with exit code " + std::to_string(record.code));
        throw IgnoredErrorException(record.code);
    }
    if (record.path.empty()) {
        LOG_WARN("LogIgnoreErrors: received exception with no filename, so not logging\n");
        throw ShutdownException(46);
    }
    // The file that carries the records to the next job is not written by this build: ending the job is the
    // honest answer, a skipped file that no list remembers would be lost for good.
    LOG_ERROR("LogIgnoreErrors: cannot record the failure on %s: the ignored-error file is not available in this "
              "build\n",
              record.path);
    throw ShutdownException(46);
}
