/*
 * Fills ignored-error records from an engine exception or from a plain system error, joining call
 * and error text with a colon in both cases.
 */
#include "hostagents/velmor/src/ignored_error_record.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/zurozira/core/system_error.h"

void captureExceptionDetails(IgnoredErrorRecord& record, const VL_Exc& exception)
{
    record.path = exception.getObject();
    record.path2 = exception.getObject2();
    // The exception has a single code, which serves as both failure code and system error.
    record.code = exception.getErrorCode();
    record.error = exception.getErrorCode();
    record.description = exception.getApiName() + ":" + exception.getErrorText();
}

IgnoredErrorRecord makeIgnoredErrorRecord(const std::wstring& path, int32_t code, const std::string& call,
                                          const SystemError& error)
{
    // path2 stays empty here, and the caller's code may differ from the system error.
    IgnoredErrorRecord record;
    record.path = platform::toUtf8(path);
    record.code = code;
    record.description = call + ":" + error.message();
    record.error = error.code();
    return record;
}
