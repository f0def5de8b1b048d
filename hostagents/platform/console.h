#pragma once
// The console behind a standard stream (GetConsoleScreenBufferInfo / SetConsoleCursorPosition as a tool uses them to
// redraw its progress line, GetConsoleMode / SetConsoleMode for its input's echo): a terminal here.
#include <cstdio>

namespace platform {

// Moves the cursor of the console behind the stream to column 0 of its line (a carriage return on a terminal);
// false, and nothing written, when the stream is no console.
bool rewindConsoleLine(FILE* stream);

// Switches the echo of what is typed at the console behind standard input on or off (the input mode's echo flag;
// the terminal's ECHO here), telling in `wasOn` whether it was on before. False, with nothing changed, when
// standard input is no console or its mode cannot be read or set.
bool setConsoleInputEcho(bool on, bool* wasOn = nullptr);

} // namespace platform
