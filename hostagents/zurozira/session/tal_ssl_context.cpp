/*
 * Sets up the one TLS context that connections share, together with the agent's own certificate
 * and the store of trusted peers. The constructor loads the certificate and key, or generates and
 * saves a pair, and sets ready only when the context has taken both. The trusted side is separate
 * and is renewed during use: load_trust_path compares a signature of the trusted folder with the
 * last one, rebuilds the store through reloadTrust when they differ, and gives the store to the
 * connection. Trust state and integer values have a mutex each.
 */
#include "hostagents/zurozira/session/tal_ssl_context.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/constants/certificate_names.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/config_key_table.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/session/session_log.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <vector>

namespace {

constexpr int kLogError = SessionLogLevel::SEVERE;

// A static inside a function is built on first use, so the mutex also works when called from
// another file's static initialisation.
std::mutex& instanceMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::mutex& folderMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::string& configuredCertsFolder()
{
    static std::string folder;
    return folder;
}

// Adds a separator only where the folder lacks one: "certs" and "certs\" both give "certs\self"
// for the name "self". An empty folder gives "\self", so callers for whom that matters test for it
// first.
std::string joinPath(const std::string& folder, const std::string& name)
{
    if (!folder.empty() && (folder.back() == '\\' || folder.back() == '/'))
        return folder + name;
    return folder + "\\" + name;
}

void logSslLibraryErrors(const char* what)
{
    unsigned long code;
    // ERR_get_error removes the entry it returns, so the loop ends with this thread's error queue
    // empty.
    while ((code = ERR_get_error()) != 0) {
        char text[256];
        ERR_error_string_n(code, text, sizeof(text));
        sessionLog(SessionLogLevel::INFO, "SSL Socket: Error: %s %s\n", what, text);
    }
}

// The handshake never fails on the peer's certificate: the result is judged after the handshake, against the
// trusted folder when it holds certificates.
int acceptEveryCertificate(int, X509_STORE_CTX*) { return 1; }

// Key files are never encrypted; an encrypted one must fail to load rather than prompt on a console.
int noPassPhrase(char*, int, int, void*) { return -1; }

bool createDirectoryTree(const std::string& folder)
{
    if (!platform::files().makeDirectories(folder, 0755)) {
        sessionLog(kLogError, "Could not create directory tree at %s\n", folder);
        return false;
    }
    return true;
}

// The host's fully qualified DNS name, else its host name, else its computer name.
std::string hostDnsName()
{
    std::string name;
    if (platform::computerNameDnsFullyQualified(name) && !name.empty())
        return name;
    if (platform::socketHostName(name) && !name.empty())
        return name;
    if (platform::computerNameNetBios(name) && !name.empty())
        return name;
    return std::string();
}

// Runs a PEM writer against a memory buffer. Any failure gives an empty string, which
// saveCertificate takes as its sign not to write the file. The data pointer belongs to the BIO, so
// the text is copied into the string before the BIO is freed.
std::string pemOf(int (*write)(BIO*, void*), void* object)
{
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    if (!bio || write(bio.get(), object) != 1)
        return std::string();
    char* data = nullptr;
    long length = BIO_get_mem_data(bio.get(), &data);
    return length > 0 ? std::string(data, static_cast<size_t>(length)) : std::string();
}

// Has the exact signature pemOf calls; calling the library function through a cast pointer would
// be undefined behaviour.
int writeCertificatePem(BIO* bio, void* certificate)
{
    return PEM_write_bio_X509(bio, static_cast<X509*>(certificate));
}

// The null cipher writes the key unencrypted, which loading depends on, because noPassPhrase
// refuses to supply a pass phrase.
int writeKeyPem(BIO* bio, void* key)
{
    return PEM_write_bio_PrivateKey(bio, static_cast<EVP_PKEY*>(key), nullptr, nullptr, 0, nullptr, nullptr);
}

bool isMissing(uint32_t error)
{
    return error == platform::ERROR_FILE_NOT_FOUND || error == platform::ERROR_PATH_NOT_FOUND;
}

// What the trusted folder holds, so that a reload happens only when it changed: every entry's name, kind, size and
// modification time ("-" when the folder is missing or no folder). Empty when the folder is there but cannot be
// read (no descriptor left to list it, say): what it trusts is then not known.
std::string trustFolderSignature(const std::string& folder)
{
    platform::Files& files = platform::files();
    platform::FileStatus status;
    std::vector<platform::FolderEntry> found;
    if (folder.empty())
        return "-";
    if (!files.getStatus(folder, status))
        return isMissing(platform::getLastError()) ? "-" : "";
    if (!status.isDirectory)
        return "-";
    if (!files.listFolder(folder, found))
        return "";
    std::vector<std::string> entries;
    for (const platform::FolderEntry& entry : found) {
        if (!files.getStatus(joinPath(folder, entry.name), status)) {
            // The entry is still recorded, so the signature changes, and a reload follows, once
            // its status can be read.
            entries.push_back(entry.name + "|?");
            continue;
        }
        entries.push_back(entry.name + "|" +
                          (status.isDirectory ? "d"
                           : status.isRegular ? "f"
                                              : "o") +
                          std::to_string(status.mode) + "|" + std::to_string(status.size) + "|" +
                          std::to_string(status.lastWrite) + "|" + std::to_string(status.identity));
    }
    // The order of a folder listing is not fixed; without sorting, an unchanged folder could look
    // changed and be reloaded for nothing.
    std::sort(entries.begin(), entries.end());
    // The leading "+" keeps an existing but empty folder apart from both the missing one ("-") and
    // the unreadable one (empty). A file ca.pem with mode 420, size 1200, time 50 and identity 7
    // gives "+ca.pem|f420|1200|50|7" and a newline.
    std::string signature = "+";
    for (const std::string& entry : entries)
        signature += entry + "\n";
    return signature;
}

// Adds the certificates and revocation lists of a PEM file, read through the platform layer; false when the file
// holds neither (or is too large to hold them), and `unreadable` too when it cannot be read at all.
bool addPemFile(X509_STORE* store, const std::string& file, bool& unreadable)
{
    std::string text;
    unreadable = !platform::files().readFile(file, text);
    // The memory BIO takes its length as an int, so a larger text would be cut or turned negative
    // by the cast.
    if (unreadable || text.size() > static_cast<size_t>(INT32_MAX))
        return false;
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                  BIO_free);
    if (!bio)
        return false;
    STACK_OF(X509_INFO)* items = PEM_X509_INFO_read_bio(bio.get(), nullptr, nullptr, nullptr);
    if (items == nullptr)
        return false;
    int added = 0;
    for (int i = 0; i < sk_X509_INFO_num(items); ++i) {
        X509_INFO* item = sk_X509_INFO_value(items, i);
        // The store takes its own reference to what it accepts, which is why the whole list can be
        // freed below. Certificates and revocation lists count alike: a file with two certificates
        // and one list adds 3, and a file with a list alone still counts as loaded.
        if (item->x509 != nullptr && X509_STORE_add_cert(store, item->x509) == 1)
            ++added;
        if (item->crl != nullptr && X509_STORE_add_crl(store, item->crl) == 1)
            ++added;
    }
    sk_X509_INFO_pop_free(items, X509_INFO_free);
    return added > 0;
}

} // namespace

// Must run before the first instance() call to have an effect on the shared context, whose paths
// are worked out once in the constructor.
void TAL_SSL_Context::setCertsFolder(const std::string& folder)
{
    std::lock_guard<std::mutex> lock(folderMutex());
    configuredCertsFolder() = folder;
}

std::string TAL_SSL_Context::certsFolder()
{
    {
        // The inner block releases the lock before the installation paths are asked for, so
        // folderMutex covers nothing but the configured string.
        std::lock_guard<std::mutex> lock(folderMutex());
        if (!configuredCertsFolder().empty())
            return configuredCertsFolder();
    }
    return joinPath(InstallationPaths::instance()->installDir, CertificateNames::kCertsFolder);
}

TAL_SSL_Context* TAL_SSL_Context::instance()
{
    static TAL_SSL_Context* shared = nullptr;
    std::lock_guard<std::mutex> lock(instanceMutex());
    // Built once under the lock, so threads arriving together get the same object. A set-up that
    // failed is not repeated: later callers receive the same context and have to look at ready.
    if (shared == nullptr)
        shared = new TAL_SSL_Context(certsFolder());
    return shared;
}

TAL_SSL_Context::TAL_SSL_Context(const std::string& certsFolder)
{
    // The library initialises itself and guards its own shared state; it needs no locking callbacks.
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);

    std::string configured = ConnectorConfig::instance()->getValue(kConfigCertificateFile);
    // A configured folder serves both purposes, so the agent's own files then lie among those
    // reloadTrust goes through. Otherwise the two are separate subfolders of the certificates
    // folder.
    if (!configured.empty()) {
        certificateFolder_ = configured;
        trustedFolder_ = configured;
    } else {
        certificateFolder_ = joinPath(certsFolder, CertificateNames::kSelfFolder);
        trustedFolder_ = joinPath(certsFolder, CertificateNames::kTrustedFolder);
    }
    // The older pair is never used again; failures do not matter.
    platform::removeEntry(joinPath(certificateFolder_, CertificateNames::kCertificateFile));
    platform::removeEntry(joinPath(certificateFolder_, CertificateNames::kKeyFile));
    certificateFile_ = joinPath(certificateFolder_, CertificateNames::kSha256CertificateFile);
    keyFile_ = joinPath(certificateFolder_, CertificateNames::kSha256KeyFile);

    // One context accepts and connects; TLS 1.2 only.
    context_ = SSL_CTX_new(TLS_method());
    if (context_ == nullptr) {
        logSslLibraryErrors("create context");
        sessionLog(kLogError, "SSL Socket: NO certificates to use. SSL unavailable.\n");
        return;
    }
    SSL_CTX_set_min_proto_version(context_, TLS1_2_VERSION);
    SSL_CTX_set_max_proto_version(context_, TLS1_2_VERSION);
    // Ephemeral ECDH on P-256, a fresh key for every handshake.
    SSL_CTX_set1_groups_list(context_, "P-256");
    SSL_CTX_set_options(context_, SSL_OP_SINGLE_DH_USE | SSL_OP_SINGLE_ECDH_USE);
    // As a server the context asks the client for its certificate; the handshake accepts any, the set-up judges.
    SSL_CTX_set_verify(context_, SSL_VERIFY_PEER, acceptEveryCertificate);

    // Failure here does not stop the set-up: saveCertificate tries its folder again, and a trusted
    // folder that is missing is read as one that holds nothing.
    createDirectoryTree(trustedFolder_);
    createDirectoryTree(certificateFolder_);

    // A failed load leaves both pointers null, whichever of the two files was at fault, so
    // generation starts from nothing and replaces the pair as a whole.
    if (loadCertificate() != 0) {
        sessionLog(SessionLogLevel::WARN,
                   "SSL Socket: Could not find installed certificate. Generating temporary certificate...\n");
        if (generateCertificate() != 0) {
            sessionLog(SessionLogLevel::WARN, "SSL Socket: Could not generate temporary certificate.\n");
            sessionLog(kLogError, "SSL Socket: NO certificates to use. SSL unavailable.\n");
            return;
        }
        sessionLog(SessionLogLevel::DEBUG, "SSL Socket: Using temporary certificate.\n");
    }

    // An empty setting keeps the key table's list: falling back to every cipher the library has would admit
    // ciphers the appliance never asked for.
    cipherList_ = ConnectorConfig::instance()->getValue(kConfigSSLCipherList);
    if (cipherList_.empty()) {
        const ConfigKey* row = findConfigKey(kConfigSSLCipherList);
        cipherList_ = row != nullptr ? row->defaultValue : "";
    }
    SSL_CTX_set_cipher_list(context_, cipherList_.c_str());
    ERR_clear_error();

    // The context takes references of its own to the certificate and the key; this object keeps
    // its references and gives them up in the destructor.
    if (SSL_CTX_use_certificate(context_, certificate_) != 1) {
        sessionLog(SessionLogLevel::INFO, "SSL Socket: Could not use certificate. SSL context not setup.\n");
        logSslLibraryErrors("use certificate");
        return;
    }
    // Comes after the certificate on purpose: the library then checks that the key belongs to it,
    // so a mismatched pair fails here and ready stays false.
    if (SSL_CTX_use_PrivateKey(context_, privateKey_) != 1) {
        sessionLog(SessionLogLevel::INFO, "SSL Socket: Could not use key. SSL context not setup.\n");
        logSslLibraryErrors("use key");
        return;
    }
    sessionLog(SessionLogLevel::DEBUG, "SSL context setup and ready; cipher list: %s\n", cipherList_);
    ready = true;
}

TAL_SSL_Context::~TAL_SSL_Context()
{
    freeCertificateAndKey();
    if (trustStore_ != nullptr)
        X509_STORE_free(trustStore_);
    if (context_ != nullptr)
        SSL_CTX_free(context_);
}

// Clearing the pointers makes repeated calls harmless; loadCertificate calls this at its start and
// again on failure, and the destructor calls it once more.
void TAL_SSL_Context::freeCertificateAndKey()
{
    if (certificate_ != nullptr) {
        X509_free(certificate_);
        certificate_ = nullptr;
    }
    if (privateKey_ != nullptr) {
        EVP_PKEY_free(privateKey_);
        privateKey_ = nullptr;
    }
}

// Reads the certificate first and the key only if that worked, so the result code names the first
// step that failed. On return either both pointers are set or neither is.
int TAL_SSL_Context::loadCertificate()
{
    freeCertificateAndKey();
    int result = 0;
    std::string text;
    if (!platform::files().readFile(certificateFile_, text)) {
        result = kCertificateOpenFailed;
    } else {
        BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
        certificate_ = bio != nullptr ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (certificate_ == nullptr)
            result = kCertificateReadFailed;
    }
    if (result == 0) {
        if (!platform::files().readFile(keyFile_, text)) {
            result = kKeyOpenFailed;
        } else {
            BIO* bio = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
            privateKey_ = bio != nullptr ? PEM_read_bio_PrivateKey(bio, nullptr, noPassPhrase, nullptr) : nullptr;
            BIO_free(bio);
            // The file's text is the private key in plain form, so it is wiped before the string's
            // memory is reused or released.
            OPENSSL_cleanse(text.data(), text.size());
            if (privateKey_ == nullptr)
                result = kKeyReadFailed;
        }
    }
    // Entries left in this thread's queue by a failed parse could be mistaken for the error of a
    // later SSL call.
    ERR_clear_error();
    if (result != 0) {
        freeCertificateAndKey();
        sessionLog(SessionLogLevel::WARN, "SSL Socket: could not get certificate.\n");
    }
    return result;
}

int TAL_SSL_Context::generateCertificate()
{
    // The key has to exist first: generateX509 puts its public half into the certificate and signs
    // with its private half.
    if (generateKey() != 0) {
        sessionLog(SessionLogLevel::WARN, "Error generating new key.\n");
        return 1;
    }
    if (generateX509() != 0) {
        sessionLog(SessionLogLevel::WARN, "Error creating certificate.\n");
        return 1;
    }
    // A certificate that cannot be saved still serves this run; the next start makes a new one.
    saveCertificate();
    return 0;
}

int TAL_SSL_Context::generateKey()
{
    if (privateKey_ != nullptr) {
        EVP_PKEY_free(privateKey_);
        privateKey_ = nullptr;
    }
    // RSA with the library's default public exponent, 65537.
    privateKey_ = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(kGeneratedKeyBits));
    if (privateKey_ == nullptr) {
        sessionLog(SessionLogLevel::WARN, "Error generating RSA key for SSL.\n");
        ERR_clear_error();
        return 1;
    }
    return 0;
}

int TAL_SSL_Context::generateX509()
{
    if (privateKey_ == nullptr) {
        sessionLog(kLogError, "SSL Socket: FIXME: generateX509 called without key.\n");
        return kCertificateWithoutKey;
    }
    if (certificate_ != nullptr) {
        sessionLog(SessionLogLevel::DEBUG, "SSL Socket: freeing previous certificate.\n");
        X509_free(certificate_);
        certificate_ = nullptr;
    }
    X509* certificate = X509_new();
    if (certificate == nullptr)
        return kCertificateNotMade;
    // Version 1 (the default), no extensions.
    X509_set_version(certificate, X509_VERSION_1);
    ASN1_INTEGER_set(X509_get_serialNumber(certificate), 1);
    // Valid from now until kGeneratedValiditySeconds from now, by this host's clock, so a clock
    // that is ahead makes a certificate that peers see as not yet valid.
    X509_gmtime_adj(X509_getm_notBefore(certificate), 0);
    X509_gmtime_adj(X509_getm_notAfter(certificate), kGeneratedValiditySeconds);
    X509_set_pubkey(certificate, privateKey_);

    std::string commonName = hostDnsName();
    if (commonName.empty())
        commonName = kDefaultCommonName;
    // A common name holds at most 64 characters; a longer host name would make the certificate impossible.
    if (commonName.size() > 64)
        commonName.resize(64);
    // This is the certificate's own name object, not a copy, so each add changes the subject in
    // place. The same name is then set as issuer, which makes the certificate self-signed.
    X509_NAME* name = X509_get_subject_name(certificate);
    auto add = [name](const char* field, const std::string& value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1;
    };
    bool named = add("C", "US") && add("O", "Talvoro Inc.") && add("CN", commonName);
    // Signing comes last because the signature covers all the fields set above. X509_sign returns
    // the signature's length, so success is a positive number and not 1.
    if (!named || X509_set_issuer_name(certificate, name) != 1 ||
        X509_sign(certificate, privateKey_, EVP_sha256()) <= 0) {
        sessionLog(SessionLogLevel::WARN, "SSL Socket: uanble to sign certificate.\n");
        ERR_clear_error();
        X509_free(certificate);
        return kCertificateNotMade;
    }
    // Stored only once signed, so certificate_ does not point to a half-built certificate.
    certificate_ = certificate;
    return 0;
}

void TAL_SSL_Context::saveCertificate()
{
    platform::Files& files = platform::files();
    if (certificateFolder_.empty() || !files.makeDirectories(certificateFolder_, 0755)) {
        sessionLog(kLogError, "SSL Socket: Could not create self store at %s.\n", certificateFolder_);
        return;
    }
    // The certificate and the key are written independently, and a failure of either is only
    // logged, since the pair in memory is already usable.
    std::string certificatePem = pemOf(writeCertificatePem, certificate_);
    if (certificatePem.empty())
        sessionLog(SessionLogLevel::WARN, "SSL Context: error writing certificate to %s file.\n", certificateFile_);
    else if (!files.writeFileAtomically(certificateFile_, certificatePem, 0644))
        sessionLog(SessionLogLevel::WARN, "SSL Context: error opening certificate file %s for saving.\n",
                   certificateFile_);

    // The private key is readable by the agent's own account only.
    std::string keyPem = pemOf(writeKeyPem, privateKey_);
    if (keyPem.empty())
        sessionLog(SessionLogLevel::WARN, "SSL Context: error writing private key to %s file.\n", keyFile_);
    else if (!files.writeFileAtomically(keyFile_, keyPem, 0600))
        sessionLog(SessionLogLevel::WARN, "SSL Context: error opening private key file %s for saving.\n", keyFile_);
    OPENSSL_cleanse(keyPem.data(), keyPem.size());
    ERR_clear_error();
}

// Decides whether a peer must be verified and, if so, gives the connection the trusted store. A
// nonzero result means the trusted folder could not be evaluated, and verify is then false, so
// callers must check the result before they rely on verify. The lock is held throughout, file
// reading included, so no other thread can replace the store before the connection has taken it.
int TAL_SSL_Context::load_trust_path(bool& verify, SSL* ssl)
{
    verify = false;
    std::lock_guard<std::mutex> lock(trustMutex_);
    std::string signature = trustFolderSignature(trustedFolder_);
    if (signature.empty()) {
        // Taking an unreadable folder for an empty one would let every peer through unverified.
        SystemError failure;
        sessionLog(SessionLogLevel::WARN, "SSL Socket: the trusted certificates in %s cannot be read (%s).\n",
                   trustedFolder_, failure);
        return 1;
    }
    // While the signature stays the same, the store already built is used again and no certificate
    // file is read.
    if (!trustLoaded_ || signature != trustSignature_)
        reloadTrust(signature);
    verify = trustVerify_;
    // The connection takes a reference of its own, so it can go on using this store after a later
    // reload has replaced it.
    if (verify && ssl != nullptr)
        SSL_set1_verify_cert_store(ssl, trustStore_);
    // Logged once for each stretch without verification, and not after a failed load, where the
    // absence of certificates is not established.
    if (!verify && trustResult_ == 0 && !unverifiedNoticeLogged_) {
        sessionLog(SessionLogLevel::WARN,
                   "SSL Socket: no trusted certificates in %s: peers are not verified by certificate; the session "
                   "challenge is their only check.\n",
                   trustedFolder_);
        unverifiedNoticeLogged_ = true;
    }
    return trustResult_;
}

// Expects trustMutex_ to be held by the caller. The signature was taken before the files are read
// here, so a file changed in between gives a different signature next time and causes another
// reload.
void TAL_SSL_Context::reloadTrust(const std::string& signature)
{
    // Set in advance for the normal case; the unreadable handler below takes it back, which forces
    // a retry even if the signature is unchanged.
    trustLoaded_ = true;
    trustSignature_ = signature;
    trustResult_ = 0;
    // Leaving the verifying state makes the notice about unverified peers due again.
    if (trustVerify_)
        unverifiedNoticeLogged_ = false;
    trustVerify_ = false;
    if (trustStore_ != nullptr) {
        X509_STORE_free(trustStore_);
        trustStore_ = nullptr;
    }
    // A missing folder is a valid state with result 0 and no verification, unlike a folder that
    // cannot be read.
    if (signature == "-")
        return;

    platform::Files& files = platform::files();
    std::vector<platform::FolderEntry> entries;
    // A folder or file that cannot be read fails the set-up, and the next one reads the folder again.
    auto unreadable = [this](const std::string& what) {
        SystemError failure;
        sessionLog(SessionLogLevel::WARN, "SSL Socket: the trusted certificates in %s cannot be read (%s).\n", what,
                   failure);
        trustLoaded_ = false;
        trustResult_ = 1;
    };
    if (!files.listFolder(trustedFolder_, entries)) {
        unreadable(trustedFolder_);
        return;
    }
    std::vector<std::string> names;
    for (const platform::FolderEntry& entry : entries) {
        platform::FileStatus status;
        if (files.getStatus(joinPath(trustedFolder_, entry.name), status) && status.isRegular)
            names.push_back(entry.name);
    }
    std::sort(names.begin(), names.end());

    // Filled as a local and handed to trustStore_ only at the end, so each early return has to
    // free it and leaves no partial store behind.
    X509_STORE* store = X509_STORE_new();
    if (store == nullptr) {
        trustResult_ = 1;
        return;
    }
    int loaded = 0;
    for (const std::string& name : names) {
        std::string file = joinPath(trustedFolder_, name);
        sessionLog(SessionLogLevel::INFO, "Found trust store file: %s\n", file);
        bool fileUnreadable = false;
        // A readable file without certificates is only warned about, while an unreadable one ends
        // the whole load, since what it would have added is unknown. Two certificate files and a
        // text file give a loaded count of 2 and verification; the text file alone gives 0 and
        // none.
        if (addPemFile(store, file, fileUnreadable)) {
            ++loaded;
        } else if (fileUnreadable) {
            unreadable(file);
            X509_STORE_free(store);
            ERR_clear_error();
            return;
        } else {
            sessionLog(SessionLogLevel::WARN, "SSL Socket: Could not setup trust path %s.\n", file);
        }
        ERR_clear_error();
    }
    // Every certificate of the folder is in the store already, so no lookup by hashed names in it is needed.
    if (loaded == 0) {
        X509_STORE_free(store);
        return;
    }
    trustStore_ = store;
    trustVerify_ = true;
}

void TAL_SSL_Context::setIntValue(int key, int value)
{
    // Separate from trustMutex_, so reading a value does not wait for a trusted folder being
    // loaded.
    std::lock_guard<std::mutex> lock(valuesMutex_);
    intValues_[key] = value;
}

bool TAL_SSL_Context::intValue(int key, int& value) const
{
    std::lock_guard<std::mutex> lock(valuesMutex_);
    auto found = intValues_.find(key);
    // An absent key leaves the caller's value untouched, so a default placed there beforehand
    // survives.
    if (found == intValues_.end())
        return false;
    value = found->second;
    return true;
}
