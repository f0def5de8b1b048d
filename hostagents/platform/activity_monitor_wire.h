#pragma once
// The frames that carry the activity-monitor interface's procedures over its local socket (the RPC runtime's
// stand-in). Every frame is an 8-byte head (body length u32, kind u16, procedure u16, little-endian) and a body of
// at most kMaxFrameBody bytes. A call is one Request frame; its answer is a Reply frame holding the 32-bit status
// first, except that CopyBitmap's answer is its pipe's Piece frames (each at most kMaxPieceBytes, the last one
// empty) before the Reply. Right after a connection is accepted the server sends one Hello frame with its verdict
// on the client (0, or ERROR_ACCESS_DENIED before it hangs up).
//
// Both ends read frames from a peer they do not trust: lengths are checked before anything is allocated, and every
// field read of a body is bounded by the body.
#include "hostagents/platform/guid.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform::activity_monitor_wire {

constexpr size_t kHeadSize = 8;
constexpr uint32_t kMaxPieceBytes = 65536;
// The largest body: a name of 32,767 UTF-16 units with the fixed fields of its procedure, or a whole pipe piece.
constexpr uint32_t kMaxFrameBody = kMaxPieceBytes + 1024;
// The longest name a call carries, in UTF-16 units.
constexpr uint32_t kMaxNameUnits = 32767;

enum class Kind : uint16_t { Hello = 1, Request = 2, Reply = 3, Piece = 4 };

enum Procedure : uint16_t {
    Ping = 0,
    ListFiles = 1,
    ListBitmaps = 2,
    CopyBitmap = 3,
    StartTracking = 4,
    StartTracking2 = 5,
    StopTracking = 6,
    DeleteBitmap = 7,
    Synchronize = 8,
    DumpDriverInfo = 9,
};

struct Frame {
    Kind kind = Kind::Reply;
    uint16_t procedure = 0;
    std::vector<uint8_t> body;
};

// The interface's 56-byte record of one bitmap.
struct BitmapInfo {
    uint32_t size = 0; // the bitmap's whole file, header and bits
    uint64_t creationDate = 0;
    uint32_t blockSize = 0;
    uint64_t bitmapId = 0;
    GUID volumeGuid{};
    uint64_t fileId = 0;
};
constexpr size_t kBitmapInfoSize = 56;

std::vector<uint8_t> encodeFrame(const Frame& frame);

// Takes bytes as they arrive and hands out whole frames. A head with an unknown kind or a body longer than
// kMaxFrameBody makes the stream bad for good.
class FrameReader {
public:
    void feed(const uint8_t* data, size_t size);
    // The next whole frame, if there is one.
    std::optional<Frame> next();
    bool bad() const { return bad_; }

private:
    std::vector<uint8_t> pending_;
    size_t offset_ = 0;
    bool bad_ = false;
};

// Appends fields to a body.
class BodyWriter {
public:
    BodyWriter& u16(uint16_t value);
    BodyWriter& u32(uint32_t value);
    BodyWriter& u64(uint64_t value);
    BodyWriter& guid(const GUID& value);
    // A count of UTF-16 units, then the units.
    BodyWriter& text(const std::wstring& value);
    BodyWriter& bitmapInfo(const BitmapInfo& value);
    BodyWriter& bytes(const uint8_t* data, size_t size);
    std::vector<uint8_t> take() { return std::move(body_); }

private:
    std::vector<uint8_t> body_;
};

// Reads fields of a body in order; a read past its end, or a text longer than kMaxNameUnits, fails and leaves the
// reader failed, so a caller checks once at the end (ok(), and done() for no bytes left over).
class BodyReader {
public:
    explicit BodyReader(const std::vector<uint8_t>& body) : body_(body) {}
    BodyReader& u16(uint16_t& value);
    BodyReader& u32(uint32_t& value);
    BodyReader& u64(uint64_t& value);
    BodyReader& guid(GUID& value);
    BodyReader& text(std::wstring& value);
    BodyReader& bitmapInfo(BitmapInfo& value);
    bool ok() const { return ok_; }
    bool done() const { return ok_ && offset_ == body_.size(); }

private:
    const uint8_t* take(size_t size);

    const std::vector<uint8_t>& body_;
    size_t offset_ = 0;
    bool ok_ = true;
};

} // namespace platform::activity_monitor_wire
