// The checkpoints and change-tracking reference points of a machine: listing, removing, turning a checkpoint into a
// reference point, and whether the machine can take production checkpoints at all.
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/virtual_machine_snapshot.h"
#include "hostagents/zurozira/hyperv/wmi_variants.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

#include <cctype>
#include <set>

namespace names = HyperVWmiNames;

namespace {

constexpr const char* kDestroySnapshot = "DestroySnapshot";
constexpr const char* kConvertToReferencePoint = "ConvertToReferencePoint";
constexpr const char* kDestroyReferencePoint = "DestroyReferencePoint";
constexpr const char* kVirtualSystemReferencePoint = "Msvm_VirtualSystemReferencePoint";
constexpr int32_t kReferencePointConsistent = 1;
// Log a running job's progress and a failure's texts.
constexpr uint32_t kCheckpointMethodFlags = kWmiReportJobProgress | kWmiLogMethodFailure;

// Serves checkpoints and reference points alike. The relative path kept in settingsPath is what
// the delete, convert and destroy calls later hand back to WMI to name the object; the machine's
// name and uuid come from the caller and are not read from the object.
std::shared_ptr<VirtualMachineSnapshot> snapshotOf(const WmiInstance& object, const std::string& vmName,
                                                   const std::string& vmUuid)
{
    auto snapshot = std::make_shared<VirtualMachineSnapshot>();
    snapshot->settingsPath = object.getRelPath();
    snapshot->elementName = object.getStringProperty(names::kElementName);
    snapshot->vmName = vmName;
    snapshot->vmUuid = vmUuid;
    return snapshot;
}

// A part of a configuration version ("8" of "8.0") as a number; false when it is not a decimal number.
bool versionPart(const std::string& text, uint64_t& value)
{
    // Nine digits at most keep the sum below far from overflowing, however long the text is.
    if (text.empty() || text.size() > 9)
        return false;
    value = 0;
    for (char c : text) {
        // The cast matters: isdigit is undefined for a negative char, which a non-ASCII byte can
        // be.
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
}

// Standard checkpoints can back a change-tracking backup from configuration version 6.2 on. A version that does
// not read as numbers is taken for an older one, the answer that keeps such a machine off that road.
bool versionBelow62(const std::string& version)
{
    // "8.0" splits into "8" and "0". Without a dot the whole text stands for both parts, so "8"
    // compares as 8.8. With a second dot, as in "6.2.1", the minor part "2.1" is no number and the
    // version counts as older.
    const size_t dot = version.find('.');
    const std::string majorText = dot == std::string::npos ? version : version.substr(0, dot);
    const std::string minorText = dot == std::string::npos ? version : version.substr(dot + 1);
    uint64_t major = 0, minor = 0;
    if (!versionPart(majorText, major) || !versionPart(minorText, minor))
        return true;
    // Compared as numbers because text order would put "10.0" before "6.2". "5.0" and "6.1" are
    // below, "6.2" and "10.0" are not.
    return major < 6 || (major == 6 && minor < 2);
}

} // namespace

// Returns true when the WMI method ends with code 0. Each other outcome, from a missing connection
// to a failed call, gives false.
bool HypervManagementService::deleteSnapshot(const std::shared_ptr<VirtualMachineSnapshot>& snapshot)
{
    const char* const self = "HypervManagementService::deleteSnapshot";
    // A null snapshot is tolerated up to here so that the two warnings below can still be logged,
    // with an empty machine name; it is refused after them.
    const std::string vmName = snapshot ? snapshot->vmName : std::string();
    if (!connected) {
        LOG_WARN("%s: Unable to delete snapshot of %s because the WMI requestor is not connected", self, vmName);
        return false;
    }
    if (!useV2Namespace) {
        LOG_WARN("%s: Unable to delete snapshot of %s because the v2 namespace is not in use", self, vmName);
        return false;
    }
    if (!snapshot)
        return false;
    auto in = requestor->getMethodInParameters(names::kVirtualSystemSnapshotService, kDestroySnapshot);
    // putString returns 0 on success, so a nonzero result means the parameter was not set and the
    // method must not be invoked.
    if (!in || in->putString("AffectedSnapshot", snapshot->settingsPath) != 0)
        return false;
    std::shared_ptr<WmiInstance> out;
    return requestor->invokeMethod(names::kVirtualSystemSnapshotService, kDestroySnapshot, in, out,
                                   kCheckpointMethodFlags)
               .code == 0;
}

// An empty list can mean a null machine, a machine that was not found, a failed query or simply no
// checkpoints. Callers cannot tell these apart from the result; a machine that was not found and a
// failed query leave a warning in the log.
std::vector<std::shared_ptr<VirtualMachineSnapshot>>
HypervManagementService::getRecoveryCheckpoints(const std::shared_ptr<VirtualMachine>& machine)
{
    std::vector<std::shared_ptr<VirtualMachineSnapshot>> checkpoints;
    if (!machine)
        return checkpoints;
    auto system = findComputerSystem(machine->name, machine->uuid);
    if (!system) {
        LOG_WARN("Unable to find the Msvm_ComputerSystem for VM %s, uuid %s", machine->name, machine->uuid);
        return checkpoints;
    }
    auto found = requestor->associatorsOf(system->getRelPath(), names::kVirtualSystemSettingData);
    if (!found) {
        LOG_WARN("Unable to find any %s for %s: %s", names::kVirtualSystemSettingData, system->getRelPath(),
                 requestor->getLastErrorText());
        return checkpoints;
    }
    // One settings object can come back more than once; a checkpoint is listed once, or it would be deleted twice.
    std::set<std::string> seen;
    // The machine's settings objects are of several kinds, so the type is tested first and ids of
    // other kinds never enter the set. insert reports false in its second member for an id already
    // seen, which skips the repeat. The loop ends at the first null from next.
    while (auto settings = found->next(lookupWaitMs()))
        if (settings->getStringProperty(names::kVirtualSystemType) == names::kSnapshotRecovery &&
            seen.insert(settings->getStringProperty(names::kInstanceId)).second)
            checkpoints.push_back(snapshotOf(*settings, machine->name, machine->uuid));
    return checkpoints;
}

// The result is a code: 0 when the machine can take a usable checkpoint, 1 for an unknown setting,
// 2 when checkpoints are disabled, 3 when the machine was not found, 4 for setting 5 on a version
// below 6.2, and 5 for setting 0. It does not follow the numbers of UserSnapshotType, so the two
// must not be mixed up.
int HypervManagementService::getCheckpointType(const std::string& name, const std::string& uuid)
{
    // Checkpoints are stored in the same WMI class as the machine's own settings; the type
    // condition keeps their rows out, which could otherwise be returned first.
    std::string query = "SELECT * FROM Msvm_VirtualSystemSettingData WHERE VirtualSystemType='" +
                        std::string(names::kSystemRealized) + "'";
    // The uuid wins when there is one, because Hyper-V allows several machines with one name. With
    // the name alone, the first match is taken. Both texts stand between single quotes in the
    // query and so pass through wqlLiteral.
    query += uuid.empty() ? " AND ElementName='" + wqlLiteral(name) + "'"
                          : " AND VirtualSystemIdentifier='" + wqlLiteral(uuid) + "'";
    auto settings = requestor->queryFirstInstance(query);
    if (!settings) {
        LOG_WARN("Hyper-V VM %s [uuid %s] was not found in WMI: %s", name, uuid, requestor->getLastErrorText());
        return 3;
    }
    const uint16_t userSnapshotType = settings->getUInt16Property(names::kUserSnapshotType);
    const std::string version = settings->getStringProperty(names::kVersion);
    switch (userSnapshotType) {
    case 0: return 5;
    case 2:
        LOG_INFO("Hyper-V VM %s is on VM version %s and checkpoints are disabled", name, version);
        return 2;
    case 3:
        LOG_INFO("Hyper-V VM %s is on VM version %s and configured to use Production Checkpoints with fallback to "
                 "Standard Checkpoints",
                 name, version);
        return 0;
    case 4:
        LOG_INFO("Hyper-V VM %s is on VM version %s and configured to use only Production Checkpoints", name, version);
        return 0;
    // Here the configuration version decides: "8.0" gives 0, while "5.0" or an unreadable version
    // gives 4.
    case 5: return versionBelow62(version) ? 4 : 0;
    default:
        LOG_WARN("Hyper-V VM %s has an unrecognized UserSnapshotType value of %d", name, userSnapshotType);
        return 1;
    }
}

// Converts the checkpoint, then looks up the reference point that the job produced. The pairs of
// disk id and change-tracking id are appended to disks, which is not cleared first, so a caller
// that wants this point's pairs alone must pass an empty vector.
std::shared_ptr<VirtualMachineSnapshot>
HypervManagementService::convertToReferencePoint(const std::shared_ptr<VirtualMachineSnapshot>& snapshot,
                                                 std::vector<std::pair<std::string, std::string>>& disks)
{
    if (!snapshot)
        return nullptr;
    auto in = requestor->getMethodInParameters(names::kVirtualSystemSnapshotService, kConvertToReferencePoint);
    if (!in || in->putString("AffectedSnapshot", snapshot->settingsPath) != 0)
        return nullptr;
    // The method takes its settings as the text of an embedded object, so an instance is spawned
    // from the class, filled and serialized.
    auto settingsClass = requestor->getInstance(names::kVirtualSystemReferencePointSettingData, 0);
    auto settings = settingsClass ? settingsClass->spawnInstance() : nullptr;
    // The order counts: toWmiXml writes the object as it is at that moment, so the consistency
    // level has to be put before it. Any failing step ends the call before WMI changes anything.
    if (!settings ||
        settings->put(names::kConsistencyLevel, hyperv_values::int32Value(kReferencePointConsistent)) != 0 ||
        in->putString("ReferencePointSettings", settings->toWmiXml()) != 0)
        return nullptr;
    std::shared_ptr<WmiInstance> out;
    if (requestor->invokeMethod(names::kVirtualSystemSnapshotService, kConvertToReferencePoint, in, out,
                                kCheckpointMethodFlags)
            .code != 0)
        return nullptr;
    // The method's output names its job, and the new reference point is reached as an object
    // associated with that job. Without an output object the path is empty.
    const std::string jobPath = out ? out->getStringProperty(names::kJob) : std::string();
    auto found = requestor->associatorsOf(jobPath, kVirtualSystemReferencePoint);
    std::shared_ptr<VirtualMachineSnapshot> point;
    // found does not change inside the loop; the condition covers a failed lookup, and the break
    // on a null object ends the walk. If several objects come back, the last one is returned,
    // while disks collects the pairs of them all.
    while (found) {
        auto object = found->next(lookupWaitMs());
        if (!object)
            break;
        point = snapshotOf(*object, snapshot->vmName, snapshot->vmUuid);
        const std::vector<std::string> diskIds = object->getStringArrayProperty("VirtualDiskIdentifiers");
        const std::vector<std::string> rctIds = object->getStringArrayProperty("ResilientChangeTrackingIdentifiers");
        // The two arrays belong together by position. The loop stops at the shorter one: three
        // disk ids with two tracking ids give two pairs.
        for (size_t i = 0; i < diskIds.size() && i < rctIds.size(); ++i)
            disks.emplace_back(diskIds[i], rctIds[i]);
    }
    // A null result from here differs from the earlier ones: the conversion call itself returned
    // 0, so the checkpoint may already have been converted although no point was found.
    if (!point)
        LOG_WARN("%s: Unable to find the newly created ReferencePoint", "HypervManagementService::convertToReferencePoint");
    return point;
}

// Follows the same path as getRecoveryCheckpoints, but asks for the reference point class
// directly. No type test is therefore needed, and each object that comes back gives one entry.
std::vector<std::shared_ptr<VirtualMachineSnapshot>>
HypervManagementService::getReferencePoint(const std::shared_ptr<VirtualMachine>& machine)
{
    std::vector<std::shared_ptr<VirtualMachineSnapshot>> points;
    if (!machine)
        return points;
    auto system = findComputerSystem(machine->name, machine->uuid);
    if (!system) {
        LOG_WARN("Unable to find the Msvm_ComputerSystem for VM %s, uuid %s", machine->name, machine->uuid);
        return points;
    }
    auto found = requestor->associatorsOf(system->getRelPath(), kVirtualSystemReferencePoint);
    if (!found) {
        LOG_WARN("Unable to find any %s for %s: %s", kVirtualSystemReferencePoint, system->getRelPath(),
                 requestor->getLastErrorText());
        return points;
    }
    while (auto object = found->next(lookupWaitMs()))
        points.push_back(snapshotOf(*object, machine->name, machine->uuid));
    return points;
}

// Takes an object from getReferencePoint or convertToReferencePoint, whose settingsPath names a
// reference point. A checkpoint's path belongs to deleteSnapshot instead, which calls another WMI
// service. As there, true means the method ended with code 0.
bool HypervManagementService::destroyReferencePoint(const std::shared_ptr<VirtualMachineSnapshot>& referencePoint)
{
    if (!referencePoint)
        return false;
    auto in = requestor->getMethodInParameters(names::kVirtualSystemReferencePointService, kDestroyReferencePoint);
    if (!in || in->putString("AffectedReferencePoint", referencePoint->settingsPath) != 0)
        return false;
    std::shared_ptr<WmiInstance> out;
    return requestor->invokeMethod(names::kVirtualSystemReferencePointService, kDestroyReferencePoint, in, out,
                                   kCheckpointMethodFlags)
               .code == 0;
}
