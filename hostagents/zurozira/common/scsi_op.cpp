/*
 * Builds storage requests as bytes at fixed offsets, sends them to a device and interprets the
 * replies. unmap first reads the capacity, because the block length turns its byte range into
 * block numbers; it then has buildUnmapRequest lay out the command, sends it, and judges the
 * status and sense data that come back. Failures are logged and give false, and those that unmap
 * detects itself also set the last error.
 */
#include "hostagents/zurozira/common/scsi_op.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/scsi_pass_through.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr size_t kHeaderSize = 56;
constexpr uint8_t kSenseSize = 128;
constexpr uint32_t kParameterListSize = 24;
// The parameter list follows the header and the sense area, at 56 + 128 = 184; its 24 bytes end
// the request at 208, which is kUnmapRequestSize.
constexpr uint32_t kDataOffset = kHeaderSize + kSenseSize;
constexpr uint32_t kTimeoutSeconds = 600;
constexpr uint8_t kOpUnmap = 0x42;
// The data direction this request has always carried, rather than the interface's data-out value 0.
constexpr uint8_t kUnmapDirection = 0x80;
constexpr size_t kReplySize = 512;

// Sense key, additional sense code and qualifier of fixed (0x70/0x71) or descriptor (0x72/0x73) sense data.
void decodeSense(const uint8_t* sense, size_t length, uint8_t& key, uint8_t& asc, uint8_t& ascq)
{
    // Sense data that is too short or of an unknown format leaves all three at zero, which the
    // caller reads as NO SENSE.
    key = asc = ascq = 0;
    if (length < 1)
        return;
    // The top bit is not part of the format: 0xF0 is fixed format 0x70.
    uint8_t format = sense[0] & 0x7F;
    if ((format == 0x70 || format == 0x71) && length >= 3) {
        key = sense[2] & 0x0F;
        asc = length > 12 ? sense[12] : 0;
        ascq = length > 13 ? sense[13] : 0;
    } else if ((format == 0x72 || format == 0x73) && length >= 4) {
        key = sense[1] & 0x0F;
        asc = sense[2];
        ascq = sense[3];
    }
}

} // namespace

ScsiOp::UnmapRequest ScsiOp::buildUnmapRequest(uint64_t firstBlock, uint32_t blocks)
{
    // Zeroed as a whole, so the reserved fields and those not set below are zero.
    UnmapRequest request{};
    uint8_t* p = request.data();
    // The header's fields are little-endian, as the Windows structure has them, while the command
    // block and the parameter list are big-endian, as SCSI requires. Mixing the two would garble
    // lengths and block numbers.
    platform::storeLe(p, kHeaderSize, 2);
    p[6] = 10;
    p[7] = kSenseSize;
    p[8] = kUnmapDirection;
    platform::storeLe(p + 12, kParameterListSize, 4);
    platform::storeLe(p + 16, kTimeoutSeconds, 4);
    platform::storeLe(p + 24, kDataOffset, 8);
    platform::storeLe(p + 32, kHeaderSize, 4);
    uint8_t* cdb = p + 36;
    cdb[0] = kOpUnmap;
    platform::storeBe(cdb + 7, kParameterListSize, 2);
    uint8_t* list = p + kDataOffset;
    // The first length counts the bytes after itself, 24 - 2 = 22, and the second the descriptors
    // alone, one of 16 bytes. The descriptor starts at byte 8 with the first block, then the block
    // count.
    platform::storeBe(list, kParameterListSize - 2, 2);
    platform::storeBe(list + 2, 16, 2);
    platform::storeBe(list + 8, firstBlock, 8);
    platform::storeBe(list + 16, blocks, 4);
    return request;
}

bool ScsiOp::readDiskCapacity(platform::HANDLE device, DiskCapacity& capacity)
{
    uint8_t reply[32] = {};
    uint32_t returned = 0;
    if (!platform::storageReadCapacity(device, reply, sizeof reply, &returned)) {
        LOG_WARN("ScsiOp::readDiskCapacity failed: %s", SystemError());
        return false;
    }
    capacity.blockLength = static_cast<uint32_t>(platform::loadLe(reply + 8, 4));
    capacity.numberOfBlocks = static_cast<int64_t>(platform::loadLe(reply + 16, 8));
    capacity.diskLength = static_cast<int64_t>(platform::loadLe(reply + 24, 8));
    return true;
}

bool ScsiOp::unmap(platform::HANDLE device, uint64_t offset, uint64_t length)
{
    DiskCapacity capacity;
    if (!readDiskCapacity(device, capacity))
        return false;
    uint64_t blockLength = capacity.blockLength;
    if (blockLength == 0) {
        LOG_WARN("ScsiOp::unmap: Unable to unmap %u bytes at offset %u: the device reports a block length of 0", length,
                 offset);
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    // Keeps offset + length below from wrapping around to a small end.
    if (length > UINT64_MAX - offset) {
        LOG_WARN("ScsiOp::unmap: Unable to unmap %u bytes at offset %u: the range ends beyond the disk", length,
                 offset);
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    // Only whole blocks inside the range: a partly covered block holds bytes the caller did not give up.
    uint64_t firstBlock = offset / blockLength + (offset % blockLength != 0 ? 1 : 0);
    // With blocks of 512 bytes, offset 1000 and length 3000 give first block 2 and end block 4000
    // / 512 = 7: blocks 2 to 6, bytes 1024 to 3583.
    uint64_t endBlock = (offset + length) / blockLength;
    // The end can lie before the start, as with offset 100 and length 0, so this must come before
    // the unsigned subtraction.
    if (endBlock <= firstBlock) {
        LOG_WARN("ScsiOp::unmap: Unable to unmap %u bytes at offset %u: the range holds no whole block of %u bytes",
                 length, offset, capacity.blockLength);
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    uint64_t blocks = endBlock - firstBlock;
    // The descriptor's block count has four bytes; a larger count would be cut by the cast.
    if (blocks > 0xFFFFFFFFull) {
        LOG_WARN("ScsiOp::unmap: Unable to unmap %u bytes at offset %u: length is too large", length, offset);
        platform::setLastError(platform::ERROR_INVALID_PARAMETER);
        return false;
    }
    UnmapRequest request = buildUnmapRequest(firstBlock, static_cast<uint32_t>(blocks));
    uint8_t reply[kReplySize] = {};
    uint32_t returned = 0;
    if (!platform::scsiPassThrough(device, request.data(), kUnmapRequestSize, reply, sizeof reply, &returned)) {
        LOG_WARN("ScsiOp::unmap: DeviceIoControl(IOCTL_SCSI_PASS_THROUGH, SCSIOP_UNMAP, %u, %u) failed (BlockSize is "
                 "%u): %s",
                 offset, length, capacity.blockLength, SystemError());
        return false;
    }
    // The call can succeed although the device refused the command, so the returned header is
    // examined too. The sense length is capped at the area the request set aside.
    uint8_t status = reply[2];
    uint8_t senseLength = std::min<uint8_t>(reply[7], kSenseSize);
    uint8_t key, asc, ascq;
    decodeSense(reply + kHeaderSize, senseLength, key, asc, ascq);
    // NO SENSE and RECOVERED ERROR report a command that was carried out.
    if (status != 0 || (senseLength > 0 && key != 0x0 && key != 0x1)) {
        LOG_WARN("ScsiOp::unmap: the device refused UNMAP of %u blocks at block %u (BlockSize is %u): SCSI status "
                 "0x%02x, sense key 0x%x, ASC 0x%02x, ASCQ 0x%02x",
                 blocks, firstBlock, capacity.blockLength, status, key, asc, ascq);
        platform::setLastError(platform::ERROR_IO_DEVICE);
        return false;
    }
    return true;
}
