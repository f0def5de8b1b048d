#include "hostagents/velmor/src/log_ignore_errors.h"

#include "hostagents/platform/files.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/zurozira/common/zlib_compression.h"
#include "hostagents/zurozira/core/system_error.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/filename_escape.h"
#include "rux/common/utils/string_split.h"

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

namespace {

// The escapes that the writer uses for a path.
constexpr unsigned kPathEscapes = kUnescapeNewline | kUnescapeBackslash | kUnescapeTab;
constexpr unsigned char kGzipMagic[2] = {0x1f, 0x8b};

} // namespace

LogIgnoreErrors::LastBackupErrors::LastBackupErrors(const std::wstring& path)
{
    std::string raw;
    if (!platform::files().readFile(toNarrowString(path), raw)) {
        SystemError error;
        if (error.isNotFound())
            return; // the previous run failed on nothing
        LOG_WARN("LogIgnoreErrors::LastBackupErrors gzopen failed: %s\n", error);
        throw ShutdownException(57);
    }
    std::string text;
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == kGzipMagic[0] &&
        static_cast<unsigned char>(raw[1]) == kGzipMagic[1]) {
        std::vector<unsigned char> inflated;
        if (gzipUncompress(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), inflated) != 0) {
            LOG_WARN("LogIgnoreErrors::LastBackupErrors cannot decompress %W\n", path);
            throw ShutdownException(59);
        }
        text.assign(inflated.begin(), inflated.end());
    } else {
        text = std::move(raw);
    }
    std::vector<std::string> lines;
    splitString(lines, text, "\n", false);
    for (const std::string& line : lines) {
        if (line.empty())
            continue;
        std::vector<std::string> fields;
        splitString(fields, line, "\t", false);
        if (fields.size() != 3) {
            LOG_WARN("LogIgnoreErrors::LastBackupErrors invalid line read: %s\n", line);
            throw ShutdownException(59);
        }
        records_.push_back({tidyPath(utf8ToWide(unescapeFilename(fields[0], kPathEscapes))), fields[1], fields[2]});
    }
}
