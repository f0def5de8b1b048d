#pragma once
// Runs one "packagemgmt" job: stores an application package that the appliance pushes as the message after the
// request ("upload"), or checks a stored one again ("validate"). A package lives at
// <packages>\<apptype>\<version>\<filename>; it is received and checked like any upload (upload_receiver.h).
// Phases, each its own event on the session's job reactor:
//
//   1, 2 nothing    3 upload    4 validate    5 close the link, end the job
//
// A failed upload or validate is answered and then ends the job as well, rather than leaving the session idle
// until its time-outs.
#include "hostagents/zurozira/common/hmac.h"
#include "hostagents/zurozira/session/base_agent_controller.h"

#include <cstdint>
#include <string>

class PackageMgmtController : public BaseAgentController {
public:
    enum Operation : int32_t {
        kVersion = 0,
        kVersionAll = 1,
        kUpload = 2,
        kValidate = 3,
    };

    static constexpr int kPhaseStart = 0;
    static constexpr int kPhaseUpload = 3;
    static constexpr int kPhaseValidate = 4;
    static constexpr int kPhaseEnd = 5;

    // Request errors, answered with an "agentError".
    static constexpr int kErrorInvalidXml = 5001;
    static constexpr int kErrorMissingOpcode = 5039;
    static constexpr int kErrorUnknownOpcode = 5040;
    static constexpr int kErrorBadRequest = 5123;
    // A validate of a package that is not stored.
    static constexpr int kErrorPackageMissing = 5729;

    explicit PackageMgmtController(SessionContext& session);

    // Reads the request (parsePackageRequest); a failure is answered with an "agentError" and returned, and the
    // job does not start.
    int init(const std::string& request) override;

    int32_t getOperation() const { return operation_; }
    std::string getRequestText() const { return requestText_; }
    int phase() const { return phase_; }
    static int nextPhase(int phase) { return phase >= kPhaseStart && phase < kPhaseEnd - 1 ? phase + 1 : kPhaseEnd; }
    // The package's place: <packages>\<apptype>\<version>\<filename>.
    std::string packagePath() const;
    // What the version operations would report.
    static std::string versionText() { return "Unknown"; }

protected:
    // 0, or a request error. The three names of an upload or validate each name a folder or file below the
    // packages folder, so each must be one plain name; the digest must be 40 hexadecimal digits.
    int parsePackageRequest(const std::string& request);
    void executeCurrentPhase() override;
    void moveToNextPhase() override { phase_ = nextPhase(phase_); }
    // The "packagemgmt" reply for the code; the send's result.
    int sendResponse(int code);
    void packageUpload();
    void packageValidate();

private:
    // Replies with the failure; the job then goes straight on to its end.
    void failWith(int code);
    std::string packageFolder() const;

    int32_t operation_ = kVersion;
    int phase_ = kPhaseStart;
    int result_ = 0;
    std::string requestText_;
    std::string filename_;
    std::string packageVersion_;
    std::string appType_;
    uint64_t expectedSize_ = 0;
    unsigned char expectedDigest_[kSha1Bytes] = {};
};

// Makes the job dispatcher run a package management controller for every "packagemgmt" request, after removing
// the partial files of uploads that ended with the agent from the package folders. Called once at start-up, before
// the listeners open.
void registerPackageMgmtJob();
