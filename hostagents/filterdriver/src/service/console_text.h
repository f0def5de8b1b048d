#pragma once
// The console tools' own output (not diagnostics, which go through LogMessage): formatted as the log's messages
// are, wide texts as UTF-8, written to standard output through the same stream, so that both keep their order.
#include "hostagents/zurozira/core/format_string.h"

#include <clocale>
#include <cstdio>
#include <string>

namespace ebr {

// Wide texts are formatted by the C library's character conversion: the tools have it write UTF-8, which the
// "C" locale a program starts in would not (it leaves out every character past ASCII).
inline bool UseUtf8Text() { return std::setlocale(LC_CTYPE, "C.UTF-8") != nullptr; }

template <typename... Args>
void ConsoleText(const char* format, const Args&... args)
{
    const std::string text = formatString(format, args...);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace ebr
