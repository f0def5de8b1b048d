/*
 * Seals a file into a chunked AES-256-GCM container that goes out through a callback, and opens
 * such a container from a callback into a file. A context from openEncryptedFileRawW serves one
 * direction, which the read and write functions check, and it must be closed afterwards. Both
 * directions fetch the host key with efsKey and pass each chunk through crypt, with a nonce and
 * authenticated data derived from the chunk's index. A container therefore opens only with the
 * same key and with its chunks in their order. An import sets the encrypted mark as its last step.
 */
#include "hostagents/platform/encrypted_file_raw.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/path_at.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/platform/write_all.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <sys/xattr.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

// What the opaque context pointer points to. It owns the file handle until closeEncryptedFileRaw.
struct RawContext {
    HANDLE file;
    bool import;
};

constexpr const char* kEncryptedMark = "user.zurozira.encrypted";
// Exactly eight bytes without a terminator, so sizeof gives the length to write and compare. With
// the nonce the container's head is 20 bytes.
constexpr char kMagic[8] = {'Z', 'U', 'R', 'E', 'F', 'S', '0', '1'};
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;
// Export cuts the file by this size and import refuses any longer chunk, so both sides depend on
// the same value.
constexpr uint32_t kChunkSize = 65536;
constexpr size_t kKeySize = 32;

// A missing file and one of the wrong size both give false. For the latter efsKey goes on to make
// a key, finds the path taken, fails to read it again and returns ERROR_INVALID_DATA; the existing
// file is not replaced.
bool readKey(const std::string& path, unsigned char key[kKeySize])
{
    std::string content;
    if (!readWholeFile(path, content) || content.size() != kKeySize)
        return false;
    std::memcpy(key, content.data(), kKeySize);
    return true;
}

// The host's key, made on first use. A new key is linked into place so that two processes never end up with two.
uint32_t efsKey(unsigned char key[kKeySize])
{
    std::string path = platformPath("efs/key");
    if (readKey(path, key))
        return 0;
    if (makeDirectories(platformPath("efs"), 0700) != 0)
        return win32FromErrno(errno);
    unsigned char fresh[kKeySize];
    if (RAND_bytes(fresh, sizeof fresh) != 1)
        return ERROR_GEN_FAILURE;
    // Named per thread: the two sides of one copy may both make the key at once.
    std::string temp = path + "." + std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".tmp";
    // The key is complete under its temporary name before it is linked, so no reader finds half a
    // key at the final path.
    int err = writeFileAtomically(temp, std::string(reinterpret_cast<char*>(fresh), sizeof fresh), 0600);
    if (err != 0)
        return win32FromErrno(err);
    // link fails with EEXIST when the path is taken, where rename would replace a key that may
    // already have sealed data.
    int linked = ::link(temp.c_str(), path.c_str());
    // Saved before unlink can change errno.
    err = errno;
    ::unlink(temp.c_str());
    if (linked != 0 && err != EEXIST)
        return win32FromErrno(err);
    // Read back from the path instead of using the fresh bytes: whoever lost the race must take
    // the winner's key.
    return readKey(path, key) ? 0 : ERROR_INVALID_DATA;
}

// Treats the last eight bytes as a little-endian number and adds the index, wrapping at 64 bits;
// the first four stay. A tail of ff 00 00 ... with index 1 becomes 00 01 00 ..., so chunks of one
// container do not share a nonce.
void chunkNonce(const unsigned char base[kNonceSize], uint64_t index, unsigned char out[kNonceSize])
{
    std::memcpy(out, base, kNonceSize);
    uint64_t tail = 0;
    for (int i = 0; i < 8; ++i)
        tail |= static_cast<uint64_t>(out[4 + i]) << (8 * i);
    tail += index;
    for (int i = 0; i < 8; ++i)
        out[4 + i] = static_cast<unsigned char>(tail >> (8 * i));
}

// Index 1 as the final chunk gives 01, seven zero bytes, then 01. Binding both values to the tag
// makes a moved chunk, or a container cut off after a middle chunk, fail to open.
void chunkAad(uint64_t index, bool final, unsigned char aad[9])
{
    for (int i = 0; i < 8; ++i)
        aad[i] = static_cast<unsigned char>(index >> (8 * i));
    aad[8] = final ? 1 : 0;
}

using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Seals or opens one chunk; false when the tag does not match.
bool crypt(bool seal, const unsigned char* key, const unsigned char* nonce, uint64_t index, bool final,
           const unsigned char* in, size_t length, unsigned char* out, unsigned char tag[kTagSize])
{
    // On false the output may already hold unverified bytes, so callers must use it only after
    // true. When sealing, tag is written; when opening, it is read.
    CipherPtr ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
    unsigned char aad[9];
    chunkAad(index, final, aad);
    int n = 0;
    // The null output buffer tells OpenSSL that these bytes are authenticated only and not
    // encrypted.
    if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nonce, seal ? 1 : 0) != 1 ||
        EVP_CipherUpdate(ctx.get(), nullptr, &n, aad, sizeof aad) != 1)
        return false;
    // An empty chunk has no data to pass, but still gets a tag over its index and flag.
    if (length > 0 && EVP_CipherUpdate(ctx.get(), out, &n, in, static_cast<int>(length)) != 1)
        return false;
    // The expected tag has to be set before the final call, which does the comparison.
    if (!seal && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag) != 1)
        return false;
    if (EVP_CipherFinal_ex(ctx.get(), out + length, &n) != 1)
        return false;
    return !seal || EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, tag) == 1;
}

// Fills the buffer across short reads. True with got below size means the end of the file, which
// the export relies on to find its last chunk.
bool readFull(int fd, unsigned char* buffer, size_t size, size_t& got)
{
    got = 0;
    while (got < size) {
        ssize_t n = ::read(fd, buffer + got, size - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            break;
        got += static_cast<size_t>(n);
    }
    return true;
}

// Reads exactly size bytes of the raw form through the callback; false with code 0 when it ended first.
bool importBytes(ImportCallback callback, void* callbackContext, unsigned char* out, size_t size, uint32_t& code)
{
    size_t got = 0;
    while (got < size) {
        // Carries the room left into the callback and the count delivered out of it, so it is set
        // anew each round.
        uint32_t length = static_cast<uint32_t>(size - got);
        code = callback(out + got, callbackContext, &length);
        if (code != 0)
            return false;
        // Zero means the data ended early and leaves code 0 for the caller to translate. A count
        // above the room offered cannot be valid and would push got past size.
        if (length == 0 || length > size - got) {
            code = length == 0 ? 0 : ERROR_INVALID_DATA;
            return false;
        }
        got += length;
    }
    return true;
}

} // namespace

uint32_t openEncryptedFileRawW(const std::wstring& path, uint32_t flags, RawEncryptionContext* context)
{
    if (context == nullptr)
        return ERROR_INVALID_PARAMETER;
    *context = nullptr;
    if (auto fault = injectedFault("OpenEncryptedFileRaw"))
        return *fault;
    if (flags != 0 && flags != CREATE_FOR_IMPORT)
        return ERROR_NOT_SUPPORTED;
    constexpr uint32_t kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
    // An import creates or empties the file and shares it with nobody; an export lets others read,
    // write and delete meanwhile.
    HANDLE file = flags == CREATE_FOR_IMPORT ? createFileW(path, GENERIC_WRITE, 0, CREATE_ALWAYS, 0)
                                             : createFileW(path, GENERIC_READ, kShareAll, OPEN_EXISTING, 0);
    if (file == INVALID_HANDLE_VALUE)
        return getLastError();
    *context = new RawContext{file, flags == CREATE_FOR_IMPORT};
    return ERROR_SUCCESS_;
}

bool encryptFileW(const std::wstring& path)
{
    std::string host = fileCallPath(path);
    if (host.empty())
        return false;
    const PathAt at(host);
    // Only the attribute is set and the file's content is not changed. lsetxattr acts on a
    // symbolic link itself, not on its target.
    if (!at.reached() || ::lsetxattr(at.path(), kEncryptedMark, "1", 1, 0) != 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

uint32_t readEncryptedFileRaw(ExportCallback callback, void* callbackContext, RawEncryptionContext context)
{
    auto* ctx = static_cast<RawContext*>(context);
    if (!ctx || ctx->import)
        return ERROR_INVALID_PARAMETER;
    if (auto fault = injectedFault("ReadEncryptedFileRaw"))
        return *fault;
    unsigned char key[kKeySize];
    if (uint32_t code = efsKey(key))
        return code;
    unsigned char nonce[kNonceSize];
    // Drawn anew for each export, since GCM must not repeat a nonce under one key. Two exports of
    // the same file therefore differ.
    if (RAND_bytes(nonce, sizeof nonce) != 1)
        return ERROR_GEN_FAILURE;
    std::vector<unsigned char> out(sizeof kMagic + kNonceSize);
    std::memcpy(out.data(), kMagic, sizeof kMagic);
    std::memcpy(out.data() + sizeof kMagic, nonce, kNonceSize);
    if (uint32_t code = callback(out.data(), callbackContext, static_cast<uint32_t>(out.size())))
        return code;
    // Rewinds, so that a context can be exported more than once from the start.
    if (::lseek(fdFromHandle(ctx->file), 0, SEEK_SET) < 0)
        return win32FromErrno(errno);
    std::vector<unsigned char> plain(kChunkSize);
    std::vector<unsigned char> next(kChunkSize);
    size_t got = 0;
    if (!readFull(fdFromHandle(ctx->file), plain.data(), kChunkSize, got))
        return win32FromErrno(errno);
    for (uint64_t index = 0;; ++index) {
        // One chunk of look-ahead tells whether this chunk is the last.
        size_t nextGot = 0;
        // A short chunk already met the end of the file, so only a full one needs the look-ahead.
        if (got == kChunkSize && !readFull(fdFromHandle(ctx->file), next.data(), kChunkSize, nextGot))
            return win32FromErrno(errno);
        // A file of exactly 65,536 bytes is one final chunk, and an empty file is one final chunk
        // of length 0. 70,000 bytes make chunks of 65,536 and 4,464, and a container of 20 +
        // 65,556 + 4,484 = 70,060 bytes.
        bool final = nextGot == 0;
        unsigned char chunkNonceBytes[kNonceSize];
        chunkNonce(nonce, index, chunkNonceBytes);
        // Each callback gets a whole chunk: length, ciphertext, tag.
        out.assign(4 + got + kTagSize, 0);
        for (int i = 0; i < 4; ++i)
            out[i] = static_cast<unsigned char>(got >> (8 * i));
        if (!crypt(true, key, chunkNonceBytes, index, final, plain.data(), got, out.data() + 4, out.data() + 4 + got))
            return ERROR_GEN_FAILURE;
        if (uint32_t code = callback(out.data(), callbackContext, static_cast<uint32_t>(out.size())))
            return code;
        if (final)
            return 0;
        // The look-ahead becomes the current chunk without a copy, and the old buffer takes the
        // next read.
        plain.swap(next);
        got = nextGot;
    }
}

uint32_t writeEncryptedFileRaw(ImportCallback callback, void* callbackContext, RawEncryptionContext context)
{
    auto* ctx = static_cast<RawContext*>(context);
    if (!ctx || !ctx->import)
        return ERROR_INVALID_PARAMETER;
    if (auto fault = injectedFault("WriteEncryptedFileRaw"))
        return *fault;
    unsigned char key[kKeySize];
    if (uint32_t code = efsKey(key))
        return code;
    uint32_t code = 0;
    unsigned char head[sizeof kMagic + kNonceSize];
    // Code 0 here means the data ended inside the head, which is reported as ERROR_INVALID_DATA.
    if (!importBytes(callback, callbackContext, head, sizeof head, code))
        return code ? code : ERROR_INVALID_DATA;
    if (std::memcmp(head, kMagic, sizeof kMagic) != 0)
        return ERROR_INVALID_DATA;
    const unsigned char* nonce = head + sizeof kMagic;
    std::vector<unsigned char> sealed(kChunkSize + kTagSize);
    std::vector<unsigned char> plain(kChunkSize + kTagSize);
    for (uint64_t index = 0;; ++index) {
        unsigned char lengthBytes[4];
        if (!importBytes(callback, callbackContext, lengthBytes, sizeof lengthBytes, code))
            return code ? code : ERROR_INVALID_DATA; // ended without its final chunk
        uint32_t length = lengthBytes[0] | (lengthBytes[1] << 8) | (lengthBytes[2] << 16) |
                          (static_cast<uint32_t>(lengthBytes[3]) << 24);
        // Must come before the read below, because the length is still unauthenticated and sealed
        // has room for kChunkSize plus the tag only.
        if (length > kChunkSize)
            return ERROR_INVALID_DATA;
        if (!importBytes(callback, callbackContext, sealed.data(), length + kTagSize, code))
            return code ? code : ERROR_INVALID_DATA;
        unsigned char chunkNonceBytes[kNonceSize];
        chunkNonce(nonce, index, chunkNonceBytes);
        // The chunk's flag is not sent: a chunk opens either as the last one or as another one.
        bool final = crypt(false, key, chunkNonceBytes, index, true, sealed.data(), length, plain.data(),
                           sealed.data() + length);
        // The second try overwrites whatever the first left in plain. Chunks before the last are
        // thus decrypted twice.
        if (!final && !crypt(false, key, chunkNonceBytes, index, false, sealed.data(), length, plain.data(),
                             sealed.data() + length))
            return ERROR_INVALID_DATA;
        // Reached only once the tag has matched. If a later chunk fails, the earlier ones are
        // already in the file, but it does not get the mark from this import.
        if (!writeAll(fdFromHandle(ctx->file), plain.data(), length))
            return win32FromErrno(errno);
        if (final)
            break;
    }
    // One more byte is asked for, and the callback must answer with a count of 0.
    unsigned char extra;
    uint32_t extraLength = 1;
    code = callback(&extra, callbackContext, &extraLength);
    if (code != 0)
        return code;
    if (extraLength != 0) // bytes after the final chunk
        return ERROR_INVALID_DATA;
    // Last, so that an import that broke off does not mark its file.
    if (::fsetxattr(fdFromHandle(ctx->file), kEncryptedMark, "1", 1, 0) != 0)
        return win32FromErrno(errno);
    return 0;
}

// Closes the file and frees the context, so the pointer must not be used or closed again.
void closeEncryptedFileRaw(RawEncryptionContext context)
{
    if (context == nullptr)
        return;
    auto* raw = static_cast<RawContext*>(context);
    closeHandle(raw->file);
    delete raw;
}

} // namespace platform
