#pragma once
// Streams opened through the C runtime and child processes. On Windows a stream's handle is inherited by every
// child unless its mode carries "N"; here a stream's descriptor is inherited across exec unless it is
// close-on-exec. This file makes every stream opened through the C runtime from then on close-on-exec, whatever
// code opens it (the agent, libxml2, the C++ library ...): the program defines fopen, fopen64, freopen, freopen64
// and fdopen itself, and those hand the C library's own functions a mode with "e" added.
//
// Programs that link this library export those definitions (link option of zur_platform), so that the shared
// libraries' calls reach them too. Until closeCrtStreamsOnExec() has run they pass every call through unchanged.
#include <cstddef>

namespace platform {

// From now on every stream opened through the C runtime is close-on-exec. 0, or 1 when the C library's own
// functions could not be found (nothing changes then). Never undone.
int closeCrtStreamsOnExec();
bool crtStreamsCloseOnExec();

// The mode that opens a stream close-on-exec: mode with "e" put after its flag letters (before a ",ccs=" part, and
// within the first seven characters, the only ones the C library reads as flags), written to buffer. mode itself
// when it already has "e" there; nullptr when the result would not fit in size bytes or the flags part is too long,
// in which case the caller makes the descriptor close-on-exec after the open.
const char* closeOnExecMode(const char* mode, char* buffer, size_t size);

} // namespace platform
