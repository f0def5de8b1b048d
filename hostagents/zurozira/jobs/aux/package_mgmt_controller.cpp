/*
 * Receives a pushed application package into its folder, or checks a stored one against the digest
 * in the request. init parses the request into fields, and the phases then run in order, with the
 * upload and validate phases passing straight through when the operation is not theirs. A failure
 * is kept in result_, which becomes the job's quit code. The file's path is built from three
 * request names, so parsing must accept them before packagePath or packageFolder is used.
 */
#include "hostagents/zurozira/jobs/aux/package_mgmt_controller.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/connector_mgmt_names.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/job_replies.h"
#include "hostagents/zurozira/jobs/aux/upload_receiver.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <algorithm>
#include <memory>

namespace {

const char* packageMgmtInitErrorText(int code)
{
    switch (code) {
    case PackageMgmtController::kErrorInvalidXml: return "Invalid XML syntax";
    case PackageMgmtController::kErrorMissingOpcode: return "Missing opcode";
    case PackageMgmtController::kErrorUnknownOpcode: return "Unknown opcode";
    default: return "Unknown error from PackageMgmtController::init";
    }
}

} // namespace

PackageMgmtController::PackageMgmtController(SessionContext& session) : BaseAgentController(session) {}

int PackageMgmtController::init(const std::string& request)
{
    const int code = parsePackageRequest(request);
    if (code != 0)
        return refuseRequest(*this, "PackageMgmtController", code, packageMgmtInitErrorText(code));
    return 0;
}

int PackageMgmtController::parsePackageRequest(const std::string& request)
{
    if (request.empty())
        return kErrorInvalidXml;
    XmlCommand root;
    root.parse(request);
    // Text that yields no root element is refused like an empty request.
    if (root.name.empty())
        return kErrorInvalidXml;
    const std::string opcode = root.getAttribute("opcode");
    if (opcode.empty())
        return kErrorMissingOpcode;
    if (opcode == "version") {
        operation_ = kVersion;
    } else if (opcode == "version-all") {
        operation_ = kVersionAll;
    } else if (opcode == "upload" || opcode == "validate") {
        // Both operations need the same attributes: upload uses them to place and check the
        // incoming file, validate to find and check the stored one.
        operation_ = opcode == "upload" ? kUpload : kValidate;
        filename_ = root.getAttribute("filename");
        packageVersion_ = root.getAttribute("version");
        appType_ = root.getAttribute("apptype");
        // The three name folders and the file below the packages folder: anything else could place or delete a
        // file elsewhere.
        if (!isPlainName(appType_) || !isPlainName(packageVersion_) || !isPlainName(filename_)) {
            LOG_WARN("PackageMgmtController: apptype '%s', version '%s' and filename '%s' must each be one plain name",
                     appType_, packageVersion_, filename_);
            return kErrorBadRequest;
        }
        uint64_t size = 0;
        // A size that cannot be parsed does not refuse the request; expectedSize_ then stays 0.
        // The digest below is stricter and must decode.
        if (upload::parseSizeText(root.getAttribute("size"), size))
            expectedSize_ = size;
        if (!upload::decodeDigestText(root.getAttribute("hmac"), expectedDigest_))
            return kErrorBadRequest;
    } else {
        return kErrorUnknownOpcode;
    }
    // Kept only for an accepted request, so getRequestText stays empty after a refusal.
    requestText_ = request;
    return 0;
}

// For apptype "db" and version "1.2" this gives packages\db\1.2, two levels below the packages
// folder. The start-up clean-up depends on that depth.
std::string PackageMgmtController::packageFolder() const
{
    return platform::joinWindowsPath(platform::joinWindowsPath(InstallationPaths::instance()->packagesDir, appType_),
                                     packageVersion_);
}

std::string PackageMgmtController::packagePath() const { return platform::joinWindowsPath(packageFolder(), filename_); }

void PackageMgmtController::executeCurrentPhase()
{
    switch (phase_) {
    case kPhaseUpload: packageUpload(); break;
    case kPhaseValidate: packageValidate(); break;
    case kPhaseEnd:
        if (hasSession())
            if (MevEngineMessenger* messenger = getSession().getMessenger())
                messenger->makeOffline(false);
        // Reports 0 unless failWith stored a code.
        notifyQuit(result_);
        break;
    // Phases before the upload have no work but must still schedule the next one, or the job would
    // stop there.
    default: scheduleTransition(); break;
    }
}

void PackageMgmtController::packageUpload()
{
    // A pass-through still schedules the transition, so a validate request moves on from phase 3
    // to phase 4.
    if (operation_ != kUpload || result_ != 0) {
        scheduleTransition();
        return;
    }
    LOG_WARN("PackageMgmtController: Entering packageUpload");
    MevEngineMessenger* messenger = hasSession() ? getSession().getMessenger() : nullptr;
    upload::ExpectedFile expected;
    expected.size = expectedSize_;
    std::copy(expectedDigest_, expectedDigest_ + kSha1Bytes, expected.digest);
    // Without a messenger there is nothing to receive from, and the upload fails with
    // kErrorReceive.
    const int code =
        messenger ? upload::receiveCheckedFile(*messenger, packageFolder(), filename_, expected, "application package")
                  : upload::kErrorReceive;
    if (code != 0) {
        failWith(code);
        return;
    }
    // Success is answered here, before the transition; the validate phase that follows sees
    // kUpload and passes through.
    sendResponse(0);
    scheduleTransition();
}

void PackageMgmtController::packageValidate()
{
    if (operation_ != kValidate || result_ != 0) {
        scheduleTransition();
        return;
    }
    platform::Files& files = platform::files();
    const std::string path = packagePath();
    // Only a file the agent stored counts: a link or a folder in its place is neither read nor deleted.
    platform::FileStatus status;
    // A failed status query, a non-regular file and a link give the same error, and nothing is
    // deleted.
    if (!files.getStatus(path, status, false) || !status.isRegular || status.isLink) {
        LOG_WARN("Package %s doesn't exist for validation\n", path);
        failWith(kErrorPackageMissing);
        return;
    }
    unsigned char calculated[kSha1Bytes] = {};
    // The hash function returns 0 on success. A package whose digest cannot be computed is
    // deleted, since it cannot be shown to match.
    if (const int result = hmacSha1File(path, calculated)) {
        LOG_WARN("Failed to calculate the HMAC-SHA1 of the package %s error %d\n", path, result);
        files.unlink(path);
        failWith(upload::kErrorHmacNotComputed);
        return;
    }
    if (!upload::digestsEqual(expectedDigest_, calculated)) {
        LOG_WARN("The HMAC-SHA1 of the package is not valid (expected %s, calculated %s)\n",
                 upload::digestHex(expectedDigest_), upload::digestHex(calculated));
        // Once the mismatching file is deleted, a repeated validate fails with
        // kErrorPackageMissing unless the package has been uploaded again.
        files.unlink(path);
        failWith(upload::kErrorHmacMismatch);
        return;
    }
    LOG_INFO("Package %s is valid, extracting to destination.\n", path);
    scheduleTransition();
}

// Shared by upload and validate. The send's result is ignored, as the job ends either way, and the
// first failure's code is kept for the quit.
void PackageMgmtController::failWith(int code)
{
    sendResponse(code);
    result_ = code;
    // Setting phase 4 makes the next transition give 5, because nextPhase counts up only below 4.
    // A failed upload in phase 3 thus skips the validate phase.
    phase_ = kPhaseEnd - 1;
    scheduleTransition();
}

int PackageMgmtController::sendResponse(int code)
{
    const std::string text = outcomeReply(ConnectorMgmtNames::kPackageMgmt, code);
    LOG_INFO("PackageMgmtController: Sending XML response to Rux engine: %s", text);
    // Gives -1 when there is no session or messenger to send through.
    MevEngineMessenger* messenger = hasSession() ? getSession().getMessenger() : nullptr;
    return messenger ? messenger->send(text) : -1;
}

void registerPackageMgmtJob()
{
    // No upload runs yet: a partial file in a package's folder (packages\<type>\<version>) is what an upload that
    // ended with the agent left.
    upload::removePartialFiles(InstallationPaths::instance()->packagesDir, 2);
    // Registered after the clean-up, so no job started through this entry can have its partial
    // file removed by it.
    DispatchRegistry::instance().registerController(ConnectorMgmtNames::kPackageMgmt,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<PackageMgmtController>(session);
                                                    });
}
