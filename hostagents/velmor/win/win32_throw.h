#pragma once
// How the wrappers of win32.h build and throw their exceptions; for the wrappers' own sources only.
#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/vl_exc.h"
#include "hostagents/velmor/win/win32.h"

#include <string>

// Throws the kind N exception for a builder, naming the wrapper's source and line.
#define VL_THROW(N, builder) throw VL_ExcT<N>((builder), kWin32Source, __LINE__)

inline ApiErrorMessage failedCall(uint32_t code, const std::string& apiName)
{
    ApiErrorMessage message(static_cast<int32_t>(code));
    message.formatFailed(apiName);
    return message;
}

inline ApiErrorMessage failedFor(uint32_t code, const std::string& apiName, const std::wstring& object)
{
    ApiErrorMessage message(static_cast<int32_t>(code));
    message.formatFailedFor(apiName, object);
    return message;
}

inline ApiErrorMessage failedFor(uint32_t code, const std::string& apiName, const std::wstring& object,
                                 const std::wstring& object2)
{
    ApiErrorMessage message(static_cast<int32_t>(code));
    message.formatFailedFor(apiName, object, object2);
    return message;
}

inline ApiErrorMessage logicError(const std::string& text)
{
    ApiErrorMessage message(0);
    message.formatText(text);
    return message;
}
