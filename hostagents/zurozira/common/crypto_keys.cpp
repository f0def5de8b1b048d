/*
 * Supplies the cipher key, initialisation vector and HMAC key as short-lived SecretBytes, taken
 * from the key file or else from the built-in tables. setKeyFileDirectory and reloadKeyFile both
 * go through loadLocked, which parses the file into masked vectors and takes over the whole set or
 * nothing. The key getters go through buildKey, which picks the file's or the built-in bytes and
 * unmasks them. One mutex guards the directory and the masked values, so a reload cannot change a
 * key while it is being built.
 */
#include "hostagents/zurozira/common/crypto_keys.h"

#include "hostagents/platform/private_file.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/hex_text.h"
#include "rux/common/utils/string_utils.h"

#include <array>
#include <cctype>
#include <mutex>
#include <openssl/crypto.h>
#include <optional>
#include <strings.h>

namespace {

// Built-in values, each byte combined with kMask so that the plain keys are not in the program's data.
constexpr unsigned char kMask = 0xa7;
constexpr unsigned char kMaskedCipherKey[kCipherKeySize] = {
    0xfa, 0x28, 0x31, 0x15, 0xa5, 0xec, 0xe9, 0x70, 0xd9, 0xf3, 0xdb, 0x3b, 0x51, 0x29, 0xf4, 0x1d,
    0x4c, 0x6f, 0xcc, 0x74, 0xe0, 0xb6, 0x0c, 0x39, 0x18, 0xa6, 0xbb, 0xc6, 0xe5, 0x63, 0x00, 0x87};
constexpr unsigned char kMaskedCipherIv[kCipherIvSize] = {0x0c, 0x6e, 0xe3, 0xbc, 0xef, 0x7e, 0x2f, 0x89,
                                                          0x6f, 0x44, 0xbb, 0x77, 0xd7, 0x06, 0xba, 0x4f};
constexpr unsigned char kMaskedHmacKey[kHmacKeySize] = {
    0x2c, 0x37, 0xef, 0x03, 0x35, 0xad, 0xa6, 0xb4, 0xa9, 0x76, 0x4d, 0xd7, 0xac, 0x89, 0xf7, 0x95,
    0x43, 0x69, 0xc1, 0x64, 0x61, 0x1b, 0xd7, 0x3c, 0xa4, 0xe8, 0xe3, 0x26, 0x28, 0x95, 0x16, 0x4b,
    0x2c, 0x7a, 0xe7, 0x98, 0x12, 0xf2, 0x84, 0xc6, 0x1d, 0xbc, 0xb1, 0xfd, 0xa4, 0x79, 0xec, 0x26,
    0x80, 0x09, 0x7c, 0xb0, 0x60, 0x04, 0x45, 0x26, 0x0c, 0x2a, 0x70, 0x30, 0x74, 0x60, 0xe0, 0x51};

// The values index both kSettings and the masked array, so their order must match the rows of
// kSettings; kKeyCount stays last because it serves as the number of settings.
enum KeyId { kCipherKeyId, kCipherIvId, kHmacKeyId, kKeyCount };

struct KeySetting {
    const char* name;
    const unsigned char* builtIn;
    size_t size;
};

constexpr KeySetting kSettings[kKeyCount] = {
    {"CipherKey", kMaskedCipherKey, kCipherKeySize},
    {"CipherIV", kMaskedCipherIv, kCipherIvSize},
    {"HmacKey", kMaskedHmacKey, kHmacKeySize},
};

// Values read from the key file, masked like the built-in ones; an empty vector means "built-in".
struct KeyFileState {
    std::mutex mutex;
    std::string directory;
    std::array<std::vector<unsigned char>, kKeyCount> masked;
};

KeyFileState& state()
{
    static KeyFileState s;
    return s;
}

void wipeVector(std::vector<unsigned char>& v)
{
    // clear() alone would only set the length to zero and leave the bytes in memory;
    // OPENSSL_cleanse overwrites them in a way the compiler does not drop.
    if (!v.empty())
        OPENSSL_cleanse(v.data(), v.size());
    v.clear();
}

// Parses the file into masked values. Reports problems by line number and setting name only.
bool parseKeyFile(const std::string& path, const std::string& content,
                  std::array<std::vector<unsigned char>, kKeyCount>& out)
{
    size_t lineNumber = 0;
    size_t pos = 0;
    bool ok = true;
    while (pos < content.size()) {
        size_t end = content.find('\n', pos);
        // The last line may lack a newline: end becomes the content's size, pos then passes it and
        // the loop stops.
        if (end == std::string::npos)
            end = content.size();
        ++lineNumber;
        // The line is a secret; only its trimmed pieces are examined and they are wiped below.
        std::string line = trimSpace(content.substr(pos, end - pos));
        pos = end + 1;
        if (line.empty() || line[0] == '#') {
            OPENSSL_cleanse(line.data(), line.size());
            continue;
        }
        size_t eq = line.find('=');
        // Without "=" the whole line is the name and the value is empty, so it fails as an unknown
        // setting or by the length check.
        std::string name = trimSpace(line.substr(0, eq == std::string::npos ? line.size() : eq));
        std::string value = eq == std::string::npos ? std::string() : trimSpace(line.substr(eq + 1));
        OPENSSL_cleanse(line.data(), line.size());
        int id = -1;
        for (int i = 0; i < kKeyCount; ++i) {
            if (strcasecmp(name.c_str(), kSettings[i].name) == 0)
                id = i;
        }
        if (id < 0) {
            // Parsing goes on after a bad line, so that one load logs the later ones too.
            LOG_WARN("CryptoKeys::load - %s line %u: unknown setting", path, lineNumber);
            ok = false;
        } else {
            std::vector<unsigned char> bytes(kSettings[id].size);
            if (value.size() != bytes.size() * 2 || !hexToBytes(value, bytes.data(), bytes.size())) {
                LOG_WARN("CryptoKeys::load - %s line %u: %s must be %u hexadecimal digits", path, lineNumber,
                         kSettings[id].name, bytes.size() * 2);
                ok = false;
            } else {
                for (auto& b : bytes)
                    b ^= kMask;
                // A repeated setting overrides the earlier line; the old bytes are wiped first
                // because the move assignment would release them as they are.
                wipeVector(out[id]);
                out[id] = std::move(bytes);
            }
            // Needed for the failed case, where the conversion may have written part of the key.
            wipeVector(bytes);
        }
        OPENSSL_cleanse(value.data(), value.size());
    }
    return ok;
}

// The caller holds s.mutex. The old file values are wiped before the file is read, so a failure
// below leaves the built-in keys in force, not those of the previous load. An empty directory or a
// missing file counts as success.
bool loadLocked(KeyFileState& s)
{
    for (auto& v : s.masked)
        wipeVector(v);
    if (s.directory.empty())
        return true;
    std::string path = s.directory;
    if (path.back() != '\\' && path.back() != '/')
        path += '\\';
    path += kKeyFileName;

    std::string content;
    switch (platform::readPrivateWindowsFile(path, content)) {
    case platform::PrivateFileStatus::Missing:
        LOG_DEBUG("CryptoKeys::load - no %s, the built-in keys are in force", path);
        return true;
    case platform::PrivateFileStatus::NotPrivate:
        LOG_WARN("CryptoKeys::load - %s is not private to the agent's user (it must be owned by it, mode 0600); "
                 "ignored, the built-in keys are in force",
                 path);
        return false;
    case platform::PrivateFileStatus::Unreadable:
        LOG_WARN("CryptoKeys::load - cannot read %s; the built-in keys are in force", path);
        return false;
    case platform::PrivateFileStatus::Read: break;
    }
    std::array<std::vector<unsigned char>, kKeyCount> parsed;
    bool ok = parseKeyFile(path, content, parsed);
    OPENSSL_cleanse(content.data(), content.size());
    if (!ok) {
        // A half-applied key file would leave the agent disagreeing with its peers in ways hard to trace.
        for (auto& v : parsed)
            wipeVector(v);
        LOG_WARN("CryptoKeys::load - %s ignored, the built-in keys are in force", path);
        return false;
    }
    s.masked = std::move(parsed);
    LOG_INFO("CryptoKeys::load - keys read from %s", path);
    return true;
}

SecretBytes buildKey(KeyId id)
{
    const KeySetting& setting = kSettings[id];
    SecretBytes key(setting.size);
    KeyFileState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    // The choice is made per setting: a file with only HmacKey leaves CipherKey and CipherIV
    // built-in.
    const unsigned char* masked = s.masked[id].empty() ? setting.builtIn : s.masked[id].data();
    // XOR with the same mask undoes the masking: a plain 0x01 is held as 0xa6, and 0xa6 ^ 0xa7
    // gives 0x01 again.
    for (size_t i = 0; i < setting.size; ++i)
        key.data()[i] = masked[i] ^ kMask;
    return key;
}

} // namespace

SecretBytes::SecretBytes(size_t size) : bytes_(size) {}

SecretBytes::~SecretBytes() { wipe(); }

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        // Wiped before the move, since the vector's assignment would free the old buffer with its
        // bytes intact; the self check keeps a key from wiping itself.
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

void SecretBytes::wipe()
{
    if (!bytes_.empty())
        OPENSSL_cleanse(bytes_.data(), bytes_.size());
}

bool setKeyFileDirectory(const std::string& directory)
{
    KeyFileState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.directory = directory;
    return loadLocked(s);
}

bool reloadKeyFile()
{
    KeyFileState& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    return loadLocked(s);
}

SecretBytes protectedValueCipherKey() { return buildKey(kCipherKeyId); }

SecretBytes protectedValueIv() { return buildKey(kCipherIvId); }

SecretBytes hmacKey() { return buildKey(kHmacKeyId); }

SecretBytes challengeHmacKey() { return buildKey(kHmacKeyId); }
