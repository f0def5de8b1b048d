/*
 * Builds the engine's exceptions and answers questions about them. The constructor takes its
 * values from the message builder and adds the stack trace to the what() text. The predicates then
 * judge the error from the stored code or message alone.
 */
#include "hostagents/velmor/win/vl_exc.h"

#include "hostagents/velmor/win/api_error_message.h"
#include "hostagents/velmor/win/exception_dump.h"
#include "hostagents/velmor/win/exception_trace.h"
#include "hostagents/zurozira/common/stack_trace.h"
#include "hostagents/zurozira/core/system_error.h"
#include "rux/common/utils/string_utils.h"

namespace {

constexpr int32_t kErrorDiskFull = 112;

bool containsNoCase(const std::string& text, const char* word) { return findNoCase(text, word) != std::string::npos; }

} // namespace

template <int N>
VL_ExcT<N>::VL_ExcT(const ApiErrorMessage& builder, const char* file, int32_t line)
    : message_(builder.text()), whatText_(message_), errorCode_(builder.code()), errorKind_(builder.kind()),
      object_(builder.object()), object2_(builder.object2()), file_(file), line_(line),
      errorText_(builder.getErrorText()), apiName_(builder.apiName())
{
    logStackTraceIfEnabled(message_);
    // The trace goes into whatText_ only. The predicates search message_, so a stack frame with
    // "read" in its name cannot make this a read error.
    whatText_ += exceptionTraceText(filterExceptionTrace(getStackTrace()));
}

template <int N>
bool VL_ExcT<N>::isDiskFull() const
{
    return SystemError::normalizeErrorCode(errorCode_) == kErrorDiskFull;
}

template <int N>
bool VL_ExcT<N>::isReadError() const
{
    return containsNoCase(message_, "read");
}

template <int N>
bool VL_ExcT<N>::isWriteError() const
{
    return containsNoCase(message_, "write");
}

template <int N>
bool VL_ExcT<N>::isSetSizeError() const
{
    return containsNoCase(message_, "SetFileSize") || containsNoCase(message_, "ftruncate64");
}

template <int N>
bool VL_ExcT<N>::isOpenError() const
{
    return message_.find("open") != std::string::npos;
}

template <int N>
bool VL_ExcT<N>::isChownError() const
{
    return message_.find("fchown") != std::string::npos;
}

// The member bodies live in this file, so another kind needs a line here as well as its extern
// line in the header, or its users fail to link.
template class VL_ExcT<0>;
template class VL_ExcT<1>;
template class VL_ExcT<2>;
