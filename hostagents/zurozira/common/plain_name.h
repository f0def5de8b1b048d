#pragma once
// Names that come from a request and become one element of a path the agent builds (a job's folder, a received
// file): such a name may only ever name one entry inside the folder it is put in.
#include <string>

// True for a name that is neither empty nor "." and holds no path separator ("\" or "/"), no ":" (a drive or a stream), no
// ".." and no control character.
bool isPlainName(const std::string& name);

// Whether a path holds a ".." element (either separator): it could lead out of the folder it names.
bool climbsOut(const std::string& path);
// Whether a path holds a "." or ".." element: it would name another folder than the one written.
bool holdsDotElement(const std::string& path);
