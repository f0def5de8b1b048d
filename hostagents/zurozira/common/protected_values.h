#pragma once
// Protected values: how the appliance sends secrets (passwords of databases, shares and accounts) and how the agent
// hands them to its own children. Wire form: Base64 (line mode, final line break dropped) of the AES-256-CBC cipher
// text with PKCS#7 padding, under the cipher key and fixed IV of crypto_keys.h. No plain value is ever logged.
#include <cstddef>
#include <cstdint>
#include <string>

// Peers size their buffers for this much cipher text, so a plain value is at most 1023 bytes.
inline constexpr size_t kMaxProtectedCipherBytes = 1024;
inline constexpr size_t kMaxProtectedPlainBytes = kMaxProtectedCipherBytes - 1;

// The protected value of plain; empty for empty input, a value longer than kMaxProtectedPlainBytes, or a failure.
std::string encryptString(const std::string& plain);

// The plain value up to its first NUL byte; empty for empty input, text that is not Base64, cipher text longer
// than kMaxProtectedCipherBytes, or any decryption failure (wrong key, length or padding).
std::string decryptString(const std::string& protectedValue);

// Encrypts length bytes into out. outLength is in/out: on entry the capacity of out, which must be at least
// length + 16; on success the cipher text's length. Returns 0 on success, 1 on failure.
int encryptBuffer(const unsigned char* in, uint32_t length, unsigned char* out, uint32_t& outLength);

// Decrypts length bytes of cipher text into out and puts a NUL behind the plain bytes. outLength is in/out: on
// entry the capacity of out, which must be at least length + 16; on success the plain length (NUL not counted).
// Returns 0 on success, 1 on failure (too small a buffer, wrong key, a length not a multiple of 16, bad padding).
int decryptBuffer(const unsigned char* in, uint32_t length, unsigned char* out, uint32_t& outLength);
