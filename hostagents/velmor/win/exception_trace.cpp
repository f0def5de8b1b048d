/*
 * Cuts a captured stack down to the frames between the exception's own construction and the engine
 * thread's entry, and prints such a list. Numbers in the text are places in the list handed in, so
 * filtering first makes the throwing function Frame 0.
 */
#include "hostagents/velmor/win/exception_trace.h"

namespace {

bool startsWith(const std::string& text, const char* prefix) { return text.rfind(prefix, 0) == 0; }

} // namespace

std::vector<std::string> filterExceptionTrace(const std::vector<std::string>& frames)
{
    size_t first = 0;
    // Skips the leading run alone: a matching name deeper in the stack stays. When all frames
    // match, the result is empty.
    while (first < frames.size() &&
           (startsWith(frames[first], "VL_ExcT") || startsWith(frames[first], "getStackTrace")))
        ++first;
    std::vector<std::string> kept;
    for (size_t i = first; i < frames.size(); ++i) {
        kept.push_back(frames[i]);
        // The engine's threads start there: what lies below is the thread library's.
        if (startsWith(frames[i], "FileList::WorkerThreadProc") ||
            startsWith(frames[i], "FileList::ProducerThreadProc"))
            break;
    }
    return kept;
}

std::string exceptionTraceText(const std::vector<std::string>& frames)
{
    std::string text;
    for (size_t i = 0; i < frames.size(); ++i)
        text += "\n    Frame " + std::to_string(i) + ": " + frames[i];
    return text;
}
