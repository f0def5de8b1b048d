#pragma once
// Runs one "upload-start" job: the appliance sends the request and then the file itself as the next message. The
// file is received and checked (upload_receiver.h) and answered with an "upload-finish" reply; a certificate is
// then moved into the trusted-certificates folder, an installer starts the agent's self-upgrade (upgrade_launcher.h).
// Phases, each its own event on the session's job reactor:
//
//   1 receive, check, install or start the upgrade, reply
//   2 close the link, end the job
#include "hostagents/zurozira/common/hmac.h"
#include "hostagents/zurozira/session/base_agent_controller.h"

#include <cstdint>
#include <string>

class UploadController : public BaseAgentController {
public:
    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseReceive = 1;
    static constexpr int kPhaseFinish = 2;

    // Request errors, answered with an "agentError".
    static constexpr int kErrorInvalidXml = 5001;
    static constexpr int kErrorMissingVersion = 5120;
    static constexpr int kErrorMissingFilename = 5121;
    static constexpr int kErrorMissingHmac = 5122;
    static constexpr int kErrorBadHmac = 5123;
    static constexpr int kErrorMissingSize = 5124;

    // The components value that selects the certificate road; any other value, or none, is an installer.
    static constexpr const char* kCertificateComponent = "certificate";

    explicit UploadController(SessionContext& session);

    // Reads the request (parseUploadRequest); a failure is answered with an "agentError" and returned, and the
    // job does not start.
    int init(const std::string& request) override;
    int phase() const { return phase_; }
    static int nextPhase(int phase) { return phase == kPhaseStart ? kPhaseReceive : kPhaseFinish; }

    const std::string& version() const { return version_; }
    const std::string& filename() const { return filename_; }
    const std::string& components() const { return components_; }
    uint64_t expectedSize() const { return expectedSize_; }
    const unsigned char* expectedDigest() const { return expectedDigest_; }
    bool isCertificate() const { return components_ == kCertificateComponent; }

protected:
    // 0, or the first request error in the order version, filename, hmac, size.
    int parseUploadRequest(const std::string& request);
    void executeCurrentPhase() override;
    void moveToNextPhase() override { phase_ = nextPhase(phase_); }
    // Receives and checks the file, acts on it and replies; the job then ends either way.
    virtual void receiveBinary();
    // Hands the verified installer to the upgrade; false when that could not even begin.
    virtual bool startUpgrade(const std::string& installerPath);
    // The "upload-finish" reply for the code; the send's result.
    int sendResponse(int code);

private:
    // The certificate moved from the upload folder into the trusted-certificates folder; 0 or 5127.
    int installCertificate(const std::string& receivedPath);

    int phase_ = kPhaseStart;
    int result_ = 0;
    std::string version_;
    std::string filename_;
    std::string components_;
    unsigned char expectedDigest_[kSha1Bytes] = {};
    uint64_t expectedSize_ = 0;
};

// Makes the job dispatcher run an upload controller for every "upload-start" request, after removing what uploads
// and upgrades that no longer run left in the upload folder (upgrade_launcher.h). Called once at start-up, before
// the listeners open.
void registerUploadJob();
