#pragma once
// The part of the throwing thread's stack that an engine exception shows: the frames of the exception's own
// construction are dropped from the front, and everything beyond the engine thread's entry from the back.
#include <string>
#include <vector>

// Frames (innermost first) without the leading ones that begin with "VL_ExcT" or "getStackTrace", and cut after the
// first that begins with "FileList::WorkerThreadProc" or "FileList::ProducerThreadProc".
std::vector<std::string> filterExceptionTrace(const std::vector<std::string>& frames);
// "\n    Frame <i>: <frame>" for each frame; empty for none.
std::string exceptionTraceText(const std::vector<std::string>& frames);
