#pragma once
// The one log line of a failed VSS or COM call, and the texts of the VSS interfaces in the agent's narrow form.
#include <cstdint>
#include <string>

// Logs "ERROR: COM function <call text> failed: <name of the result>" once, on GENERIC at INFO, and returns the
// result unchanged, so that a failing step reads `return logComFailure("x->Y()", hr);`.
int32_t logComFailure(const char* callText, int32_t result);

// A text that a VSS interface handed out, in the thread's ANSI code page.
std::string vssText(const std::wstring& text);
