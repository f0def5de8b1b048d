/*
 * Turns frames and the fields of their bodies into little-endian bytes and back. A sender fills a
 * BodyWriter, puts its bytes in a Frame and encodes that; a receiver feeds a FrameReader, takes
 * whole frames from it and walks each body with a BodyReader. Nothing in a body names its fields,
 * so both ends must keep the same order. Either reader stays failed after its first failure.
 */
#include "hostagents/platform/activity_monitor_wire.h"

#include "hostagents/platform/byte_order.h"
#include "hostagents/platform/wide_text.h"

namespace platform::activity_monitor_wire {

namespace {

// Works because the kinds run from 1 to 4 without a gap; a kind added after Piece must move the
// upper bound.
bool knownKind(uint16_t kind)
{
    return kind >= static_cast<uint16_t>(Kind::Hello) && kind <= static_cast<uint16_t>(Kind::Piece);
}

} // namespace

std::vector<uint8_t> encodeFrame(const Frame& frame)
{
    std::vector<uint8_t> out;
    out.reserve(kHeadSize + frame.body.size());
    // The length leaves out the head: a 4-byte body makes a frame of 12 bytes.
    appendLe(out, frame.body.size(), 4);
    appendLe(out, static_cast<uint16_t>(frame.kind), 2);
    appendLe(out, frame.procedure, 2);
    out.insert(out.end(), frame.body.begin(), frame.body.end());
    return out;
}

void FrameReader::feed(const uint8_t* data, size_t size)
{
    if (bad_ || size == 0)
        return;
    // Consumed bytes are dropped before new ones are kept, so what is held never exceeds one frame and a read.
    if (offset_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(offset_));
        offset_ = 0;
    }
    pending_.insert(pending_.end(), data, data + size);
}

// Call it until it gives nothing after each feed(), as one read may hold several frames. Nothing
// means either wait or a bad stream; bad() tells which.
std::optional<Frame> FrameReader::next()
{
    if (bad_ || pending_.size() - offset_ < kHeadSize)
        return std::nullopt;
    const uint8_t* head = pending_.data() + offset_;
    const uint32_t length = static_cast<uint32_t>(loadLe(head, 4));
    const uint16_t kind = static_cast<uint16_t>(loadLe(head + 4, 2));
    // Judged from the head alone, so an oversized body is never waited for.
    if (length > kMaxFrameBody || !knownKind(kind)) {
        bad_ = true;
        pending_.clear();
        offset_ = 0;
        return std::nullopt;
    }
    // With 15 bytes held and a length of 10, 7 is less than 10: offset_ stays put and the head is
    // read again after the next feed().
    if (pending_.size() - offset_ - kHeadSize < length)
        return std::nullopt;
    Frame frame;
    frame.kind = static_cast<Kind>(kind);
    frame.procedure = static_cast<uint16_t>(loadLe(head + 6, 2));
    frame.body.assign(head + kHeadSize, head + kHeadSize + length);
    offset_ += kHeadSize + length;
    return frame;
}

BodyWriter& BodyWriter::u16(uint16_t value)
{
    appendLe(body_, value, 2);
    return *this;
}

BodyWriter& BodyWriter::u32(uint32_t value)
{
    appendLe(body_, value, 4);
    return *this;
}

BodyWriter& BodyWriter::u64(uint64_t value)
{
    appendLe(body_, value, 8);
    return *this;
}

BodyWriter& BodyWriter::guid(const GUID& value)
{
    u32(value.Data1).u16(value.Data2).u16(value.Data3);
    return bytes(value.Data4, sizeof value.Data4);
}

BodyWriter& BodyWriter::text(const std::wstring& value)
{
    // Counted after the conversion, since one wide character may need two units.
    std::vector<uint8_t> units = toUtf16Le(value);
    u32(static_cast<uint32_t>(units.size() / 2));
    return bytes(units.data(), units.size());
}

BodyWriter& BodyWriter::bitmapInfo(const BitmapInfo& value)
{
    // The zeros are padding that keeps the 8-byte fields on multiples of 8: 4+4+8+4+4+8+16+8 = 56.
    u32(value.size).u32(0).u64(value.creationDate).u32(value.blockSize).u32(0).u64(value.bitmapId);
    return guid(value.volumeGuid).u64(value.fileId);
}

BodyWriter& BodyWriter::bytes(const uint8_t* data, size_t size)
{
    body_.insert(body_.end(), data, data + size);
    return *this;
}

const uint8_t* BodyReader::take(size_t size)
{
    // offset_ never passes the size, so the subtraction cannot wrap. In a 5-byte body a u32 leaves
    // 1 byte, and a u16 after it fails and gives 0.
    if (!ok_ || body_.size() - offset_ < size) {
        ok_ = false;
        return nullptr;
    }
    const uint8_t* at = body_.data() + offset_;
    offset_ += size;
    return at;
}

BodyReader& BodyReader::u16(uint16_t& value)
{
    const uint8_t* at = take(2);
    value = at ? static_cast<uint16_t>(loadLe(at, 2)) : 0;
    return *this;
}

BodyReader& BodyReader::u32(uint32_t& value)
{
    const uint8_t* at = take(4);
    value = at ? static_cast<uint32_t>(loadLe(at, 4)) : 0;
    return *this;
}

BodyReader& BodyReader::u64(uint64_t& value)
{
    const uint8_t* at = take(8);
    value = at ? loadLe(at, 8) : 0;
    return *this;
}

BodyReader& BodyReader::guid(GUID& value)
{
    const uint8_t* at = take(16);
    value = GUID{};
    if (at) {
        value.Data1 = static_cast<uint32_t>(loadLe(at, 4));
        value.Data2 = static_cast<uint16_t>(loadLe(at + 4, 2));
        value.Data3 = static_cast<uint16_t>(loadLe(at + 6, 2));
        for (int i = 0; i < 8; ++i)
            value.Data4[i] = at[8 + i];
    }
    return *this;
}

BodyReader& BodyReader::text(std::wstring& value)
{
    value.clear();
    uint32_t units = 0;
    u32(units);
    // If the count itself could not be read, units is 0 and take() still returns null, so the text
    // stays empty.
    if (units > kMaxNameUnits) {
        ok_ = false;
        return *this;
    }
    const uint8_t* at = take(static_cast<size_t>(units) * 2);
    if (at)
        value = fromUtf16Le(at, static_cast<size_t>(units) * 2);
    return *this;
}

BodyReader& BodyReader::bitmapInfo(BitmapInfo& value)
{
    uint32_t padding = 0;
    value = BitmapInfo{};
    u32(value.size).u32(padding).u64(value.creationDate).u32(value.blockSize).u32(padding).u64(value.bitmapId);
    return guid(value.volumeGuid).u64(value.fileId);
}

} // namespace platform::activity_monitor_wire
