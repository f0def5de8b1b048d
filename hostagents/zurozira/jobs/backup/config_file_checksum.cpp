#include "hostagents/zurozira/jobs/backup/config_file_checksum.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cstring>
#include <vector>

ConfigFileChecksum::ConfigFileChecksum() : sum1_(0xFFFFu), sum2_(0xFFFFu) {}

void ConfigFileChecksum::addBlock(const unsigned char* data, size_t words)
{
    // Summing word after word gives sum2 the sum of every running sum1: the same as n times the sum1 it starts from
    // plus each word weighted by the number of running sums it enters (all modulo 2^32, as the word-wise sums
    // wrap). Two independent sums let the compiler keep the loop free of a carried chain.
    uint32_t plain = 0;
    uint32_t weighted = 0;
    for (size_t i = 0; i < words; ++i) {
        const uint32_t word = static_cast<uint32_t>(data[2 * i]) | (static_cast<uint32_t>(data[2 * i + 1]) << 8);
        plain += word;
        weighted += static_cast<uint32_t>(words - i) * word;
    }
    sum2_ += static_cast<uint32_t>(words) * sum1_ + weighted;
    sum1_ += plain;
    sum1_ = (sum1_ & 0xFFFFu) + (sum1_ >> 16);
    sum2_ = (sum2_ & 0xFFFFu) + (sum2_ >> 16);
}

void ConfigFileChecksum::add(const unsigned char* data, size_t length)
{
    total_ += length;
    if (pendingBytes_ > 0) {
        const size_t taken = std::min(length, kBlockBytes - pendingBytes_);
        if (taken > 0)
            std::memcpy(pending_ + pendingBytes_, data, taken);
        pendingBytes_ += taken;
        data += taken;
        length -= taken;
        if (pendingBytes_ < kBlockBytes)
            return;
        addBlock(pending_, kBlockWords);
        pendingBytes_ = 0;
    }
    for (; length >= kBlockBytes; data += kBlockBytes, length -= kBlockBytes)
        addBlock(data, kBlockWords);
    if (length > 0)
        std::memcpy(pending_, data, length);
    pendingBytes_ = length;
}

uint32_t ConfigFileChecksum::finish()
{
    // One to four zero bytes: a length that is a multiple of four gains a whole zero word.
    static const unsigned char kZeros[4] = {};
    add(kZeros, 4 - static_cast<size_t>(total_ & 3));
    // The padded length is a multiple of four, so what is left is whole words.
    if (pendingBytes_ > 0)
        addBlock(pending_, pendingBytes_ / 2);
    pendingBytes_ = 0;
    return ((sum2_ & 0xFFFF0000u) + (sum2_ << 16)) | ((sum1_ >> 16) + (sum1_ & 0xFFFFu));
}

int ConfigFileChecksum::ofFile(platform::HANDLE file, uint64_t size, uint32_t& checksum)
{
    if (!platform::setFilePointerEx(file, 0, nullptr, platform::FILE_BEGIN))
        return -1;
    std::vector<unsigned char> buffer(static_cast<size_t>(std::min<uint64_t>(size, kReadSize)));
    ConfigFileChecksum sum;
    uint64_t remaining = size;
    while (remaining > 0) {
        // Each piece is filled whole before it is summed; only the last one may be shorter.
        const size_t wanted = static_cast<size_t>(std::min<uint64_t>(remaining, buffer.size()));
        size_t have = 0;
        while (have < wanted) {
            uint32_t got = 0;
            if (!platform::readFile(file, buffer.data() + have, static_cast<uint32_t>(wanted - have), &got))
                return -1;
            if (got == 0) {
                // The file is shorter than it was said to be.
                platform::setLastError(platform::ERROR_HANDLE_EOF);
                return -1;
            }
            have += got;
        }
        sum.add(buffer.data(), have);
        remaining -= have;
    }
    checksum = sum.finish();
    return 0;
}
