#pragma once
// The console tools' own output (not diagnostics, which go through LogMessage): formatted as the log's messages
// are, wide texts as UTF-8, written to standard output through the same stream, so that both keep their order.
#include "hostagents/zurozira/core/format_string.h"

#include <cstdio>
#include <string>

namespace ebr {

template <typename... Args>
void ConsoleText(const char* format, const Args&... args)
{
    const std::string text = formatString(format, args...);
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace ebr
