/*
 * Computes keyed HMACs and a plain SHA-1 digest with OpenSSL, over memory or over files. The HMAC
 * functions share one path: startHmac makes a keyed context, the data is fed in, and finishHmac
 * checks the length and stores the digest. Files pass through feedFile in pieces, so memory use
 * does not grow with file size. Contexts and streams have owning pointers, so early returns
 * release them. The int functions return 0 for success, and those that read files return -1 when
 * the file cannot be opened.
 */
#include "hostagents/zurozira/common/hmac.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/zurozira/common/crypto_keys.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <vector>

namespace {

constexpr size_t kFilePiece = 65536;

// One deleter serves three OpenSSL types; the pointer's type selects the matching free function.
struct MacDeleter {
    void operator()(EVP_MAC* mac) const { EVP_MAC_free(mac); }
    void operator()(EVP_MAC_CTX* ctx) const { EVP_MAC_CTX_free(ctx); }
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

struct FileCloser {
    void operator()(FILE* f) const { std::fclose(f); }
};

// An HMAC context for the digest, keyed; nullptr on failure.
std::unique_ptr<EVP_MAC_CTX, MacDeleter> startHmac(const char* digest, const unsigned char* key, size_t keyLength)
{
    std::unique_ptr<EVP_MAC, MacDeleter> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac)
        return nullptr;
    // The context holds its own reference to the algorithm, so it stays valid after `mac` is
    // released on return.
    std::unique_ptr<EVP_MAC_CTX, MacDeleter> ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx)
        return nullptr;
    // The length 0 makes OpenSSL measure the digest name itself. The name is only read, which
    // makes the const_cast acceptable.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>(digest), 0),
        OSSL_PARAM_construct_end(),
    };
    // A zero-length key is legal for HMAC, but OpenSSL wants a non-null pointer for it.
    static const unsigned char kNoKey = 0;
    if (EVP_MAC_init(ctx.get(), keyLength ? key : &kNoKey, keyLength, params) != 1)
        return nullptr;
    return ctx;
}

// Finishes into out when the digest fits: 0, 1 on failure, 2 when it is longer than capacity.
int finishHmac(EVP_MAC_CTX* ctx, unsigned char* out, size_t capacity)
{
    // The digest goes first to a buffer large enough for any OpenSSL digest, so `out` stays
    // untouched unless the result fits.
    unsigned char digest[EVP_MAX_MD_SIZE];
    size_t length = 0;
    if (EVP_MAC_final(ctx, digest, &length, sizeof digest) != 1)
        return 1;
    if (length > capacity)
        return 2;
    std::memcpy(out, digest, length);
    return 0;
}

// Feeds a file in fixed pieces; false on a read error.
template <typename Feed>
bool feedFile(FILE* file, Feed feed)
{
    std::vector<unsigned char> piece(kFilePiece);
    for (;;) {
        // A short read means end of file or an error, and ferror tells which. A file of exactly
        // 65536 bytes takes a second read, which returns 0 and feeds nothing.
        size_t n = std::fread(piece.data(), 1, piece.size(), file);
        if (n > 0 && !feed(piece.data(), n))
            return false;
        if (n < piece.size())
            return std::ferror(file) == 0;
    }
}

} // namespace

bool hmacSha256(const unsigned char* key, size_t keyLength, const unsigned char* data, size_t length,
                unsigned char out[kSha256Bytes])
{
    auto ctx = startHmac("SHA256", key, keyLength);
    if (!ctx || EVP_MAC_update(ctx.get(), data, length) != 1)
        return false;
    // Both failure codes, 1 and 2, become false here.
    return finishHmac(ctx.get(), out, kSha256Bytes) == 0;
}

int hmacSha256Buffer(const unsigned char* challenge, unsigned char out[kSha256Bytes])
{
    if (challenge == nullptr || out == nullptr)
        return 1;
    SecretBytes key = hmacKey();
    auto ctx = startHmac("SHA256", key.data(), key.size());
    // No length is passed in, so `challenge` must point to at least kChallengeBytes readable
    // bytes.
    if (!ctx || EVP_MAC_update(ctx.get(), challenge, kChallengeBytes) != 1)
        return 1;
    return finishHmac(ctx.get(), out, kSha256Bytes);
}

int hmacSha1File(const std::string& path, unsigned char out[kSha1Bytes])
{
    // Opened before the key is fetched, so a file that cannot be opened gives -1 without touching
    // the key.
    std::unique_ptr<FILE, FileCloser> file(platform::openFileStream(path, "rb"));
    if (!file)
        return -1;
    SecretBytes key = hmacKey();
    auto ctx = startHmac("SHA1", key.data(), key.size());
    if (!ctx)
        return 1;
    if (!feedFile(file.get(), [&](const unsigned char* p, size_t n) { return EVP_MAC_update(ctx.get(), p, n) == 1; }))
        return 1;
    file.reset();
    return finishHmac(ctx.get(), out, kSha1Bytes);
}

int sha1File(const std::string& path, unsigned char out[kSha1Bytes])
{
    std::unique_ptr<FILE, FileCloser> file(platform::openFileStream(path, "rb"));
    if (!file)
        return -1;
    std::unique_ptr<EVP_MD_CTX, MacDeleter> ctx(EVP_MD_CTX_new());
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha1(), nullptr) != 1)
        return 1;
    if (!feedFile(file.get(), [&](const unsigned char* p, size_t n) { return EVP_DigestUpdate(ctx.get(), p, n) == 1; }))
        return 1;
    unsigned int length = 0;
    unsigned char digest[EVP_MAX_MD_SIZE];
    // A digest longer than `out` returns 1 here, where finishHmac would return 2.
    if (EVP_DigestFinal_ex(ctx.get(), digest, &length) != 1 || length > kSha1Bytes)
        return 1;
    std::memcpy(out, digest, length);
    return 0;
}
