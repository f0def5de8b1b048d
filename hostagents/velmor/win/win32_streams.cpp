// The wrappers of win32.h on what a file holds beside its data: allocated ranges, sparse marks, named streams and
// extended attributes.
#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/win/win32_throw.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

// Counted in entries, while the two sizes below it are in bytes.
constexpr uint32_t kFirstRangeCount = 1024;
constexpr uint32_t kFirstStreamBuffer = 256;
constexpr uint32_t kFirstEaBuffer = 1024;
// Buffers grow geometrically; a file that still does not fit at this size is answering nonsense.
constexpr uint32_t kMaxQueryBuffer = 64u << 20;

// Rounds up to the next multiple and leaves exact multiples alone: 13 with alignment 4 gives 16 /
// 4 * 4 = 16, and 16 gives 19 / 4 * 4 = 16.
size_t alignUp(size_t value, size_t alignment) { return (value + alignment - 1) / alignment * alignment; }

// Lower-case hex without a prefix; a 32-bit value needs at most eight digits and the NUL, so 16
// bytes hold it.
std::string hexStatus(uint32_t status)
{
    char text[16];
    std::snprintf(text, sizeof text, "%x", status);
    return text;
}

} // namespace

// The error pointer chooses how a failure is told: with one, the code goes there and the list
// comes back empty; without one, the function throws. A caller passing a pointer must look at it,
// since an empty list with code 0 means a file with no allocated ranges.
std::vector<AllocatedRange> queryAllocatedRanges(HANDLE handle, uint32_t* error)
{
    if (error)
        *error = 0;
    std::vector<AllocatedRange> ranges(kFirstRangeCount);
    for (;;) {
        uint32_t returned = 0;
        // Asks for the whole file, from offset 0 to the largest signed 64-bit offset. The capacity
        // goes in as a number of entries, but the answer comes back in bytes.
        if (platform::queryAllocatedRanges(handle, 0, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()),
                                           ranges.data(), static_cast<uint32_t>(ranges.size()), &returned)) {
            ranges.resize(returned / sizeof(AllocatedRange));
            return ranges;
        }
        uint32_t code = platform::getLastError();
        // A retry asks again from offset 0 with half as many entries more (1024, 1536, 2304), so
        // nothing of a partial answer is kept. Once the list reaches the size limit, the same code
        // is treated as a failure.
        if ((code == platform::ERROR_MORE_DATA || code == 58 /* ERROR_BAD_NET_RESP */) &&
            ranges.size() * sizeof(AllocatedRange) < kMaxQueryBuffer) {
            ranges.resize(ranges.size() + ranges.size() / 2);
            continue;
        }
        if (error) {
            *error = code;
            return {};
        }
        VL_THROW(2, failedFor(code, "DeviceIoControl(FSCTL_QUERY_ALLOCATED_RANGES)", getHandlePath(handle)));
    }
}

void setSparse(HANDLE handle)
{
    if (!platform::setSparse(handle)) {
        // The code is read before anything else runs, because building the message looks up the
        // handle's path and a later system call may replace the last error.
        uint32_t code = platform::getLastError();
        VL_THROW(2, failedFor(code, "DeviceIoControl(FSCTL_SET_SPARSE)", getHandlePath(handle)));
    }
}

void setZeroData(HANDLE handle, const AllocatedRange& range)
{
    // The call takes the end of the range, not its length: offset 4096 with length 8192 zeroes up
    // to, but not including, 12288.
    if (!platform::setZeroData(handle, range.offset, range.offset + range.length)) {
        uint32_t code = platform::getLastError();
        VL_THROW(2, failedFor(code, "DeviceIoControl(FSCTL_SET_ZERO_DATA)", getHandlePath(handle)));
    }
}

std::vector<std::wstring> queryStreamNames(HANDLE handle)
{
    // Most files have the unnamed stream only, which the first buffer, on the stack, holds: every file's metadata
    // asks.
    uint8_t firstBuffer[kFirstStreamBuffer];
    // Stays empty, and costs no allocation, until an answer outgrows the stack buffer.
    std::vector<uint8_t> larger;
    uint8_t* buffer = firstBuffer;
    uint32_t size = kFirstStreamBuffer;
    uint32_t returned = 0;
    uint32_t status;
    for (;;) {
        status = platform::ntQueryStreamInformation(handle, buffer, size, &returned);
        // Only an overflow below the limit is tried again. An overflow at the limit leaves the
        // loop too and ends in the throwing default case.
        if (status != platform::STATUS_BUFFER_OVERFLOW || size >= kMaxQueryBuffer)
            break;
        size *= 2;
        larger.resize(size);
        // Must be set again after each resize, which may move the vector's storage.
        buffer = larger.data();
    }
    switch (status) {
    case platform::STATUS_SUCCESS: break;
    case platform::STATUS_INVALID_PARAMETER:
    case platform::STATUS_END_OF_FILE:
    case platform::STATUS_INVALID_NETWORK_RESPONSE:
    case platform::STATUS_NOT_SUPPORTED:
    case platform::STATUS_NOT_IMPLEMENTED: return {}; // a file system without streams
    default:
        VL_THROW(2, failedFor(status,
                              "ZwQueryInformationFile(FileStreamInformation, " + hexStatus(status) + ", " +
                                  std::to_string(returned) + ")",
                              getHandlePath(handle)));
    }
    std::vector<std::wstring> names;
    // FILE_STREAM_INFORMATION: next-entry offset, name length in bytes, two 64-bit sizes, the UTF-16 name.
    for (size_t at = 0; returned > 0 && at + 24 <= returned;) {
        const uint8_t* record = buffer + at;
        size_t next = platform::loadLe(record, 4);
        size_t nameBytes = platform::loadLe(record + 4, 4);
        // A name that would run past the returned bytes ends the walk; the names read so far are
        // still returned.
        if (at + 24 + nameBytes > returned)
            break;
        // Encoded once and compared as raw bytes, so the common unnamed stream is recognised
        // without decoding its name.
        static const std::vector<uint8_t> kUnnamed = platform::toUtf16Le(L"::$DATA");
        const bool unnamed = nameBytes == kUnnamed.size() && std::memcmp(record + 24, kUnnamed.data(), nameBytes) == 0;
        std::wstring name = unnamed ? std::wstring() : platform::fromUtf16Le(record + 24, nameBytes);
        // ":name:$DATA": the type goes, then the leading colon; the unnamed data stream leaves nothing.
        size_t colon = name.rfind(L':');
        // Searching from the end finds the colon before the type: ":notes:$DATA" is cut to
        // ":notes" here and to "notes" below.
        if (colon != std::wstring::npos)
            name.erase(colon);
        if (!name.empty() && name[0] == L':')
            name.erase(0, 1);
        if (!name.empty())
            names.push_back(name);
        // A zero offset marks the last record; without this stop the walk would read the same
        // record for ever.
        if (next == 0)
            break;
        at += next;
    }
    return names;
}

uint32_t queryEaSize(HANDLE handle)
{
    uint32_t size = 0;
    // Any status other than zero throws, so a returned 0 means that the file has no extended
    // attributes.
    if (uint32_t status = platform::ntQueryEaSize(handle, size))
        VL_THROW(2, failedFor(status, "ZwQueryInformationFile(FileEaInformation)", getHandlePath(handle)));
    return size;
}

std::vector<EaEntry> queryEas(HANDLE handle)
{
    std::vector<uint8_t> buffer(kFirstEaBuffer);
    uint32_t returned = 0;
    uint32_t status;
    for (;;) {
        status = platform::ntQueryEaFile(handle, buffer.data(), static_cast<uint32_t>(buffer.size()), &returned);
        // The buffer grows fourfold, from 1024 to 4096 to 16384 bytes and on to the limit. A
        // status that still asks for more room there is thrown below.
        if ((status != platform::STATUS_BUFFER_OVERFLOW && status != platform::STATUS_BUFFER_TOO_SMALL) ||
            buffer.size() >= kMaxQueryBuffer)
            break;
        buffer.resize(buffer.size() * 4);
    }
    // A file without attributes and a file system that cannot hold them look the same to the
    // caller: an empty list.
    if (status == platform::STATUS_NO_EAS_ON_FILE || status == platform::STATUS_EAS_NOT_SUPPORTED)
        return {};
    if (status != platform::STATUS_SUCCESS)
        VL_THROW(2, failedFor(status, "ZwQueryEaFile", getHandlePath(handle)));
    std::vector<EaEntry> eas;
    // FILE_FULL_EA_INFORMATION: next-entry offset, flags, name length, value length, the name, a NUL, the value.
    for (size_t at = 0; at + 8 <= returned;) {
        const uint8_t* record = buffer.data() + at;
        size_t next = platform::loadLe(record, 4);
        size_t nameLength = record[5];
        size_t valueLength = platform::loadLe(record + 6, 2);
        // The 9 is the 8-byte header and the NUL after the name, which the name length does not
        // count. A 4-byte name with a 10-byte value needs 23 bytes.
        if (at + 9 + nameLength + valueLength > returned)
            break;
        EaEntry ea;
        ea.flags = record[4];
        ea.name.assign(reinterpret_cast<const char*>(record + 8), nameLength);
        ea.value.assign(record + 9 + nameLength, record + 9 + nameLength + valueLength);
        eas.push_back(std::move(ea));
        if (next == 0)
            break;
        at += next;
    }
    return eas;
}

void setEas(HANDLE handle, const std::vector<EaEntry>& eas)
{
    // Each record starts on a 4-byte boundary; the length handed over counts each record rounded to 8 bytes.
    std::vector<uint8_t> buffer;
    size_t length = 0;
    for (size_t i = 0; i < eas.size(); ++i) {
        const EaEntry& ea = eas[i];
        // The record stores the name length in one byte and the value length in two, so anything
        // longer would be cut silently. The throw comes before the system call, so no entry of the
        // list has been written.
        if (ea.name.size() > 0xFF || ea.value.size() > 0xFFFF) {
            ApiErrorMessage message(static_cast<int32_t>(platform::STATUS_EA_TOO_LARGE));
            message.formatFailedFor("ZwSetEaFile", getHandlePath(handle));
            VL_THROW(2, message);
        }
        size_t recordSize = 9 + ea.name.size() + ea.value.size();
        size_t start = buffer.size();
        buffer.resize(start + alignUp(recordSize, 4) + 8, 0);
        // Taken after the resize, which may have moved the buffer. The new bytes are zeros, which
        // supplies the NUL after the name and the padding.
        uint8_t* record = buffer.data() + start;
        // The last record carries 0 as its next offset, which is also where queryEas stops.
        platform::storeLe(record, i + 1 == eas.size() ? 0 : alignUp(recordSize, 4), 4);
        record[4] = ea.flags;
        record[5] = static_cast<uint8_t>(ea.name.size());
        platform::storeLe(record + 6, ea.value.size(), 2);
        std::memcpy(record + 8, ea.name.data(), ea.name.size());
        if (!ea.value.empty())
            std::memcpy(record + 9 + ea.name.size(), ea.value.data(), ea.value.size());
        buffer.resize(start + alignUp(recordSize, 4));
        // A 17-byte record takes 20 bytes in the buffer but counts 24 here; two of them give a
        // buffer of 40 and a length of 48, which the resize after the loop makes up.
        length += alignUp(recordSize, 8);
    }
    // The handed-over length may pass the last record's end by its rounding: the buffer holds those bytes as zeros.
    buffer.resize(std::max(buffer.size(), length), 0);
    // An empty list is handed over as a null buffer of length 0.
    uint32_t status = platform::ntSetEaFile(handle, eas.empty() ? nullptr : buffer.data(),
                                            static_cast<uint32_t>(eas.empty() ? 0 : length));
    if (status != platform::STATUS_SUCCESS)
        VL_THROW(2, failedFor(status, "ZwSetEaFile", getHandlePath(handle)));
}
