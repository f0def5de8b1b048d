/*
 * Runs one storage request from the appliance as a job that moves through numbered phases. init
 * checks the request, keeps its operands in members and builds one state per operation; the states
 * hold a reference to the controller. executeCurrentPhase then starts the storage services, visits
 * the operations' states in number order and finally closes the link and ends the job. In each
 * visit the state's own gate result decides whether it executes, and processStateResult turns the
 * outcome into waiting or a report to the base controller. The number of an operation ties
 * together its table row, its state and its phase.
 */
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/option_list.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/request_option_names.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/model/host.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/services/job_services.h"
#include "hostagents/zurozira/services/service_provider.h"
#include "hostagents/zurozira/services/service_provider_manager.h"
#include "hostagents/zurozira/services/storage_mgmt_service.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/execute_script.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/storage/lun_states.h"
#include "hostagents/zurozira/storage/nas_export_states.h"
#include "hostagents/zurozira/storage/nas_mount_states.h"
#include "hostagents/zurozira/storage/optim_ops.h"
#include "hostagents/zurozira/storage/p2v_states.h"
#include "hostagents/zurozira/storage/remove_mapped_luns.h"
#include "hostagents/zurozira/storage/san_port_states.h"
#include "hostagents/zurozira/storage/sap_states.h"
#include "hostagents/zurozira/storage/storage_mgmt_state.h"

#include <cstring>

namespace {

constexpr const char* kStorageJobOwner = "StorageMgmtController";
// The one host on which the request's "fetchiscsi" is heeded.
constexpr const char* kFetchIscsiHost = "Microsoft Windows Server 2012";

// Each operation's word and the line its phase logs when its state runs (none for the Optim list), by number.
struct OpcodeRow {
    const char* word;
    const char* entryLine;
};
// A row's position is the operation's number, counted from 1: ScanLuns is 1, ReplaceLun 13, the
// script 20. validateInput and initStates use these numbers as literals, so a row inserted in the
// middle would shift the meaning of those after it; both must change along with the table.
constexpr OpcodeRow kOpcodeRows[StorageMgmtController::kOpcodeCount] = {
    {StorageMgmtNames::kOpScanLuns, "StorageMgmtController: Entering ScanLuns"},
    {StorageMgmtNames::kOpRemoveLuns, "StorageMgmtController: Entering RemoveLuns"},
    {StorageMgmtNames::kOpRemoveUnmappedLuns, "StorageMgmtController: Entering RemoveUnmappedLuns"},
    {StorageMgmtNames::kOpCleanupStaleDevices, "StorageMgmtController: Entering CleanupStaleDevices"},
    {StorageMgmtNames::kOpGetSanPorts, "StorageMgmtController: Entering GetSanPorts"},
    {StorageMgmtNames::kOpLogonIscsiTarget, "StorageMgmtController: Entering LogonIscsiTarget"},
    {StorageMgmtNames::kOpNasMount, "StorageMgmtController: Entering NASMount"},
    {StorageMgmtNames::kOpNasMountTest, "StorageMgmtController: Entering NASMountTest"},
    {StorageMgmtNames::kOpNasUnmount, "StorageMgmtController: Entering NASUnmount"},
    {StorageMgmtNames::kOpNasExport, "StorageMgmtController: Entering NASExport"},
    {StorageMgmtNames::kOpNasUnexportAll, "StorageMgmtController: Entering NASUnexportall"},
    {StorageMgmtNames::kOpPrepareVolumes, "StorageMgmtController: Entering PrepareVolumes"},
    {StorageMgmtNames::kOpReplaceLun, "StorageMgmtController: Entering ReplaceLun"},
    {StorageMgmtNames::kOpConvertP2v, "StorageMgmtController: Entering Convert2Vm"},
    {StorageMgmtNames::kOpValidateP2v, "StorageMgmtController: Entering ValidateP2V"},
    {StorageMgmtNames::kOpSapConfig, "StorageMgmtController: Entering SapConfig"},
    {StorageMgmtNames::kOpSapRestore, "StorageMgmtController: Entering SapRestore"},
    {StorageMgmtNames::kOpConvert2VmCleanup, "StorageMgmtController: Entering Convert2VmCleanup"},
    {StorageMgmtNames::kOpOptimList, nullptr},
    {StorageMgmtNames::kOpExecuteScript, "StorageMgmtController: Entering exeScript_"},
};

// The codes are coarser than the causes: empty text and a target or portal with forbidden
// characters also come back as kErrorUnparsable and so read "Invalid XML syntax".
const char* initFailureText(int code)
{
    switch (code) {
    case StorageMgmtController::kErrorUnparsable: return "Invalid XML syntax";
    case StorageMgmtController::kErrorMissingOpcode: return "Missing opcode";
    case StorageMgmtController::kErrorUnknownOpcode: return "Unknown opcode";
    default: return "Unknown error from StorageMgmtController::init";
    }
}

// Whether the host is the one whose "fetchiscsi" counts. Only the operating system's name is used of the host.
bool heedsFetchIscsi()
{
    Host host;
    // The name must match in full, so a longer one such as "Microsoft Windows Server 2012 R2" does
    // not count. A host that fails to initialize does not count either.
    return host.initialize() == 0 && host.getOsRelease() == kFetchIscsiHost;
}

} // namespace

// True at the first forbidden character; empty text has none and gives false. "host1:3260" gives
// false, while "host1;x", "a b" and a name with a slash or brackets give true.
bool containsShellMetacharacters(const std::string& text)
{
    static constexpr const char kForbidden[] = ";&/\\$|!#\"'(){}[]*?=><^` ";
    for (const char c : text) {
        // The cast matters where char is signed: a byte of 0x80 or above would be negative there
        // and be taken for a control character, which would reject non-ASCII text.
        const unsigned char byte = static_cast<unsigned char>(c);
        // Control characters end a line or a field wherever the value is used next, as the listed ones do.
        if (byte < 0x20 || byte == 0x7f || std::strchr(kForbidden, c) != nullptr)
            return true;
    }
    return false;
}

StorageMgmtController::StorageMgmtController(SessionContext& session) : BaseAgentController(session) {}

// The order counts. The disk manager session is closed first, then the services are stopped, and
// the states go last, in reverse order of their building. They are released in this body because
// they refer to the controller, whose members are all still alive here. After a failed init the
// slots are empty and the resets do nothing.
StorageMgmtController::~StorageMgmtController()
{
    closeDiskManagerSession();
    job_services::stopAndFree(services_, job_services::kClosePollMs, job_services::kCloseLimitMs, kStorageJobOwner);
    for (auto state = states_.rbegin(); state != states_.rend(); ++state)
        state->reset();
}

// Stays at kPhaseEnd once there, so repeated transitions cannot run past the last phase.
int StorageMgmtController::nextPhase(int phase) { return phase < kPhaseEnd ? phase + 1 : kPhaseEnd; }

// Gives 0 for a word that is not in the table, which is free for this use because numbers start at
// 1. The comparison is exact, including case.
int StorageMgmtController::opcodeNumber(const std::string& word)
{
    for (int number = 1; number <= kOpcodeCount; ++number)
        if (word == kOpcodeRows[number - 1].word)
            return number;
    return 0;
}

const char* StorageMgmtController::opcodeWord(int number)
{
    // The range check covers opcode_ being 0, its value before a request was recognized; the word
    // is then empty.
    return number >= 1 && number <= kOpcodeCount ? kOpcodeRows[number - 1].word : "";
}

int StorageMgmtController::init(const std::string& request)
{
    const int code = validateInput(request, 0);
    // The 0 accepts whichever operation the request names. States are built only for a valid
    // request, and after parseRequest has run.
    if (code == 0) {
        parseRequest(request);
        initStates();
        return 0;
    }
    const char* text = initFailureText(code);
    LOG_WARN("StorageMgmtController : error in input %s", text);
    // The appliance is told only if a session and a messenger exist; the caller gets the code in
    // either case.
    if (hasSession())
        if (MevEngineMessenger* messenger = getSession().getMessenger())
            messenger->sendError(code, text);
    return code;
}

// Reads the request into the members the states work from. An expectedOpcode other than 0 also
// demands that operation; on a mismatch opcode_ still keeps the number that was found. The return
// value is 0 or one of the kError codes.
int StorageMgmtController::validateInput(const std::string& text, int expectedOpcode)
{
    // Cleared before the first check, so that a second call neither adds to the lists of the first
    // nor leaves its operands behind when the new text is rejected early.
    opcode_ = 0;
    luns_.clear();
    targetLunId_.clear();
    vscsiLunIds_.clear();
    sanPorts_.clear();
    if (text.empty())
        return kErrorUnparsable;
    // Text that does not parse leaves an element without attributes: no opcode.
    XmlCommand request;
    request.parse(text);

    const std::string word = request.getAttribute(StorageMgmtNames::kOpcode);
    if (word.empty())
        return kErrorMissingOpcode;
    const int number = opcodeNumber(word);
    if (number == 0)
        return kErrorUnknownOpcode;
    opcode_ = number;
    if (expectedOpcode != 0 && number != expectedOpcode) {
        LOG_WARN("validateInput: Found opcode %s while expecting opcode %d\n", number, expectedOpcode);
        return kErrorUnknownOpcode;
    }

    // Scanning, the two removals, preparing volumes and replacing a LUN are the operations that
    // take a LUN list; for the others such children are ignored.
    const bool readsLuns = number == 1 || number == 2 || number == 3 || number == 12 || number == 13;
    for (XmlCommand* child = request.firstChild; child != nullptr; child = child->nextSibling) {
        if (readsLuns && child->name == StorageMgmtNames::kLun) {
            // findAttribute tells a missing attribute (null) from an empty one. A LUN without the
            // attribute is left out of the list, while a missing SCSI id does not keep it out.
            if (const char* uuid = child->findAttribute(StorageMgmtNames::kUuid)) {
                LunDescriptor lun;
                lun.lunId = uuid;
                lun.objectScsiId = child->getAttribute(StorageMgmtNames::kObjectScsiId);
                luns_.push_back(lun);
            }
        } else if (number == 13 && child->name == StorageMgmtNames::kTargetLun) {
            // If several target LUNs are given, the last one with an id wins.
            if (const char* uuid = child->findAttribute(StorageMgmtNames::kUuid))
                targetLunId_ = uuid;
        } else if (number == 4 && child->name == StorageMgmtNames::kVscsiLun) {
            if (const char* id = child->findAttribute(StorageMgmtNames::kVscsiLunCl))
                vscsiLunIds_.push_back(id);
        } else if (number == 4 && child->name == StorageMgmtNames::kMevSanPorts) {
            for (XmlCommand* element = child->firstChild; element != nullptr; element = element->nextSibling) {
                SanPortDetails port;
                // Each child is tried as an HBA port first and as an iSCSI adapter only if that
                // fails. One that is neither is logged and skipped, and the request stays valid.
                if (port.readHbaPort(element) != 0 && port.readIscsiAdapter(element) != 0) {
                    LOG_INFO("validateInput: Failed to parse mev sanport");
                    continue;
                }
                LOG_INFO("validateInput: san mev port wwnn %s wwpn %s", port.getNodeName(), port.getPortName());
                sanPorts_.push_back(port);
            }
        }
    }

    const std::string asmOptions = request.getAttribute(RequestOptionNames::kAsmOptions);
    if (!asmOptions.empty()) {
        std::string user;
        std::string password;
        getOptionValue(asmOptions, RequestOptionNames::kAsmUser, user);
        getDecryptedOptionValue(asmOptions, RequestOptionNames::kAsmPassword, password);
        // The ASM credentials go to the shared ASMInstance and not into this controller, so they
        // outlive the job. Requests without ASM options leave what is set there untouched.
        ASMInstance::instance()->setGridInfo(user, password);
    }

    const std::string target = request.getAttribute(StorageMgmtNames::kTarget);
    const std::string portal = request.getAttribute(StorageMgmtNames::kPortal);
    // Both values are tested before either is stored, so a rejected request leaves iscsiTarget_
    // and iscsiPortal_ unchanged. Absent values are empty and pass.
    if (containsShellMetacharacters(target) || containsShellMetacharacters(portal))
        return kErrorUnparsable;
    iscsiTarget_ = target;
    iscsiPortal_ = portal;

    logoff_ = request.getBoolAttribute(StorageMgmtNames::kLogoff);
    // Some flags are spelled with kYes and others with kTrue, and each is compared exactly: a flag
    // sent with the other's word counts as false, as does a missing one.
    mountVolumes_ = request.getAttribute(StorageMgmtNames::kMountVols) == StorageMgmtNames::kYes;
    renameDiskGroup_ = request.getAttribute(StorageMgmtNames::kRenameDg) == StorageMgmtNames::kYes;
    ignoreDependencies_ = request.getAttribute(StorageMgmtNames::kIgnoreDependencies) == StorageMgmtNames::kTrue;
    keepSession_ = request.getAttribute(StorageMgmtNames::kKeepSession) == StorageMgmtNames::kTrue;
    diskGroupName_ = request.getAttribute(StorageMgmtNames::kDgName);
    sendHeartBeat_ = request.getAttribute(StorageMgmtNames::kSendHeartBeat) == StorageMgmtNames::kYes;
    // On other hosts the attribute is not read and fetchIscsi_ keeps its value.
    if (heedsFetchIscsi())
        fetchIscsi_ = request.getAttribute(StorageMgmtNames::kFetchIscsi) == StorageMgmtNames::kTrue;

    // Kept only once all checks have passed.
    requestText_ = text;
    return 0;
}

// Builds the states for all operations, not just the requested one, because the phases visit each
// slot in turn and runOpcodePhase dereferences it without a null check. Calling it again replaces
// the states.
int StorageMgmtController::initStates()
{
    for (int number = 1; number <= kOpcodeCount; ++number) {
        std::unique_ptr<BaseAgentState>& state = states_[number - 1];
        switch (number) {
        case 1: state = std::make_unique<ScanMappedLuns>(*this); break;
        case 2: state = std::make_unique<RemoveMappedLuns>(*this); break;
        case 3: state = std::make_unique<RemoveUnmappedLuns>(*this); break;
        case 4: state = std::make_unique<CleanupStaleDevices>(*this); break;
        case 5: state = std::make_unique<GetSanPorts>(*this); break;
        case 6: state = std::make_unique<LogonIscsiTarget>(*this); break;
        case 7: state = std::make_unique<NasMount>(*this); break;
        case 8: state = std::make_unique<NasMountTest>(*this); break;
        case 9: state = std::make_unique<NasUnmount>(*this); break;
        case 10: state = std::make_unique<NasExport>(*this); break;
        case 11: state = std::make_unique<NasUnexportall>(*this); break;
        case 12: state = std::make_unique<PrepareVolumes>(*this); break;
        case 13: state = std::make_unique<ReplaceLun>(*this); break;
        case 14: state = std::make_unique<Convert2Vm>(*this); break;
        case 15: state = std::make_unique<ValidateP2V>(*this); break;
        case 16: state = std::make_unique<SapConfig>(*this); break;
        case 17: state = std::make_unique<SapRestore>(*this); break;
        case 18: state = std::make_unique<Convert2VmCleanup>(*this); break;
        case 19: state = std::make_unique<OptimOps>(*this); break;
        case 20: state = std::make_unique<ExecuteScript>(*this, *this); break;
        // Covers a number that the table has but this switch does not, so that its slot is filled
        // too.
        default: state = std::make_unique<UnbuiltStorageState>(*this, number); break;
        }
    }
    return 0;
}

// Sorts a state's outcome three ways. Success means the work is still under way, so nothing is
// passed on and the phase stays as it is. An unset result goes to the base controller as a success
// with code 0. Any other result, such as a failure, goes there unchanged.
int StorageMgmtController::processStateResult(ExecutionResult result)
{
    // The state waits for the appliance and reports again later.
    if (result.isSuccess())
        return 0;
    if (result.isUnset())
        return BaseAgentController::processStateResult(ExecutionResult(ExecutionResult::kStatusSuccess, 0));
    return BaseAgentController::processStateResult(result);
}

std::vector<ServiceProvider*> StorageMgmtController::listProviders()
{
    return ServiceProviderManager::instance()->getProviders();
}

// Operation n runs in phase n + 1: phase 2 runs number 1 and phase 14 runs number 13. The highest
// phase below kPhaseEnd must therefore not exceed kOpcodeCount + 1, or the index into states_
// would leave the array.
void StorageMgmtController::executeCurrentPhase()
{
    if (phase_ == kPhaseStartServices) {
        startServices();
    } else if (phase_ > kPhaseStartServices && phase_ < kPhaseEnd) {
        runOpcodePhase(phase_ - 1);
    } else if (phase_ == kPhaseEnd) {
        // The job's reply has gone: the link closes behind it and the job ends.
        if (hasSession())
            if (MevEngineMessenger* messenger = getSession().getMessenger())
                messenger->makeOffline(false);
        // Comes after makeOffline, since the messenger is reached through the session of the job
        // that ends here.
        notifyQuit(0);
    }
}

// Asks the providers for their storage services and blocks until all are running or the time limit
// passes. Only then is the move to the first operation scheduled; on a timeout no operation runs.
void StorageMgmtController::startServices()
{
    job_services::createAndStart(
        listProviders(), kServiceTypeStorageMgmt,
        [&](ServiceProvider& provider, StorageMgmtService** service) {
            return provider.createStorageMgmtService(service, &getSession());
        },
        [](StorageMgmtService&) {}, services_);
    if (!job_services::waitUntilAllRunning(services_, job_services::kStartPollMs, job_services::kStartLimitMs,
                                           kStorageJobOwner)) {
        // The appliance hears why nothing was done, in the reply its request expects.
        XmlCommand reply(StorageMgmtNames::kStorageMgmt);
        // The reply names the requested operation, so the appliance can match it to its request.
        // It is sent before finish, which reports the failure for the job itself.
        fillStorageMgmtReply(reply, opcodeWord(opcode_), job_services::kErrorNotStarted, true);
        sendStorageMgmtReply(*this, reply, "StorageMgmtController: Sending XML response to the client: %s");
        finish(ExecutionResult(ExecutionResult::kStatusFailed, job_services::kErrorNotStarted));
        return;
    }
    scheduleTransition();
}

void StorageMgmtController::runOpcodePhase(int number)
{
    BaseAgentState& state = *states_[number - 1];
    // The gate is asked before anything is logged or executed. If it is not a success, execute is
    // skipped and the gate itself becomes the phase's outcome: unset goes on as a success, a
    // failure is reported as one.
    const ExecutionResult gate = state.newResult();
    if (!gate.isSuccess()) {
        processStateResult(gate);
        return;
    }
    // The Optim list has no line, and a null pointer must not reach the "%s".
    if (const char* entryLine = kOpcodeRows[number - 1].entryLine)
        LOG_INFO("%s", entryLine);
    processStateResult(state.execute());
}

// May be called repeatedly: while the flag is set it returns 0 without touching the manager. The
// flag is set only on success, so a failed open can be tried again; a missing manager gives -1.
int StorageMgmtController::openDiskManagerSession()
{
    if (diskManagerSessionOpen_)
        return 0;
    OsdepVdsManager* manager = getVdsManager();
    const int code = manager != nullptr ? manager->openSession() : -1;
    if (code == 0)
        diskManagerSessionOpen_ = true;
    return code;
}

int StorageMgmtController::closeDiskManagerSession()
{
    if (!diskManagerSessionOpen_)
        return 0;
    OsdepVdsManager* manager = getVdsManager();
    const int code = manager != nullptr ? manager->closeSession() : -1;
    // After a failed close the flag stays set, so a later call, at the latest the one in the
    // destructor, tries again. Closing without an open session is a success.
    if (code == 0)
        diskManagerSessionOpen_ = false;
    return code;
}

// Must run before a storage request is dispatched, because the registry finds the controller by
// this name. The factory only constructs the controller for the session; the request itself is
// read later, in init.
void registerStorageMgmtJob()
{
    DispatchRegistry::instance().registerController(StorageMgmtNames::kStorageMgmt,
                                                    [](SessionContext& session) -> std::unique_ptr<BaseController> {
                                                        return std::make_unique<StorageMgmtController>(session);
                                                    });
}
