/*
 * Runs storage controls on an open descriptor and reports results in Windows buffer layouts. A
 * pass-through request is first parsed into a Request, whose cdb pointer still refers to the
 * caller's input, and is then sent by file type either to the UNMAP emulation for images or to
 * SG_IO for block devices. Both paths hand back a SCSI status and sense bytes, which the entry
 * point writes into the output header. A command the target refuses is therefore a successful
 * call, unlike one that never ran.
 */
#include "hostagents/platform/scsi_pass_through.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <linux/fs.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr uint32_t kImageBlock = 512;
constexpr uint8_t kStatusCheckCondition = 0x02;
constexpr uint8_t kSenseIllegalRequest = 0x05;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscLbaOutOfRange = 0x21;
constexpr uint8_t kAscInvalidFieldInParameters = 0x26;
constexpr uint8_t kOpUnmap = 0x42;
constexpr size_t kFixedSenseSize = 18;

// Block length and count of a device or image.
bool capacityOf(int fd, uint32_t& blockLength, uint64_t& length)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failWith(win32FromErrno(errno));
    if (S_ISREG(st.st_mode)) {
        // A trailing partial block counts in the length but not in the block count callers derive:
        // an image of 1000 bytes has one block.
        blockLength = kImageBlock;
        length = static_cast<uint64_t>(st.st_size);
        return true;
    }
    if (!S_ISBLK(st.st_mode))
        return failWith(ERROR_INVALID_FUNCTION);
    int sectorSize = 0;
    if (::ioctl(fd, BLKSSZGET, &sectorSize) != 0 || ::ioctl(fd, BLKGETSIZE64, &length) != 0)
        return failWith(win32FromErrno(errno));
    // Callers divide by the block length, so zero must not get through.
    if (sectorSize <= 0)
        return failWith(ERROR_INVALID_FUNCTION);
    blockLength = static_cast<uint32_t>(sectorSize);
    return true;
}

// What a request's header says, checked against its buffers.
struct Request {
    uint8_t cdbLength = 0;
    uint8_t senseLength = 0;
    uint8_t direction = 0;
    uint32_t transferLength = 0;
    uint32_t timeoutSeconds = 0;
    uint64_t dataOffset = 0;
    uint32_t senseOffset = 0;
    const uint8_t* cdb = nullptr;
};

bool parseRequest(const uint8_t* input, uint32_t inputSize, uint32_t outputSize, Request& request)
{
    // The structure's own length field must be 56 too, which turns away a caller using a header of
    // another size.
    if (!input || inputSize < kScsiPassThroughSize || loadLe(input, 2) != kScsiPassThroughSize ||
        outputSize < kScsiPassThroughSize)
        return false;
    request.cdbLength = input[6];
    request.senseLength = input[7];
    request.direction = input[8];
    request.transferLength = static_cast<uint32_t>(loadLe(input + 12, 4));
    request.timeoutSeconds = static_cast<uint32_t>(loadLe(input + 16, 4));
    request.dataOffset = loadLe(input + 24, 8);
    request.senseOffset = static_cast<uint32_t>(loadLe(input + 32, 4));
    request.cdb = input + 36;
    // The command block field starts at byte 36 and holds 16 bytes, so a longer length would run
    // into whatever follows it.
    if (request.cdbLength == 0 || request.cdbLength > 16)
        return false;
    // Sense data must start after the header and end within the output. The sum is made in 64
    // bits, since a 32-bit offset near its maximum would wrap.
    if (request.senseLength > 0 && (request.senseOffset < kScsiPassThroughSize ||
                                    static_cast<uint64_t>(request.senseOffset) + request.senseLength > outputSize))
        return false;
    if (request.transferLength > 0) {
        // Data in is written to the output, while other directions are held to the input's size.
        // Subtracting the offset only after checking it against the limit avoids wrapping: with a
        // limit of 100 and offset 60, up to 40 bytes pass.
        uint64_t limit = request.direction == SCSI_IOCTL_DATA_IN ? outputSize : inputSize;
        if (request.dataOffset < kScsiPassThroughSize || request.dataOffset > limit ||
            request.transferLength > limit - request.dataOffset)
            return false;
    }
    return true;
}

void checkCondition(uint8_t senseKey, uint8_t asc, uint8_t& status, std::vector<uint8_t>& sense)
{
    status = kStatusCheckCondition;
    sense.assign(kFixedSenseSize, 0);
    sense[0] = 0x70; // current error, fixed format
    sense[2] = senseKey;
    // The additional sense length counts the bytes after byte 7: 18 - 8 = 10.
    sense[7] = static_cast<uint8_t>(kFixedSenseSize - 8);
    sense[12] = asc;
}

// UNMAP on an image: every descriptor is checked before any block is released.
bool imageCommand(int fd, const Request& request, const uint8_t* input, uint8_t& status, std::vector<uint8_t>& sense)
{
    status = 0;
    sense.clear();
    // An UNMAP command block has 10 bytes, and its list length is read from bytes 7 and 8, so a
    // shorter one is refused before that read.
    if (request.cdb[0] != kOpUnmap || request.cdbLength < 10) {
        checkCondition(kSenseIllegalRequest, kAscInvalidOpcode, status, sense);
        return true;
    }
    uint32_t blockLength;
    uint64_t length;
    if (!capacityOf(fd, blockLength, length))
        return false;
    uint64_t blocks = length / blockLength;
    uint32_t listLength = static_cast<uint32_t>(loadBe(request.cdb + 7, 2));
    const uint8_t* list = input + request.dataOffset;
    bool directionOut = request.direction != SCSI_IOCTL_DATA_IN && request.direction != SCSI_IOCTL_DATA_UNSPECIFIED;
    if (listLength == 0)
        return true; // nothing asked
    // The list is read only after this check: it must lie in the data parseRequest verified and
    // hold at least its 8-byte header.
    if (!directionOut || listLength > request.transferLength || listLength < 8) {
        checkCondition(kSenseIllegalRequest, kAscInvalidFieldInParameters, status, sense);
        return true;
    }
    uint64_t dataLength = loadBe(list, 2);
    uint64_t descriptorsLength = loadBe(list + 2, 2);
    // The first length field leaves out its own 2 bytes and the second counts descriptors only.
    // One 16-byte descriptor thus gives a list length of 24, a data length of 22 and a descriptor
    // length of 16.
    if (dataLength + 2 > listLength || descriptorsLength % 16 != 0 || descriptorsLength + 8 > listLength ||
        descriptorsLength + 6 > dataLength) {
        checkCondition(kSenseIllegalRequest, kAscInvalidFieldInParameters, status, sense);
        return true;
    }
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (uint64_t pos = 8; pos < 8 + descriptorsLength; pos += 16) {
        uint64_t lba = loadBe(list + pos, 8);
        uint64_t count = loadBe(list + pos + 8, 4);
        // Written as a subtraction so that a huge lba cannot wrap. On a disk of 1000 blocks, lba
        // 990 takes a count of up to 10.
        if (lba > blocks || count > blocks - lba) {
            checkCondition(kSenseIllegalRequest, kAscLbaOutOfRange, status, sense);
            return true;
        }
        // A count of zero is valid and releases nothing; it is left out because fallocate rejects
        // a zero length.
        if (count > 0)
            ranges.emplace_back(lba * blockLength, count * blockLength);
    }
    for (const auto& [offset, bytes] : ranges) {
        // Keeping the size matters because the image's length is its capacity; the punched range
        // reads back as zeros.
        if (::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(offset),
                        static_cast<off_t>(bytes)) != 0)
            return failWith(win32FromErrno(errno));
    }
    return true;
}

bool blockDeviceCommand(int fd, const Request& request, const uint8_t* input, uint8_t* output, uint8_t& status,
                        std::vector<uint8_t>& sense)
{
    // A caller who asks for no sense still gets a scratch buffer here; scsiPassThrough later
    // copies none of it.
    std::vector<uint8_t> senseBuffer(request.senseLength > 0 ? request.senseLength : 32);
    // The sg header takes non-const pointers, so the command block, and below the outgoing data,
    // are copied out of the const input.
    std::vector<uint8_t> cdb(request.cdb, request.cdb + request.cdbLength);
    sg_io_hdr_t hdr{};
    hdr.interface_id = 'S';
    hdr.cmd_len = request.cdbLength;
    hdr.cmdp = cdb.data();
    hdr.mx_sb_len = static_cast<unsigned char>(senseBuffer.size());
    hdr.sbp = senseBuffer.data();
    // SG_IO counts milliseconds. A request with timeout 0 gets 60 seconds.
    hdr.timeout = (request.timeoutSeconds > 0 ? request.timeoutSeconds : 60) * 1000u;
    std::vector<uint8_t> data;
    if (request.transferLength == 0 || request.direction == SCSI_IOCTL_DATA_UNSPECIFIED) {
        hdr.dxfer_direction = SG_DXFER_NONE;
    } else if (request.direction == SCSI_IOCTL_DATA_IN) {
        hdr.dxfer_direction = SG_DXFER_FROM_DEV;
        // Data in goes straight to its final place. parseRequest keeps the offset at 56 or more,
        // so the header copied later does not overwrite it.
        hdr.dxferp = output + request.dataOffset;
        hdr.dxfer_len = request.transferLength;
    } else {
        data.assign(input + request.dataOffset, input + request.dataOffset + request.transferLength);
        hdr.dxfer_direction = SG_DXFER_TO_DEV;
        hdr.dxferp = data.data();
        hdr.dxfer_len = request.transferLength;
    }
    // These two errors mean the device does not take SG_IO as asked, which is reported as
    // unsupported instead of as an I/O failure.
    if (::ioctl(fd, SG_IO, &hdr) != 0)
        return failWith(errno == ENOTTY || errno == EINVAL ? ERROR_NOT_SUPPORTED : win32FromErrno(errno));
    // A transport or host failure means the command never ran to a status.
    if (hdr.host_status != 0 || (hdr.driver_status & 0x0F & ~0x08) != 0)
        return failWith(ERROR_IO_DEVICE);
    status = hdr.status;
    sense.assign(senseBuffer.begin(), senseBuffer.begin() + hdr.sb_len_wr);
    return true;
}

} // namespace

bool storageReadCapacity(HANDLE device, uint8_t* out, uint32_t outSize, uint32_t* returned)
{
    if (returned)
        *returned = 0;
    int fd = fdFromHandle(device);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    // The fault point comes after the handle check, so a bad handle reports its own error even
    // when a fault is set.
    if (auto fault = injectedFault("IOCTL_STORAGE_READ_CAPACITY"))
        return failWith(*fault);
    if (!out || outSize < 32)
        return failWith(ERROR_INSUFFICIENT_BUFFER);
    uint32_t blockLength;
    uint64_t length;
    if (!capacityOf(fd, blockLength, length))
        return false;
    std::memset(out, 0, 32);
    storeLe(out, 32, 4);
    storeLe(out + 4, 32, 4);
    storeLe(out + 8, blockLength, 4);
    // For an image of 1 MiB this gives 2048 blocks of 512 bytes, and the next field gives 1048576
    // bytes. The gap at byte 12 stays zero from the memset.
    storeLe(out + 16, length / blockLength, 8);
    storeLe(out + 24, length, 8);
    if (returned)
        *returned = 32;
    return true;
}

bool scsiPassThrough(HANDLE device, const uint8_t* input, uint32_t inputSize, uint8_t* output, uint32_t outputSize,
                     uint32_t* returned)
{
    if (returned)
        *returned = 0;
    int fd = fdFromHandle(device);
    if (fd < 0)
        return failWith(ERROR_INVALID_HANDLE);
    if (auto fault = injectedFault("IOCTL_SCSI_PASS_THROUGH"))
        return failWith(*fault);
    Request request;
    if (!output || !parseRequest(input, inputSize, outputSize, request))
        return failWith(ERROR_INVALID_PARAMETER);
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return failWith(win32FromErrno(errno));
    uint8_t status = 0;
    std::vector<uint8_t> sense;
    bool ran = S_ISREG(st.st_mode)   ? imageCommand(fd, request, input, status, sense)
               : S_ISBLK(st.st_mode) ? blockDeviceCommand(fd, request, input, output, status, sense)
                                     : failWith(ERROR_INVALID_FUNCTION);
    if (!ran)
        return false;
    // The request header is echoed first, then the status and sense length are patched in; the
    // reverse order would lose them.
    std::memcpy(output, input, kScsiPassThroughSize);
    output[2] = status;
    // Sense is cut to the room the caller gave. The image's 18 bytes fill a 32-byte request only
    // partly, so byte 7 becomes 18; a request for 8 gets the first 8.
    size_t senseLength = std::min<size_t>(sense.size(), request.senseLength);
    output[7] = static_cast<uint8_t>(senseLength);
    if (senseLength > 0)
        std::memcpy(output + request.senseOffset, sense.data(), senseLength);
    if (returned)
        *returned = std::max<uint32_t>(kScsiPassThroughSize, request.senseOffset + static_cast<uint32_t>(senseLength));
    return true;
}

} // namespace platform
