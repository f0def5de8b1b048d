/*
 * Takes an in-place restore through its unmount step: execute unmounts on every service, then
 * either finishes at once or answers the appliance and parks the job. A parked job is woken by
 * onInput, which checks the answer and passes its contents to the services, or by onSessionClosed
 * when the link goes. Both end in report, which carries the code of the wait, while failures
 * before the wait come straight back from execute.
 */
#include "hostagents/zurozira/jobs/restore/unmount_live_volumes.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/connector_mgmt_names.h"
#include "hostagents/zurozira/constants/restore_request_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_reply.h"

#include <ace/Future.h>

#include <memory>

namespace {

constexpr const char* kUnmountLiveVolumesRestoreMount = "restore-mount";
constexpr const char* kUnmountLiveVolumesRestoreUnmount = "restore-unmount";
// Not the restore-init request's "restore-options": the restore-mount form of the same text.
constexpr const char* kRestoreOptions = "restoreoptions";

} // namespace

UnmountLiveVolumes::UnmountLiveVolumes(RestoreController& controller) : RestoreState(controller, "UnmountLiveVolumes")
{}

ExecutionResult UnmountLiveVolumes::newResult()
{
    return restoreController().getOperationType() == RestoreController::Restore ? runs() : passes();
}

ExecutionResult UnmountLiveVolumes::execute()
{
    const int code = unmountVolumes();
    const int32_t mode = restoreController().getDataMovementMode();
    // The appliance needs the volumes exported to write to them, but a failed export is its to find out: the
    // volumes are already out of use, and the reply says so.
    if (code == 0 && mode == RestoreController::InBand)
        exportVolumes();
    if (mode == RestoreController::OutOfBand && code == 0)
        return phaseDone();
    // sendReply gives non-zero for a failed unmount even when the reply went, so only a good
    // unmount with a delivered reply gets past this line. If the unmount gave 5, the reply carries
    // 5 and the job fails with 1.
    if (const int answered = sendReply(code))
        return failed(answered);
    // Started only on the path that waits; the returns above leave no watch behind to be stopped.
    startWatchingSession();
    return waiting();
}

int UnmountLiveVolumes::unmountVolumes()
{
    LOG_INFO("UnmountLiveVolumes: unmounting live volumes ");
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.unmountLiveVolumes(started);
        },
        nullptr, "UnmountLiveVolumes: Failed to unmount live volumes , err %d");
}

int UnmountLiveVolumes::exportVolumes()
{
    LOG_INFO("%s: exporting live volumes ", "UnmountLiveVolumes::exportVolumes");
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.exportLiveVolumes(started);
        },
        nullptr, "UnmountLiveVolumes: Failed to export live volumes , err %d");
}

int UnmountLiveVolumes::sendReply(int code)
{
    const int sent = sendRestoreReply(restoreController(), kUnmountLiveVolumesRestoreUnmount, code,
                                      "UnmountLiveVolumes", "UnmountLiveVolumes XML response");
    // A lost link outranks the unmount's own code.
    return sent != 0 ? sent : code == 0 ? 0 : 1;
}

std::vector<std::string> UnmountLiveVolumes::logMountVolumes(XmlCommand& request)
{
    std::vector<std::string> volumes;
    // findNextChild takes no name and goes on with the search begun on the same element. The inner
    // loop searches app, not request, so it does not disturb this walk.
    for (XmlCommand* map = request.findChild(RestoreRequestNames::kLogMountMap); map != nullptr;
         map = request.findNextChild()) {
        XmlCommand* applications = map->findChild(ConnectorMgmtNames::kApplications);
        XmlCommand* app = applications != nullptr ? applications->findChild(RestoreRequestNames::kApp) : nullptr;
        // A map without an application adds nothing, and the later maps are still read.
        if (app == nullptr)
            continue;
        for (XmlCommand* vol = app->findChild(RestoreRequestNames::kVol); vol != nullptr; vol = app->findNextChild())
            volumes.push_back(vol->toXml(false));
    }
    return volumes;
}

void UnmountLiveVolumes::onInput(Messenger&, const std::string& text, uint32_t, uint32_t)
{
    // Logged masked: the restore options may carry credentials.
    const std::unique_ptr<XmlCommand> request = takeAnswer(text);
    if (!request) {
        report(kErrorEmptyAnswer);
        return;
    }
    // The name alone decides: any other request is malformed, and though its options and volumes
    // are read below, they reach no service.
    const int code = request->name == kUnmountLiveVolumesRestoreMount ? 0 : kErrorMalformedAnswer;
    const std::string options = request->getAttribute(kRestoreOptions);
    std::vector<std::string> volumes = logMountVolumes(*request);
    LOG_INFO("UnmountLiveVolumes::onInput - logmountedvolssize %d", static_cast<int>(volumes.size()));
    if (code == 0) {
        RestoreController& job = restoreController();
        job.setCurrentRequestName(kUnmountLiveVolumesRestoreMount);
        for (const std::unique_ptr<RestoreService>& service : job.getProviderServices()) {
            service->setRestoreOptions(options);
            // A fresh copy for each service, so that nothing one does to its list can show up in
            // the next one's.
            std::vector<std::string> copy = volumes;
            service->setLogMountMapVolumes(copy);
        }
    }
    // Comes last, so the services already hold the options and volumes when the job learns the
    // outcome.
    report(code);
}

void UnmountLiveVolumes::onSessionClosed(Messenger&)
{
    LOG_INFO("DiscoverRestoreTargets: MEVEngine session got terminated");
    stopWatchingSession();
    report(kErrorConnectionLost);
}
