// The recipe every change of a machine's hardware shares: a template of default settings for the kind of resource,
// copied and filled by the caller, handed to the management service as embedded-instance text.
#include "hostagents/zurozira/hyperv/resource_settings.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/wmi_enumerator.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/common/wmi_requestor.h"
#include "hostagents/zurozira/constants/hyperv_wmi_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/error_record.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include <boost/algorithm/string/predicate.hpp>

namespace names = HyperVWmiNames;

namespace {

// Log a running job's progress and a failure's texts.
constexpr uint32_t kResourceMethodFlags = kWmiReportJobProgress | kWmiLogMethodFailure;
// The ValueRole by which getDefaultSettingsFromPool recognises the reference to the default
// template among a capabilities' references.
constexpr int32_t kDefaultValueRole = 0;
// A limit for the enumerations of the free helpers, which have no service object and its limit: as long as the
// service's default.
constexpr int32_t kTemplateLookupWaitMs = 30 * 60 * 1000;

// The capabilities route: the template of the subtype (in any letter case) whose InstanceID ends in "Default" (in
// any case) among the capabilities' settings of the result class.
std::shared_ptr<WmiInstance> defaultFromCapabilities(WmiRequestor& requestor, const std::string& subType,
                                                     const char* resultClass, int32_t waitMs)
{
    // An empty subtype ends here, before any query is sent.
    if (subType.empty())
        return nullptr;
    auto capabilities = requestor.queryFirstInstance("SELECT * FROM Msvm_AllocationCapabilities WHERE ResourceSubType = '" +
                                                     wqlLiteral(subType) + "'");
    if (!capabilities)
        return nullptr;
    // The result class narrows the associators to one kind of settings, which is how the three
    // callers get different template classes out of the same search.
    auto templates = requestor.associatorsOf(capabilities->getRelPath(), names::kSettingsDefineCapabilities, "", "",
                                             resultClass, "", "");
    if (!templates)
        return nullptr;
    // The limit goes to each step of the enumeration, not to the walk as a whole. Both tests must
    // hold: for a matching subtype an id ending in "\default" is taken and one ending in
    // "\Maximum" is passed over.
    while (auto candidate = templates->next(waitMs))
        if (boost::iequals(candidate->getStringProperty(names::kResourceSubType), subType) &&
            boost::iends_with(candidate->getStringProperty(names::kInstanceId), "Default"))
            return candidate;
    return nullptr;
}

} // namespace

std::shared_ptr<WmiInstance> getDefaultPortAllocationSettings(WmiRequestor& requestor, const std::string& subType)
{
    return defaultFromCapabilities(requestor, subType, names::kEthernetPortAllocationSettingData,
                                   kTemplateLookupWaitMs);
}

void makeStringArrayVariant(const std::string& text, platform::Variant& variant)
{
    // Cleared first, so that what the variant held is released and a failed array creation below
    // leaves it empty instead of holding the old value.
    platform::variantClear(&variant);
    const std::wstring wide = platform::fromUtf8(text);
    platform::SAFEARRAY* array = platform::safeArrayCreateVector(platform::VT_BSTR, 0, 1);
    if (!array)
        return;
    platform::BSTR element = platform::sysAllocStringLen(wide.data(), static_cast<uint32_t>(wide.size()));
    // The array keeps its own copy of the string, which is why the local BSTR is freed right
    // after.
    platform::safeArrayPutElement(array, 0, element);
    platform::sysFreeString(element);
    // Type and pointer are set together once the array is filled. From here the variant owns the
    // array, and clearing the variant releases it.
    variant.vt = platform::VT_ARRAY | platform::VT_BSTR;
    variant.parray = array;
}

std::shared_ptr<WmiInstance> HypervManagementService::getDefaultResourceSettings(const std::string& subType)
{
    return defaultFromCapabilities(*requestor, subType, names::kResourceAllocationSettingData, lookupWaitMs());
}

std::shared_ptr<WmiInstance> HypervManagementService::getDefaultSyntheticPortSettings(const std::string& subType)
{
    return defaultFromCapabilities(*requestor, subType, names::kSyntheticEthernetPortSettingData, lookupWaitMs());
}

// The second route to a template, which does not look at InstanceID. It goes from the subtype's
// primordial pool to the pool's capabilities, then over the references that tie settings to those
// capabilities, and loads the settings named by the reference whose ValueRole is 0.
std::shared_ptr<WmiInstance> HypervManagementService::getDefaultSettingsFromPool(const std::string& subType)
{
    auto pool = requestor->queryFirstInstance("select * from Msvm_ResourcePool where ResourceSubType = '" +
                                              wqlLiteral(subType) + "' and Primordial = True");
    if (!pool)
        return nullptr;
    auto found = requestor->associatorsOf(pool->getRelPath(), names::kElementCapabilities, "", "",
                                          names::kAllocationCapabilities, "", "");
    auto capabilities = found ? found->next(lookupWaitMs()) : nullptr;
    if (!capabilities)
        return nullptr;
    auto references = requestor->referencesOf(capabilities->getRelPath(), "", names::kSettingsDefineCapabilities, "");
    if (!references)
        return nullptr;
    // The first default reference decides: what getInstance gives for its PartComponent is
    // returned as it is, and later references are not tried.
    while (auto reference = references->next(lookupWaitMs()))
        if (reference->getIntProperty(names::kValueRole) == kDefaultValueRole)
            return requestor->getInstance(reference->getStringProperty(names::kPartComponent), 0);
    return nullptr;
}

// Adds one filled settings instance to a machine and returns the resource created from it, or
// null. The v2 namespace adds to the machine's active settings, the older one to the computer
// system itself. Method, target parameter, settings parameter and result list all hang on the same
// flag, so a change to one of these choices must be matched in the others.
std::shared_ptr<WmiInstance> HypervManagementService::addSystemResource(
    const std::shared_ptr<WmiInstance>& managementService, const std::shared_ptr<WmiInstance>& computerSystem,
    const std::shared_ptr<WmiInstance>& settings)
{
    if (!managementService || !computerSystem || !settings)
        return nullptr;
    const char* method = useV2Namespace ? names::kAddResourceSettings : names::kAddVirtualSystemResources;
    std::string target;
    if (useV2Namespace) {
        auto active = getActiveSettingData(computerSystem);
        target = active ? active->getRelPath() : std::string();
    } else {
        target = computerSystem->getRelPath();
    }
    // The in-parameters are looked up by the service's class name, while the call below goes to
    // the service instance the caller passed in.
    auto in = requestor->getMethodInParameters(names::kVirtualSystemManagementService, method);
    if (!in ||
        in->putString(useV2Namespace ? names::kAffectedConfiguration : names::kTargetSystem, target) != 0 ||
        !in->setProperty(useV2Namespace ? names::kResourceSettings : names::kResourceSettingData,
                         {settings->toCimXml()}))
        return nullptr;
    std::shared_ptr<WmiInstance> out;
    WmiMethodResult result = requestor->invokeMethod(managementService, method, in, out, kResourceMethodFlags);
    // The text is stored for the thread because the caller gets nothing but null back.
    if (result.code != 0) {
        storeThreadFailure(result.errorDescription);
        return nullptr;
    }
    const std::vector<std::string> added =
        out ? out->getStringArrayProperty(useV2Namespace ? names::kResultingResourceSettings : names::kNewResources)
            : std::vector<std::string>();
    // Result code 0 alone does not count as success: without a path in the result list there is no
    // resource to return, so this is stored as a failure with a text of its own.
    if (added.empty()) {
        const char* message = "New resource not found even when job completed successfully";
        LOG_WARN("%s", message);
        storeThreadFailure(message);
        return nullptr;
    }
    // The method gives paths, not objects, so the new resource is loaded by its path. One settings
    // text was sent, so the first path is the one wanted.
    return requestor->getInstance(added.front(), 0);
}
