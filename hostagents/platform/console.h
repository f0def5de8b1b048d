#pragma once
// The console behind a standard stream (GetConsoleScreenBufferInfo / SetConsoleCursorPosition as a tool uses them to
// redraw its progress line): a terminal here.
#include <cstdio>

namespace platform {

// Moves the cursor of the console behind the stream to column 0 of its line (a carriage return on a terminal);
// false, and nothing written, when the stream is no console.
bool rewindConsoleLine(FILE* stream);

} // namespace platform
