// What any requestor answers about the host's writers and volumes without the application model: the writers'
// names, the first mount path of a volume, and the name tests of the Exchange writers and of SQL Server's default
// instance.
#include "hostagents/zurozira/vss/vss_requestor.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/volume_paths.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/constants/vss_writer_names.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/string_utils.h"

#include <vector>

namespace {

constexpr uint32_t kFirstPathBufferLength = 261;
// Far beyond any volume's list of mount points: a size asked past it is no answer worth a buffer.
constexpr uint32_t kLongestPathList = 1u << 20;

constexpr const char* kDefaultSqlInstanceSuffix = "\\MSSQLSERVER";

} // namespace

int32_t VssRequestor::getWriterNames(std::vector<std::string>& names)
{
    if (gatheredWriters.empty()) {
        int32_t hr = queryWriterMetadata(false);
        if (hr < 0)
            return writerQueryFailed(hr, true);
    }
    for (const VssWriterMetadata& writer : gatheredWriters)
        names.push_back(writer.writerName);
    return 0;
}

int32_t VssRequestor::writerQueryFailed(int32_t result, bool warn)
{
    std::string text = "VSS Error: " + vssErrorName(result);
    TAL_LOG(LogChannel::GENERIC, warn ? LogLevel::WARN : LogLevel::INFO,
            "ERROR: COM function queryWriterMetadata failed: %s", text);
    setErrorMsg(text);
    return result;
}

std::string VssRequestor::getVolumeMountPointForVolumeGuid(const std::string& volumeGuidPath)
{
    const std::wstring volume = platform::fromUtf8(withTrailingBackslash(volumeGuidPath));
    std::vector<wchar_t> buffer(kFirstPathBufferLength);
    for (;;) {
        uint32_t length = 0;
        if (platform::getVolumePathNamesForVolumeNameW(volume, buffer.data(), static_cast<uint32_t>(buffer.size()),
                                                       &length)) {
            // The list's first entry, up to its NUL; none when the list is empty.
            return platform::toUtf8(std::wstring(buffer.data()));
        }
        uint32_t error = platform::getLastError();
        // A size asked that does not grow the buffer would ask again for ever.
        if (error == platform::ERROR_MORE_DATA && length > buffer.size() && length <= kLongestPathList) {
            buffer.assign(length, L'\0');
            continue;
        }
        SystemError failure(static_cast<int32_t>(error));
        LOG_WARN("VssBackupService::getVolumeMountPointForVolumeGuid() failed call to get Volume Path Names for "
                 "volume: %s, error: %s\n",
                 volumeGuidPath, failure);
        return std::string();
    }
}

bool isExchangeWriter(const std::string& writerName)
{
    return equalsNoCase(writerName, VssWriterNames::kExchangeWriter);
}

bool isExchangeReplicaWriter(const std::string& writerName)
{
    return equalsNoCase(writerName, VssWriterNames::kExchangeReplicaWriter);
}

bool isDefaultSqlInstance(const std::string& instance) { return endsWithNoCase(instance, kDefaultSqlInstanceSuffix); }
