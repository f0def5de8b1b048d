#pragma once
// HMACs and digests under the agent's HMAC key (crypto_keys.h): the session challenge answer (HMAC-SHA-256 of
// 32 bytes) and the check of uploaded packages (HMAC-SHA-1 of a file). Files are read in 64 KiB pieces.
#include <cstddef>
#include <string>

inline constexpr size_t kChallengeBytes = 32;
inline constexpr size_t kSha256Bytes = 32;
inline constexpr size_t kSha1Bytes = 20;

// HMAC-SHA-256 of data under any key into out (32 bytes). True on success.
bool hmacSha256(const unsigned char* key, size_t keyLength, const unsigned char* data, size_t length,
                unsigned char out[kSha256Bytes]);

// HMAC-SHA-256 of exactly 32 bytes under the HMAC key. 0 on success, 1 when the computation fails, 2 when the
// digest would not fit in 32 bytes.
int hmacSha256Buffer(const unsigned char* challenge, unsigned char out[kSha256Bytes]);

// HMAC-SHA-1 of a whole file (a Windows path) under the HMAC key. 0 on success, -1 when the file cannot be opened
// for reading, 1 when reading or the computation fails, 2 when the digest would not fit in 20 bytes.
int hmacSha1File(const std::string& path, unsigned char out[kSha1Bytes]);

// SHA-1 of a whole file (a Windows path). 0 on success, -1 when the file cannot be opened, 1 when reading or
// hashing fails.
int sha1File(const std::string& path, unsigned char out[kSha1Bytes]);
