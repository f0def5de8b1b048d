/*
 * Plays the client side of the restore protocol from files saved in the temporary data folder.
 * replaySavedMount builds a controller and its context, whose single thread runs the phases: 1
 * connects, 2 to 4 each send one saved request and wait for its answer, and 5 quits with 0. A step
 * that succeeds schedules the next transition, while a step that fails calls notifyQuit, which
 * stores the code and ends the loop. The controller borrows the context's reactor, and the exit
 * code is read from the context once its thread has been joined.
 */
#include "hostagents/zurozira/jobs/restore/remount_controller.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/constants/connector_mgmt_names.h"
#include "hostagents/zurozira/constants/restore_request_names.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/rux_logger.h"
#include "hostagents/zurozira/session/sock_messenger.h"

#include <ace/INET_Addr.h>
#include <ace/Reactor.h>
#include <ace/Select_Reactor.h>
#include <ace/Thread.h>

#include <vector>

namespace {

namespace names = RestoreRequestNames;

constexpr const char* kPlainTextLinkMode = "plain-text";
constexpr const char* kMountedVolumeId = "mountedvolumeid";
// As on the agent's session threads: a burst of notifications never starves the socket.
constexpr int kNotificationsPerPass = 2;
// The job-status logger's level of the loop's trace.
constexpr int kLoopTraceLevel = 2;

// Gives the caller ownership of the parsed element. An element without a name counts as no XML, so
// one null test covers both cases.
std::unique_ptr<XmlCommand> parsedText(const std::string& text)
{
    std::unique_ptr<XmlCommand> element(XmlCommand::create(text));
    if (element && element->name.empty())
        element.reset();
    return element;
}

} // namespace

RemountController::RemountController(std::string backupName, std::string peerHost)
    : backupName_(std::move(backupName)), peerHost_(std::move(peerHost))
{}

RemountController::~RemountController()
{
    // There is no messenger when the replay ended before validate had a usable peer address.
    if (messenger_)
        messenger_->makeOffline(false);
}

// Null until the RemountContext constructor has set itself as the context, which happens before
// the thread that runs validate is started.
ACE_Reactor* RemountController::getReactor() { return context_ ? context_->getReactor() : nullptr; }

void RemountController::notifyQuit(int code)
{
    LOG_INFO("RemountController: replay of %s ends with %d\n", backupName_, code);
    setFinished(1);
    if (context_) {
        // Zero is not stored: the exit code starts at 0, so a clean end leaves it alone and a
        // failure recorded earlier survives.
        if (code != 0)
            context_->setExitCode(code);
        context_->end();
    }
}

// The phases run 0, 1, 2, 3, 4, 5. Phase 4 and whatever lies beyond lead to 5, so a further
// transition stays at the quitting phase.
int32_t RemountController::nextPhase() const
{
    switch (phase_) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 2:
        return 3;
    case 3:
        return 4;
    default:
        return 5;
    }
}

// Phase 0 is the state before the first transition and has no work of its own. Phase 5 follows the
// "OK" to restore-mount, which is why it can quit with 0 unconditionally.
void RemountController::executeCurrentPhase()
{
    switch (phase_) {
    case 1:
        validate();
        break;
    case 2:
        restoreInit();
        break;
    case 3:
        restorePrepare();
        break;
    case 4:
        restoreMount();
        break;
    case 5:
        notifyQuit(0);
        break;
    default:
        break;
    }
}

// The configured address wins over the host given to the constructor, and it is stored in
// peerHost_ before the peer address is built from it. The messenger is created only once that
// address is accepted.
void RemountController::validate()
{
    LOG_INFO("RemountController: Entering validate\n");
    ConnectorConfig* config = ConnectorConfig::instance();
    const uint16_t port = config->getPort();
    const std::string ip = config->getValue(kConfigIp);
    if (!ip.empty())
        peerHost_ = ip;
    ACE_INET_Addr peer;
    if (peer.set(port, peerHost_.c_str()) != 0) {
        LOG_INFO("RemountController: Makeonline failed with error %d\n", SockMessenger::kExitSocketConnectError);
        notifyQuit(SockMessenger::kExitSocketConnectError);
        return;
    }
    messenger_ = std::make_unique<SockMessenger>(getReactor(), peer);
    // Any link mode other than exactly "plain-text", an empty one included, makes the link secure.
    // This is settled before makeOnline opens the connection.
    if (config->getValue(kConfigLinkMode) != kPlainTextLinkMode)
        messenger_->setSecure(true);
    const int result = messenger_->makeOnline();
    if (result != 0) {
        LOG_INFO("RemountController: Makeonline failed with error %d\n", result);
        notifyQuit(result);
        return;
    }
    LOG_INFO("RemountController: Makeonline succeeded\n");
    scheduleTransition();
}

// With the backup name "b1" and kInitSuffix, the file is b1_restore-init in the temporary data
// folder.
std::string RemountController::savedPath(const char* suffix) const
{
    return InstallationPaths::instance()->tmpDataDir + "\\" + backupName_ + suffix;
}

// On failure it has already called notifyQuit with the read's code, so a caller only has to
// return; quitting again would be a second end for the same failure.
bool RemountController::readSaved(const char* suffix, std::string& text)
{
    const std::string path = savedPath(suffix);
    const int result = readFromFile(path, text);
    if (result != 0) {
        SystemError failure;
        LOG_INFO("RemountController: Failed to read from file %s - %s\n", path, failure);
        notifyQuit(result);
        return false;
    }
    // The requests hold the appliance's protected passwords.
    LOG_INFO("RemountController: xml %s\n", maskRequestForLog(text));
    return true;
}

// Sends and receives within one call on the context's thread. The answer is tested in order: did
// it arrive, is its root the expected one, is its value "OK". The first test that fails decides
// the exit code.
void RemountController::exchange(const std::string& request, const std::string& expectedRoot)
{
    int result = messenger_->send(request, nullptr, nullptr, true);
    if (result != 0) {
        LOG_INFO("RemountController: send failed with error %d\n", result);
        notifyQuit(result);
        return;
    }
    std::string reply;
    result = messenger_->recvString(reply);
    if (result != 0) {
        LOG_INFO("RemountController: recv failed with error %d\n", result);
        notifyQuit(result);
        return;
    }
    LOG_INFO("RemountController: received reply for %s\n", expectedRoot);
    std::unique_ptr<XmlCommand> parsed = parsedText(reply);
    if (!parsed || parsed->name != expectedRoot) {
        LOG_INFO("RemountController: received invalid reply %s\n", reply);
        notifyQuit(kErrorInvalidReply);
        return;
    }
    if (parsed->getAttribute("value") == "OK") {
        scheduleTransition();
        return;
    }
    LOG_INFO("RemountController: errorMsg = %s, warningMsg = %s", parsed->getAttribute(ConnectorMgmtNames::kErrorMessage),
             parsed->getAttribute("warningmessage"));
    std::string code;
    // The agent's own code becomes the replay's exit code: an answer with code 5031 ends the
    // replay with 5031, and one without the attribute ends it with 176.
    if (parsed->lookupAttribute(ConnectorMgmtNames::kErrorCode, code))
        notifyQuit(static_cast<int>(parsed->getUIntAttribute(ConnectorMgmtNames::kErrorCode, kErrorUnclassified)));
    else
        notifyQuit(kErrorUnclassified);
}

// Needs two saved files: the reply to the original mount, for its map of volumes, and the
// restore-init request itself. If either cannot be read the replay ends, but a reply without an
// applications element only means that no volumes are remounted here and the request goes out
// without a map.
void RemountController::restoreInit()
{
    LOG_INFO("RemountController: Entering restoreInit\n");
    std::string savedReply;
    if (!readSaved(kReplySuffix, savedReply))
        return;
    // Kept as text because the parsed reply is destroyed at the end of the if below. Parsing it
    // again later gives a separate tree that can be attached to the request.
    std::string mountedMap;
    if (std::unique_ptr<XmlCommand> reply = parsedText(savedReply))
        if (XmlCommand* applications = reply->findChild(ConnectorMgmtNames::kApplications))
            mountedMap = applications->toXml(true);
    LOG_INFO("RemountController: mountedmap %s\n", mountedMap);

    std::string savedInit;
    if (!readSaved(kInitSuffix, savedInit))
        return;
    std::unique_ptr<XmlCommand> init = parsedText(savedInit);
    if (!init) {
        // Nothing the agent could take for a request: what was saved is not what the mount job received.
        LOG_INFO("RemountController: Failed to read from file %s - the saved request is no XML\n",
                 savedPath(kInitSuffix));
        notifyQuit(kErrorReadFile);
        return;
    }
    // The marks go on the element in memory; the saved file is not rewritten.
    init->setAttribute(names::kRebootRemount, "true");
    init->setAttribute(names::kRemount, "true");

    if (std::unique_ptr<XmlCommand> applications = parsedText(mountedMap)) {
        // Collects the ids from the vol elements directly under each app; other elements and
        // volumes with an empty id are passed over. Two apps with three volumes, one of them
        // without an id, give two ids.
        std::vector<std::string> volumeIds;
        for (XmlCommand* app = applications->firstChild; app; app = app->nextSibling) {
            if (app->name != names::kApp)
                continue;
            for (XmlCommand* vol = app->firstChild; vol; vol = vol->nextSibling) {
                if (vol->name != names::kVol)
                    continue;
                const std::string id = vol->getAttribute(kMountedVolumeId);
                if (id.empty())
                    continue;
                LOG_INFO("%s: volname = %s\n", "RemountController::restoreInit", id);
                volumeIds.push_back(id);
            }
        }
        // getVdsManager refreshes the VDS service object when the manager uses VDS.
        if (!volumeIds.empty())
            if (OsdepVdsManager* manager = getVdsManager())
                manager->remountVolumes(volumeIds);
        // The volumes have been handed to the manager by now, before the agent receives
        // restore-init. release gives up the local hold on the tree, which then belongs to the
        // request.
        init->addChild(applications.release());
    }
    exchange(init->toXml(false), "restore-init");
}

// The saved text is sent unchanged; the replay marks are carried by restore-init alone.
void RemountController::restorePrepare()
{
    LOG_INFO("RemountController: Entering restorePrepare\n");
    std::string request;
    if (readSaved(kPrepareSuffix, request))
        exchange(request, "restore-prepare");
}

// The last exchange: its "OK" leads to phase 5, which ends the replay with 0.
void RemountController::restoreMount()
{
    LOG_INFO("RemountController: Entering restoreMount\n");
    std::string request;
    if (readSaved(kMountSuffix, request))
        exchange(request, "restore-mount");
}

// The true argument makes the ACE_Reactor own the select reactor and delete it along with itself.
RemountContext::RemountContext(RemountController& controller)
    : controller_(controller), reactor_(std::make_unique<ACE_Reactor>(new ACE_Select_Reactor, true))
{
    controller_.setContext(this);
}

RemountContext::~RemountContext() = default;

// Runs on the caller's thread, before activate starts the one that runs svc.
int RemountContext::open(void*) { return controller_.init(std::string()); }

int RemountContext::svc()
{
    const int result = runEventLoop();
    // A code from notifyQuit takes precedence. The loop's own result, such as -1 for a reactor
    // that did not open, is kept only when no other failure was recorded.
    if (getExitCode() == 0)
        setExitCode(result);
    return 0;
}

void RemountContext::end()
{
    // The flag is raised before the reactor is deactivated, so the loop's test already sees it
    // when handle_events returns.
    done_.store(true);
    reactor_->implementation()->deactivate(1);
}

int RemountContext::runEventLoop()
{
    // A constructor cannot return a failure, so the reactor's state is tested here, before the
    // controller is started on it.
    if (!reactor_->initialized()) {
        LOG_ERROR("RemountContext::runEventLoop - no reactor could be opened for the remount: %s\n",
                  SystemError(static_cast<int32_t>(platform::win32FromErrno(errno))));
        return -1;
    }
    // The reactor was built on the thread that called replaySavedMount, and a select reactor
    // dispatches only for its owner. Without this handle_events would refuse to run on this
    // thread.
    reactor_->owner(ACE_Thread::self());
    reactor_->max_notify_iterations(kNotificationsPerPass);
    controller_.start();
    // Tested before the first dispatch too, so a quit during start ends the loop without waiting
    // for an event.
    while (!done_.load()) {
        const int handled = reactor_->handle_events();
        RuxLogger::instance()->logf(kLoopTraceLevel, "RemountContext::runEventLoop reactor's handle_events() returned %d ",
                                    handled);
    }
    LOG_INFO("Exiting the RemountContext::runEventLoop()\n");
    return 0;
}

// Blocks the caller until the replay is over. The result stays -1 when the thread could not be
// started; otherwise it is read after wait, when nothing can change it any more.
int replaySavedMount(const std::string& backupName, const std::string& peerHost)
{
    auto controller = std::make_unique<RemountController>(backupName, peerHost);
    auto context = std::make_unique<RemountContext>(*controller);
    context->open();
    int exitCode = -1;
    if (context->activate() == 0) {
        context->wait();
        exitCode = context->getExitCode();
    } else {
        LOG_INFO("RebootRemount: could not start the replay of %s\n", backupName);
    }
    // The controller's messengers leave the context's reactor before it goes.
    controller.reset();
    context.reset();
    return exitCode;
}
