/*
 * Turns a change bitmap into a single line of text and back, the second function undoing the first
 * one's steps in reverse order.
 */
#include "hostagents/zurozira/jobs/aux/change_bitmap_text.h"

#include "hostagents/zurozira/common/base64.h"
#include "hostagents/zurozira/common/zlib_compression.h"

#include <vector>

std::string compressToBase64(const ChangeBitmap& bitmap)
{
    std::vector<unsigned char> stream;
    std::string text;
    // A failed compression leaves the text empty, which is the caller's only sign of it.
    if (zlibCompress(bitmap.data(), bitmap.size(), stream) == 0)
        base64EncodeNoNewlines(stream.data(), stream.size(), text);
    return text;
}

std::shared_ptr<ChangeBitmap> decompressFromBase64(const std::string& text)
{
    std::string stream;
    if (!base64Decode(text, stream))
        return nullptr;
    std::vector<unsigned char> bytes;
    // Exactly kHeaderSize bytes still pass: that is a header without bits.
    if (zlibUncompress(reinterpret_cast<const unsigned char*>(stream.data()), stream.size(), bytes,
                       kDefaultMaxInflatedBytes) != 0 ||
        bytes.size() < ChangeBitmap::kHeaderSize)
        return nullptr;
    return std::make_shared<ChangeBitmap>(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}
