#pragma once
// The process-wide SSL library context of every SSL link of the agent, accepted or connected: the agent's own
// certificate and key (made and saved when none is installed), the trust store, TLS 1.2 and the cipher list.
#include <openssl/types.h>

#include <map>
#include <mutex>
#include <string>

class TAL_SSL_Context {
public:
    // Results of the certificate routines.
    static constexpr int kCertificateOpenFailed = 61442;
    static constexpr int kCertificateReadFailed = 61443;
    static constexpr int kKeyOpenFailed = 61445;
    static constexpr int kKeyReadFailed = 61446;
    static constexpr int kCertificateWithoutKey = 61447;
    static constexpr int kCertificateNotMade = 61448;

    // Validity of a generated certificate: 3,650 days.
    static constexpr long kGeneratedValiditySeconds = 315360000L;
    static constexpr int kGeneratedKeyBits = 2048;
    // Common name of a generated certificate when the host has no name at all.
    static constexpr const char* kDefaultCommonName = "zurozira-agent";

    // The shared context, built on first use (under a mutex) from certsFolder().
    static TAL_SSL_Context* instance();

    // The folder holding the "self" and "trusted" folders, as a Windows path. Until set, the installation folder's
    // "certs" folder. Read whenever a context is built; set it before the first instance().
    static void setCertsFolder(const std::string& folder);
    static std::string certsFolder();

    // Builds the whole context over the given certificates folder (the shared one uses certsFolder()).
    explicit TAL_SSL_Context(const std::string& certsFolder);
    virtual ~TAL_SSL_Context();
    TAL_SSL_Context(const TAL_SSL_Context&) = delete;
    TAL_SSL_Context& operator=(const TAL_SSL_Context&) = delete;

    // The library context every SSL session is made from; present even when the context is not ready.
    SSL_CTX* context() const { return context_; }

    // Called at every SSL session set-up. Reloads the trusted folder only when its contents changed since the last
    // call, so concurrent sessions share one finished trust store and never fill the context's store as they go.
    // verify becomes true only when trusted certificates are loaded; the session's SSL object (when given) then
    // verifies its peer against them. Returns 0, or 1 when the folder could not be loaded as a hashed folder.
    int load_trust_path(bool& verify, SSL* ssl = nullptr);

    // An integer value under an integer key, replacing any earlier value.
    virtual void setIntValue(int key, int value);
    bool intValue(int key, int& value) const;

    const std::string& certificateFile() const { return certificateFile_; }
    const std::string& keyFile() const { return keyFile_; }
    const std::string& trustedFolder() const { return trustedFolder_; }
    const std::string& certificateFolder() const { return certificateFolder_; }
    const std::string& cipherList() const { return cipherList_; }

    // True once the certificate and key are in use by the library context.
    bool ready = false;

private:
    int loadCertificate();
    int generateCertificate();
    int generateKey();
    int generateX509();
    void saveCertificate();
    void freeCertificateAndKey();
    // Loads the trusted folder into a new store; the caller holds trustMutex_.
    void reloadTrust(const std::string& signature);

    SSL_CTX* context_ = nullptr;
    EVP_PKEY* privateKey_ = nullptr;
    X509* certificate_ = nullptr;
    std::string certificateFile_;
    std::string keyFile_;
    std::string trustedFolder_;
    std::string certificateFolder_;
    std::string cipherList_;

    std::mutex trustMutex_;
    bool trustLoaded_ = false;
    std::string trustSignature_;
    X509_STORE* trustStore_ = nullptr;
    bool trustVerify_ = false;
    int trustResult_ = 0;
    bool unverifiedNoticeLogged_ = false;

    mutable std::mutex valuesMutex_;
    std::map<int, int> intValues_;
};
