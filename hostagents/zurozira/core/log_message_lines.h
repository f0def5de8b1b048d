#pragma once
// Whether a log message keeps the line breaks inside it. A process whose output another program reads line by line
// (the copy engine, whose standard output the agent parses) writes each message as one line, its inner line breaks
// as the two characters "\n": a file name or an error text holding a line break can then never start a line of its
// own. The line feeds that end a message end its line as always.
void setLogMessagesOnOneLine(bool oneLine);
