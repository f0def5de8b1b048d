/*
 * Builds the message text in a stream while keeping the code, call name and objects as separate
 * fields for whoever reads the failure later. The error text is resolved at the moment of
 * formatting, so setErrorText has to come before the format call. Each format call appends to what
 * the stream already holds.
 */
#include "hostagents/velmor/win/api_error_message.h"

#include "hostagents/zurozira/core/system_error.h"
#include "rux/common/utils/encoding.h"

ApiErrorMessage::ApiErrorMessage(int32_t code, int32_t kind) : code_(code), kind_(kind) {}

std::string ApiErrorMessage::getErrorText() const
{
    if (!errorTextOverride_.empty())
        return errorTextOverride_;
    // SystemError normalises an NT status to its Win32 code where one exists.
    return SystemError(code_).message();
}

void ApiErrorMessage::formatFailed(const std::string& apiName)
{
    apiName_ = apiName;
    stream_ << apiName << " failed: " << getErrorText();
}

void ApiErrorMessage::formatFailedFor(const std::string& apiName, const std::wstring& object)
{
    apiName_ = apiName;
    object_ = toNarrowString(object);
    stream_ << apiName << " failed for " << object_ << ": " << getErrorText();
}

void ApiErrorMessage::formatFailedFor(const std::string& apiName, const std::wstring& object,
                                      const std::wstring& object2)
{
    object2_ = toNarrowString(object2);
    formatFailedFor(apiName, object);
}

// Leaves the call name and objects as they were and adds no system error text.
void ApiErrorMessage::formatText(const std::string& text) { stream_ << text; }
