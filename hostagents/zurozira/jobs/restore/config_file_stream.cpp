#include "hostagents/zurozira/jobs/restore/config_file_stream.h"

#include "hostagents/platform/stream_handle.h"

ConfigFileStream::ConfigFileStream(FILE* file, std::ios::openmode mode)
    : std::iostream(nullptr), file_(file), buffer_(file, mode | std::ios::binary)
{
    rdbuf(&buffer_);
}

ConfigFileStream::~ConfigFileStream()
{
    // The buffer flushes into the file but never closes a file it was given.
    buffer_.close();
    std::fclose(file_);
}

platform::HANDLE ConfigFileStream::handle()
{
    flush();
    std::fflush(file_);
    return platform::streamHandle(file_);
}
