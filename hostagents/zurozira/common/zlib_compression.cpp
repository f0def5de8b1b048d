/*
 * Compresses whole buffers into zlib streams and inflates zlib or gzip streams back. Compression
 * is one call into a worst-case-sized buffer, while both inflate functions share a chunked loop
 * and differ only in window bits. Each call clears its output first and leaves it empty when zlib
 * reports a failure.
 */
#include "hostagents/zurozira/common/zlib_compression.h"

#include <algorithm>
#include <climits>
#include <zlib.h>

int zlibCompress(const unsigned char* bytes, size_t count, std::vector<unsigned char>& out)
{
    out.clear();
    // Where unsigned long is 32 bits, as on 64-bit Windows, the casts below would cut off a larger
    // count.
    if (count > ULONG_MAX)
        return Z_BUF_ERROR;
    uLongf produced = compressBound(static_cast<uLong>(count));
    out.resize(produced);
    // On entry produced is the room in out, on return the stream's length. Empty input gets a
    // non-null pointer, so bytes may be null when count is 0.
    int status = compress2(out.data(), &produced, count ? bytes : reinterpret_cast<const Bytef*>(""),
                           static_cast<uLong>(count), Z_DEFAULT_COMPRESSION);
    if (status != Z_OK) {
        out.clear();
        return status;
    }
    out.resize(produced);
    return Z_OK;
}

namespace {

// 15 window bits: a zlib stream; plus 16: a gzip stream.
constexpr int kZlibWindowBits = 15;
constexpr int kGzipWindowBits = 15 + 16;

int inflateAll(const unsigned char* stream, size_t length, std::vector<unsigned char>& out, size_t maxBytes,
               int windowBits)
{
    out.clear();
    z_stream zs{};
    int status = inflateInit2(&zs, windowBits);
    if (status != Z_OK)
        return status;
    unsigned char scratch[4096];
    size_t remaining = length;
    zs.next_in = const_cast<Bytef*>(stream);
    do {
        // avail_in is 32-bit; longer input goes in as it is consumed.
        if (zs.avail_in == 0 && remaining > 0) {
            // next_in is set once and zlib advances it, so only the count is refilled: 5 GiB goes
            // in as 4294967295 bytes, then 1073741825.
            zs.avail_in = static_cast<uInt>(std::min<size_t>(remaining, UINT_MAX));
            remaining -= zs.avail_in;
        }
        zs.next_out = scratch;
        zs.avail_out = sizeof scratch;
        status = inflate(&zs, Z_NO_FLUSH);
        size_t produced = sizeof scratch - zs.avail_out;
        // Checked before appending, so out never exceeds maxBytes. With a limit of 5000, chunks of
        // 4096 and 904 pass; 4096 and 905 fail.
        if (out.size() + produced > maxBytes) {
            status = Z_BUF_ERROR;
            break;
        }
        out.insert(out.end(), scratch, scratch + produced);
    } while (status == Z_OK);
    inflateEnd(&zs);
    if (status == Z_STREAM_END)
        return Z_OK;
    // Z_OK can't end the loop; Z_BUF_ERROR means the input ended before the stream did.
    out.clear();
    // No dictionary is ever supplied, so a stream that asks for one counts as corrupt.
    return status == Z_NEED_DICT ? Z_DATA_ERROR : status;
}

} // namespace

int zlibUncompress(const unsigned char* stream, size_t length, std::vector<unsigned char>& out, size_t maxBytes)
{
    return inflateAll(stream, length, out, maxBytes, kZlibWindowBits);
}

int gzipUncompress(const unsigned char* stream, size_t length, std::vector<unsigned char>& out, size_t maxBytes)
{
    return inflateAll(stream, length, out, maxBytes, kGzipWindowBits);
}
