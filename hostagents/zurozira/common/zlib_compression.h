#pragma once
// zlib streams of whole buffers (the cluster remote calls compress, then Base64-encode, their payloads), and gzip
// files read whole.
#include <cstddef>
#include <vector>

// Inflating stops with Z_BUF_ERROR past this many bytes: a small hostile stream must not exhaust memory.
inline constexpr size_t kDefaultMaxInflatedBytes = 256u * 1024 * 1024;

// Replaces out with the zlib stream of the bytes (default level). Returns 0 (Z_OK) or zlib's failure status.
int zlibCompress(const unsigned char* bytes, size_t count, std::vector<unsigned char>& out);

// Replaces out with the inflated bytes of a complete zlib stream. Returns 0, or zlib's failure status (Z_DATA_ERROR
// for a corrupt stream, Z_BUF_ERROR for a truncated one or one that inflates beyond maxBytes); out is empty then.
int zlibUncompress(const unsigned char* stream, size_t length, std::vector<unsigned char>& out,
                   size_t maxBytes = kDefaultMaxInflatedBytes);

// The same for a gzip stream (header and trailer around the deflate data, as gzip writes them).
int gzipUncompress(const unsigned char* stream, size_t length, std::vector<unsigned char>& out,
                   size_t maxBytes = kDefaultMaxInflatedBytes);
