/*
 * Passes received bytes to the caller's file and counts them.
 */
#include "hostagents/zurozira/session/file_receive_buffer.h"

void FileReceiveBuffer::append(const char* data, size_t n)
{
    if (file_ == nullptr || n == 0)
        return;
    // fwrite may accept fewer than n bytes, so its result is counted, not n.
    written_ += std::fwrite(data, 1, n, file_);
}

void FileReceiveBuffer::take(std::string& text)
{
    append(text.data(), text.size());
    text.clear();
}

void FileReceiveBuffer::clear()
{
    if (file_ != nullptr)
        std::fseek(file_, 0, SEEK_SET);
    written_ = 0;
}

std::string FileReceiveBuffer::toString() const { return "<wrote " + std::to_string(written_) + " bytes to a file>"; }
