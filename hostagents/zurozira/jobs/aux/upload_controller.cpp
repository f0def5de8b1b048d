#include "hostagents/zurozira/jobs/aux/upload_controller.h"

#include "hostagents/platform/files.h"
#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/connector_mgmt_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/aux/job_replies.h"
#include "hostagents/zurozira/jobs/aux/upgrade_launcher.h"
#include "hostagents/zurozira/jobs/aux/upload_receiver.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/job_files.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <algorithm>
#include <memory>

namespace {

const char* uploadInitErrorText(int code)
{
    return code == UploadController::kErrorInvalidXml ? "Invalid XML syntax"
                                                       : "Unknown error from UploadController::init";
}

std::string trustedCertificatesFolder() { return InstallationPaths::instance()->installDir + "\\certs\\trusted"; }

} // namespace

UploadController::UploadController(SessionContext& session) : BaseAgentController(session) {}

int UploadController::init(const std::string& request)
{
    const int code = parseUploadRequest(request);
    if (code != 0)
        return refuseRequest(*this, "UploadController", code, uploadInitErrorText(code));
    return 0;
}

int UploadController::parseUploadRequest(const std::string& request)
{
    if (request.empty())
        return kErrorInvalidXml;
    XmlCommand root;
    root.parse(request);
    components_ = root.getAttribute("components");
    version_ = root.getAttribute(ConnectorMgmtNames::kVersion);
    // The version is stored in connector.conf as one line.
    if (version_.empty() || std::any_of(version_.begin(), version_.end(), [](char c) {
            return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
        }))
        return kErrorMissingVersion;
    // The name is joined into the upload and certificate folders: anything but one plain name is no name.
    filename_ = root.getAttribute("filename");
    if (!isPlainName(filename_))
        return kErrorMissingFilename;
    const std::string hmac = root.getAttribute("hmac");
    if (hmac.empty())
        return kErrorMissingHmac;
    if (!upload::decodeDigestText(hmac, expectedDigest_))
        return kErrorBadHmac;
    if (!upload::parseSizeText(root.getAttribute("size"), expectedSize_))
        return kErrorMissingSize;
    return 0;
}

void UploadController::executeCurrentPhase()
{
    switch (phase_) {
    case kPhaseReceive: receiveBinary(); break;
    case kPhaseFinish:
        if (hasSession())
            if (MevEngineMessenger* messenger = getSession().getMessenger())
                messenger->makeOffline(false);
        notifyQuit(result_);
        break;
    default: break;
    }
}

void UploadController::receiveBinary()
{
    MevEngineMessenger* messenger = hasSession() ? getSession().getMessenger() : nullptr;
    const std::string folder = InstallationPaths::instance()->uploadDir;
    upload::ExpectedFile expected;
    expected.size = expectedSize_;
    std::copy(expectedDigest_, expectedDigest_ + kSha1Bytes, expected.digest);
    int code = messenger ? upload::receiveCheckedFile(*messenger, folder, filename_, expected) : upload::kErrorReceive;
    const std::string path = platform::joinWindowsPath(folder, filename_);
    if (code == 0 && isCertificate()) {
        code = installCertificate(path);
    } else if (code == 0) {
        ConnectorConfig* config = ConnectorConfig::instance();
        config->setValue(kConfigUpgradeVersion, version_);
        config->removeValue(kConfigUpgradeCode);
        config->removeValue(kConfigUpgradeError);
        // The reply goes out before the upgrade begins; the upgrade records its own failures in connector.conf.
        sendResponse(0);
        startUpgrade(path);
        result_ = 0;
        scheduleTransition();
        return;
    }
    sendResponse(code);
    // The file was the session's last message: a failed upload ends the job too, rather than leaving the session
    // waiting for a request that will not come.
    result_ = code;
    scheduleTransition();
}

bool UploadController::startUpgrade(const std::string& installerPath)
{
    UpgraderLaunch launch;
    if (!upgraderLaunchForAgent(installerPath, launch))
        return false;
    return startUpgradeThread(launch);
}

int UploadController::installCertificate(const std::string& receivedPath)
{
    const std::string folder = trustedCertificatesFolder();
    const std::string destination = platform::joinWindowsPath(folder, filename_);
    LOG_INFO("%s: Installing certificate to %s", "UploadController::receiveBinary", destination);
    platform::Files& files = platform::files();
    if (files.makeDirectories(folder, 0755) && files.rename(receivedPath, destination))
        return 0;
    LOG_WARN("%s: Failed to Install Trusted Certificate.\n", "UploadController::receiveBinary");
    // Nothing else would ever take it out of the upload folder.
    files.unlink(receivedPath);
    return upload::kErrorOpenForWriting;
}

int UploadController::sendResponse(int code)
{
    const std::string text = outcomeReply(ConnectorMgmtNames::kUploadFinish, code);
    LOG_INFO("UploadController: Sending XML response to Mev engine: %s", text);
    MevEngineMessenger* messenger = hasSession() ? getSession().getMessenger() : nullptr;
    return messenger ? messenger->send(text) : -1;
}

void registerUploadJob()
{
    // No upload runs yet: what a receive or an upgrade left in the upload folder belongs to a job that ended with the
    // agent (killed, power lost) and is of no use to anyone.
    upload::removePartialFiles(InstallationPaths::instance()->uploadDir);
    removeAbandonedUpgrade();
    DispatchRegistry::instance().registerController(ConnectorMgmtNames::kUploadStart,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<UploadController>(session);
                                                    });
}
