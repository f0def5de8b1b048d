/*
 * Logs a failed call by the name of its result and hands the result back, and narrows the
 * interfaces' wide texts through toUtf8.
 */
#include "hostagents/zurozira/vss/com_call_log.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/error_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

int32_t logComFailure(const char* callText, int32_t result)
{
    LOG_INFO("ERROR: COM function %s failed: %s\n", std::string(callText), vssErrorName(result));
    return result;
}

std::string vssText(const std::wstring& text) { return platform::toUtf8(text); }
