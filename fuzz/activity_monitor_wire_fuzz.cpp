// Frames from the activity monitor's local socket, as either end reads them from a peer it does not trust: the
// bytes arrive in pieces of any size (the first input byte sets it), frames never exceed their bound, and every
// body read as each procedure's request and answer stays inside the body.
#include "fuzz/fuzz_support.h"
#include "hostagents/platform/activity_monitor_wire.h"

#include <algorithm>

namespace wire = platform::activity_monitor_wire;

namespace {

void readBodies(const wire::Frame& frame)
{
    uint16_t u16 = 0;
    uint32_t u32 = 0;
    uint64_t u64 = 0;
    GUID guid{};
    std::wstring text;
    wire::BitmapInfo info;
    {
        wire::BodyReader body(frame.body);
        body.u64(u64).u32(u32); // ListFiles request
        body.done();
    }
    {
        wire::BodyReader body(frame.body);
        body.u32(u32).u64(u64).u64(u64).guid(guid).text(text); // ListFiles reply
        fuzz::require(!body.ok() || text.size() <= wire::kMaxNameUnits * 2, "a name stays within its bound");
    }
    {
        wire::BodyReader body(frame.body);
        body.u32(u32).u64(u64).bitmapInfo(info).text(text); // ListBitmaps reply
        body.done();
    }
    {
        wire::BodyReader body(frame.body);
        body.text(text).guid(guid).u64(u64).u64(u64).u32(u32).u16(u16); // StartTracking2 request, and more
        body.done();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const size_t piece = 1 + data[0] % 64;
    wire::FrameReader reader;
    for (size_t at = 1; at < size; at += piece) {
        reader.feed(data + at, std::min(piece, size - at));
        while (auto frame = reader.next()) {
            fuzz::require(frame->body.size() <= wire::kMaxFrameBody, "a frame body stays within its bound");
            readBodies(*frame);
            // What is read back encodes to the same frame.
            std::vector<uint8_t> again = wire::encodeFrame(*frame);
            fuzz::require(again.size() == wire::kHeadSize + frame->body.size(), "a frame re-encodes whole");
        }
    }
    return 0;
}
