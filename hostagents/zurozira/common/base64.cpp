#include "hostagents/zurozira/common/base64.h"

#include <algorithm>
#include <climits>
#include <openssl/evp.h>

std::string base64Encode(const unsigned char* bytes, size_t count)
{
    std::string text;
    if (count == 0)
        return text;
    // 64 characters per 48 input bytes plus a line break each, then the partial line and its break.
    text.resize((count + 47) / 48 * 65 + 1);
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    if (ctx == nullptr)
        return {};
    EVP_EncodeInit(ctx);
    size_t written = 0;
    bool ok = true;
    for (size_t done = 0; ok && done < count;) {
        int piece = static_cast<int>(std::min<size_t>(count - done, 48 * 1024 * 1024));
        int n = 0;
        ok = EVP_EncodeUpdate(ctx, reinterpret_cast<unsigned char*>(text.data()) + written, &n, bytes + done, piece) ==
             1;
        written += static_cast<size_t>(n);
        done += static_cast<size_t>(piece);
    }
    int n = 0;
    if (ok) {
        EVP_EncodeFinal(ctx, reinterpret_cast<unsigned char*>(text.data()) + written, &n);
        written += static_cast<size_t>(n);
    }
    EVP_ENCODE_CTX_free(ctx);
    if (!ok)
        return {};
    text.resize(written);
    return text;
}

bool base64Decode(std::string_view text, std::string& decoded)
{
    decoded.clear();
    // Like OpenSSL's line-mode decoder, line breaks, blanks and tabs are skipped wherever they stand. Blanks
    // matter: an XML parser turns a raw line break inside an attribute value into a blank, so a long protected
    // value sent with its line breaks arrives with blanks in their place.
    std::string clean;
    clean.reserve(text.size());
    for (char c : text) {
        if (c != '\n' && c != '\r' && c != ' ' && c != '\t')
            clean.push_back(c);
    }
    if (clean.empty())
        return true;
    if (clean.size() % 4 != 0 || clean.size() > INT_MAX)
        return false;
    std::string out(clean.size() / 4 * 3, '\0');
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(clean.data()), static_cast<int>(clean.size()));
    if (n < 0)
        return false;
    // EVP_DecodeBlock counts the padding as zero bytes; the padding itself says how many to drop.
    size_t padding = 0;
    if (clean.back() == '=')
        padding = clean[clean.size() - 2] == '=' ? 2 : 1;
    // "=" is only valid as padding at the very end.
    if (clean.find('=') < clean.size() - padding)
        return false;
    out.resize(static_cast<size_t>(n) - padding);
    decoded.swap(out);
    return true;
}

void base64EncodeNoNewlines(const unsigned char* bytes, size_t count, std::string& out)
{
    out.clear();
    if (count == 0)
        return;
    std::string text((count + 2) / 3 * 4 + 1, '\0');
    size_t written = 0;
    // EVP_EncodeBlock takes an int count; whole groups of three keep the pieces joinable.
    constexpr size_t kPiece = 3 * 16 * 1024 * 1024;
    for (size_t done = 0; done < count;) {
        size_t piece = std::min(count - done, kPiece);
        written += static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()) + written,
                                                       bytes + done, static_cast<int>(piece)));
        done += piece;
    }
    text.resize(written);
    out.swap(text);
}
