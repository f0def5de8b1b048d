#include "hostagents/velmor/src/work_item_failure.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/velmor/src/file_metadata.h"
#include "hostagents/velmor/src/ignored_error_record.h"
#include "hostagents/velmor/src/result_line_text.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item.h"
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

void throwItemFailure(const char* source, int32_t line, uint32_t code, const std::string& operation,
                      const std::wstring& object, int32_t exitCode)
{
    ApiErrorMessage message(SystemError::normalizeErrorCode(static_cast<int32_t>(code)), exitCode);
    message.formatFailedFor(operation, object);
    throw VL_ExcT<2>(message, source, line);
}

void throwItemFailure(const char* source, int32_t line, const std::string& operation, const std::wstring& object)
{
    throwItemFailure(source, line, platform::getLastError(), operation, object);
}

void throwItemCallFailure(const char* source, int32_t line, uint32_t code, const std::string& operation)
{
    ApiErrorMessage message(SystemError::normalizeErrorCode(static_cast<int32_t>(code)));
    message.formatFailed(operation);
    throw VL_ExcT<1>(message, source, line);
}

namespace {

void logSkippedFileFor(const std::wstring& sourcePath, const std::string& reason)
{
    // The agent splits the line at its first tab: a tab or a line break of the name is written as an escape.
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "%s %s\t%s", "SkippedFile:", printableText(toDisplayPath(sourcePath)),
            printableText(reason));
}

// The path a job names its entries by.
const std::wstring& reportedPath(const std::wstring& sourcePath, const std::wstring& targetPath)
{
    return VelmorOptions::instance()->restore ? targetPath : sourcePath;
}

void countSkippedEntry() { VelmorOptions::instance()->statistics.skippedFiles.fetch_add(1); }

} // namespace

void logSkippedFile(const std::wstring& sourcePath, int32_t error)
{
    logSkippedFileFor(sourcePath, SystemError(error).message());
}

void logSkippedFile(const std::wstring& sourcePath, const IgnoredErrorRecord& failure)
{
    logSkippedFileFor(sourcePath, failure.error != 0 ? SystemError(failure.error).message() : failure.description);
}

void skipUncopyableEntry(const std::wstring& sourcePath, const std::wstring& targetPath, const FileMetadata& source)
{
    countSkippedEntry();
    logSkippedFileFor(reportedPath(sourcePath, targetPath),
                      std::string("The copy cannot carry a ") + uncopyableKindName(source));
}

void reportEasNotKept(const std::wstring& sourcePath, const std::wstring& targetPath,
                      const std::vector<std::string>& names)
{
    if (names.empty())
        return;
    std::string joined;
    for (const std::string& name : names)
        joined += (joined.empty() ? "" : " ") + name;
    countSkippedEntry();
    logSkippedFileFor(reportedPath(sourcePath, targetPath), "The target cannot keep the extended attributes " + joined);
}
