#pragma once
// The keys of protected values and HMACs. Each is a setting whose default is the value built into the program, so
// an installation can change them in "<config folder>\keys.conf" without a rebuild; peers must use the same values.
//
// keys.conf holds "Name=hex" lines and "#" comments; names are compared without case:
//   CipherKey  64 hex digits   AES-256 key of protected values
//   CipherIV   32 hex digits   their fixed initialisation vector
//   HmacKey    128 hex digits  key of the session challenge's HMAC-SHA-256 and of package HMAC-SHA-1
// The file is used only when the agent's user owns it and nobody else has access (mode 0600); otherwise the
// built-in values stay in force and a warning is logged. No key or part of one is ever logged.
//
// Plain keys exist only in the SecretBytes that a call builds; everything held longer is stored masked.
#include <cstddef>
#include <string>
#include <vector>

// Bytes that are wiped when they go away. Move-only, so a key is never copied by accident.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size);
    ~SecretBytes();
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;

    unsigned char* data() { return bytes_.data(); }
    const unsigned char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }

private:
    void wipe();
    std::vector<unsigned char> bytes_;
};

inline constexpr const char* kKeyFileName = "keys.conf";
inline constexpr size_t kCipherKeySize = 32;
inline constexpr size_t kCipherIvSize = 16;
inline constexpr size_t kHmacKeySize = 64;

// Points the key settings at "<directory>\keys.conf" (the agent's Windows path of its configuration folder) and
// reads it now; an empty directory means the built-in values. Start-up calls this with the configuration folder. Returns false when the file exists but could not be
// used (wrong mode or owner, unreadable, or a bad line), in which case the file's values are not used at all.
bool setKeyFileDirectory(const std::string& directory);
// Reads the file of the last setKeyFileDirectory again (after an administrator changed it).
bool reloadKeyFile();

SecretBytes protectedValueCipherKey();
SecretBytes protectedValueIv();
SecretBytes hmacKey();
// The key with which the agent answers the session challenge (HMAC-SHA-256); the same setting as hmacKey().
SecretBytes challengeHmacKey();
