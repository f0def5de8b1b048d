#include "hostagents/zurozira/common/protected_values.h"

#include "hostagents/zurozira/common/base64.h"
#include "hostagents/zurozira/common/crypto_keys.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <climits>
#include <cstring>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>

namespace {

struct CipherContextDeleter {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

// One pass of AES-256-CBC in either direction. The key and IV are built for this call only and wiped when it
// ends, on every path.
int runCipher(bool encrypt, const unsigned char* in, uint32_t length, unsigned char* out, uint32_t& outLength)
{
    // Update may write up to one block more than it reads; refuse a buffer that cannot take that.
    if (in == nullptr && length != 0)
        return 1;
    if (out == nullptr || length > UINT32_MAX - 16 || outLength < length + 16 || length > INT_MAX)
        return 1;
    SecretBytes key = protectedValueCipherKey();
    SecretBytes iv = protectedValueIv();
    std::unique_ptr<EVP_CIPHER_CTX, CipherContextDeleter> ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return 1;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
        return 1;
    int updated = 0;
    if (EVP_CipherUpdate(ctx.get(), out, &updated, in, static_cast<int>(length)) != 1)
        return 1;
    int finished = 0;
    if (EVP_CipherFinal_ex(ctx.get(), out + updated, &finished) != 1) {
        // Whatever was decrypted before the padding check failed is not left behind in the caller's buffer.
        OPENSSL_cleanse(out, static_cast<size_t>(updated));
        return 1;
    }
    outLength = static_cast<uint32_t>(updated + finished);
    return 0;
}

} // namespace

int encryptBuffer(const unsigned char* in, uint32_t length, unsigned char* out, uint32_t& outLength)
{
    return runCipher(true, in, length, out, outLength);
}

int decryptBuffer(const unsigned char* in, uint32_t length, unsigned char* out, uint32_t& outLength)
{
    uint32_t plainLength = outLength;
    if (runCipher(false, in, length, out, plainLength) != 0)
        return 1;
    out[plainLength] = '\0'; // plain text is never longer than the cipher text, so this lies inside the buffer
    outLength = plainLength;
    return 0;
}

std::string encryptString(const std::string& plain)
{
    if (plain.empty())
        return {};
    if (plain.size() > kMaxProtectedPlainBytes) {
        LOG_WARN("encryptString - a value of %u bytes is longer than the %u bytes a protected value can hold",
                 plain.size(), kMaxProtectedPlainBytes);
        return {};
    }
    unsigned char cipher[kMaxProtectedCipherBytes + 16];
    uint32_t cipherLength = sizeof cipher;
    std::string result;
    if (encryptBuffer(reinterpret_cast<const unsigned char*>(plain.data()), static_cast<uint32_t>(plain.size()), cipher,
                      cipherLength) == 0) {
        result = base64Encode(cipher, cipherLength);
        if (!result.empty() && result.back() == '\n')
            result.pop_back();
    }
    return result;
}

std::string decryptString(const std::string& protectedValue)
{
    if (protectedValue.empty())
        return {};
    std::string cipher;
    if (!base64Decode(protectedValue, cipher) || cipher.empty())
        return {};
    // The plain buffer below is sized for the longest protected value a peer sends; refuse anything longer
    // instead of decrypting past its end.
    if (cipher.size() > kMaxProtectedCipherBytes) {
        LOG_WARN("decryptString - protected value of %u bytes exceeds the limit of %u; ignored", cipher.size(),
                 kMaxProtectedCipherBytes);
        return {};
    }
    unsigned char plain[kMaxProtectedCipherBytes + 16];
    uint32_t plainLength = sizeof plain;
    std::string result;
    if (decryptBuffer(reinterpret_cast<const unsigned char*>(cipher.data()), static_cast<uint32_t>(cipher.size()),
                      plain, plainLength) == 0) {
        result.assign(reinterpret_cast<const char*>(plain), strnlen(reinterpret_cast<const char*>(plain), plainLength));
    }
    OPENSSL_cleanse(plain, sizeof plain);
    return result;
}
