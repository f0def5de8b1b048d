#pragma once
// A configuration file of the job as the restore services read it: a stream over the open file that the receiver
// made, which it owns and closes when the last holder lets it go.
#include "hostagents/platform/handle.h"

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

    // The open file's handle, for measuring and sending it whole, with everything written through the stream in
    // the file first. The stream keeps owning it.
    platform::HANDLE handle();

private:
    FILE* file_;
    __gnu_cxx::stdio_filebuf<char> buffer_;
};
