#pragma once
// The text form in which a change bitmap travels between cluster nodes: the whole bitmap, header and bits, as a zlib
// stream, then Base64 on one line.
#include "hostagents/zurozira/jobs/aux/change_bitmap.h"

#include <memory>
#include <string>

std::string compressToBase64(const ChangeBitmap& bitmap);

// The bitmap of such a text; null when the text is not Base64, not a whole zlib stream, inflates beyond 256 MiB (a
// hostile text must not exhaust memory) or to fewer bytes than a bitmap's header.
std::shared_ptr<ChangeBitmap> decompressFromBase64(const std::string& text);
