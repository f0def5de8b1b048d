#pragma once
// A configuration file of the job as the restore services read it: a stream over the open file that the receiver
// made, which it owns and closes when the last holder lets it go.
#include <cstdio>
#include <ext/stdio_filebuf.h>
#include <iostream>

class ConfigFileStream : public std::iostream {
public:
    // Takes the file over; `mode` is how it was opened (in, or in and out).
    ConfigFileStream(FILE* file, std::ios::openmode mode);
    ~ConfigFileStream() override;
    ConfigFileStream(const ConfigFileStream&) = delete;
    ConfigFileStream& operator=(const ConfigFileStream&) = delete;

private:
    FILE* file_;
    __gnu_cxx::stdio_filebuf<char> buffer_;
};
