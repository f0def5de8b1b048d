/*
 * Builds the class texts of the host's resource pools from one table, kResourceKinds. For each row
 * that has a subtype name in the asked namespace it writes a pool, a capabilities object, the
 * association between them and four template settings. The pool, capability and association
 * classes go straight into `classes`. The templates are instances of classes that the caller
 * computes, so their text is handed back through `templates` and the caller must add it to those
 * classes, or the associations written here point at nothing.
 */
#include "hostagents/platform/hyperv_resource_pools.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"

#include <cstdint>
#include <iterator>
#include <vector>

namespace platform {

namespace {

// One row is one pool. className is the key under which templates are collected and classText the
// class name in their paths, so both must name the same class.
struct ResourceKind {
    const char* className; // lower case
    const wchar_t* classText;
    uint16_t resourceType;
    const wchar_t* v2Subtype;
    const wchar_t* v1Subtype; // none: the older namespace does not have it
};

// A row's position is its number in the InstanceIDs of both namespaces, with skipped rows counted:
// the older namespace has 0, 1, 2, 3, 6 and 7. A row put in the middle would renumber those after
// it, so new ones belong at the end.
const ResourceKind kResourceKinds[] = {
    {"msvm_resourceallocationsettingdata", L"Msvm_ResourceAllocationSettingData", 6,
     L"Microsoft:Hyper-V:Synthetic SCSI Controller", L"Microsoft Synthetic SCSI Controller"},
    {"msvm_resourceallocationsettingdata", L"Msvm_ResourceAllocationSettingData", 5,
     L"Microsoft:Hyper-V:Emulated IDE Controller", L"Microsoft Emulated IDE Controller"},
    {"msvm_resourceallocationsettingdata", L"Msvm_ResourceAllocationSettingData", 17,
     L"Microsoft:Hyper-V:Synthetic Disk Drive", L"Microsoft Synthetic Disk Drive"},
    {"msvm_resourceallocationsettingdata", L"Msvm_ResourceAllocationSettingData", 17,
     L"Microsoft:Hyper-V:Physical Disk Drive", L"Microsoft Physical Disk Drive"},
    {"msvm_resourceallocationsettingdata", L"Msvm_ResourceAllocationSettingData", 16,
     L"Microsoft:Hyper-V:Synthetic DVD Drive", nullptr},
    // Before 6.2 a virtual hard disk's settings are resource allocation settings.
    {"msvm_storageallocationsettingdata", L"Msvm_StorageAllocationSettingData", 31,
     L"Microsoft:Hyper-V:Virtual Hard Disk", nullptr},
    {"msvm_resourceallocationsettingdata", L"Msvm_ResourceAllocationSettingData", 31, nullptr,
     L"Microsoft Virtual Hard Disk"},
    {"msvm_syntheticethernetportsettingdata", L"Msvm_SyntheticEthernetPortSettingData", 10,
     L"Microsoft:Hyper-V:Synthetic Ethernet Port", L"Microsoft Synthetic Ethernet Port"},
    {"msvm_ethernetportallocationsettingdata", L"Msvm_EthernetPortAllocationSettingData", 33,
     L"Microsoft:Hyper-V:Ethernet Connection", nullptr},
};

std::wstring poolLiteral(const std::wstring& text) { return classFileLiteral(text); }

std::wstring poolKeyPath(const std::wstring& className, const std::wstring& instanceId)
{
    return className + L".InstanceID=" + quotePathValue(instanceId);
}

} // namespace

void hyperVResourcePoolClasses(bool v2, ComputedWmiClasses& classes, std::map<std::string, std::wstring>& templates)
{
    std::wstring pools = L"class Msvm_ResourcePool\n"
                         L"property InstanceID string key\n"
                         L"property PoolID string\n"
                         L"property ResourceType uint16\n"
                         L"property ResourceSubType string\n"
                         L"property Primordial boolean\n";
    std::wstring capabilities = L"class Msvm_AllocationCapabilities\n"
                                L"property InstanceID string key\n"
                                L"property ResourceType uint16\n"
                                L"property ResourceSubType string\n";
    std::wstring elementCapabilities = L"class Msvm_ElementCapabilities\n"
                                       L"qualifier Association\n"
                                       L"property ManagedElement ref key\n"
                                       L"property Capabilities ref:Msvm_AllocationCapabilities key\n";
    std::wstring defineCapabilities = L"class Msvm_SettingsDefineCapabilities\n"
                                      L"qualifier Association\n"
                                      L"property GroupComponent ref:Msvm_AllocationCapabilities key\n"
                                      L"property PartComponent ref key\n"
                                      L"property ValueRole uint16\n"
                                      L"property ValueRange uint16\n";
    for (size_t n = 0; n < std::size(kResourceKinds); ++n) {
        const ResourceKind& kind = kResourceKinds[n];
        const wchar_t* subtype = v2 ? kind.v2Subtype : kind.v1Subtype;
        // A null name means that this namespace lacks the subtype; the number n still moves on.
        if (!subtype)
            continue;
        const std::wstring number = std::to_wstring(n);
        // Row 0 gives Microsoft:Primordial\0, Microsoft:Capabilities\0 and, below,
        // Microsoft:Definition\0\Default.
        const std::wstring poolId = L"Microsoft:Primordial\\" + number;
        const std::wstring capabilitiesId = L"Microsoft:Capabilities\\" + number;
        const std::wstring type = std::to_wstring(kind.resourceType);
        pools += L"instance\n  InstanceID = " + poolLiteral(poolId) + L"\n  PoolID = \"\"\n  ResourceType = " + type +
                 L"\n  ResourceSubType = " + poolLiteral(subtype) + L"\n  Primordial = true\n";
        capabilities += L"instance\n  InstanceID = " + poolLiteral(capabilitiesId) + L"\n  ResourceType = " + type +
                        L"\n  ResourceSubType = " + poolLiteral(subtype) + L"\n";
        const std::wstring capabilitiesPath = poolKeyPath(L"Msvm_AllocationCapabilities", capabilitiesId);
        // The first step of a caller's way from a pool to its templates; both paths must repeat
        // the InstanceIDs written just above.
        elementCapabilities += L"instance\n  ManagedElement = " +
                               poolLiteral(poolKeyPath(L"Msvm_ResourcePool", poolId)) + L"\n  Capabilities = " +
                               poolLiteral(capabilitiesPath) + L"\n";
        // The default comes last, as Hyper-V does not promise it first.
        const struct {
            const wchar_t* name;
            uint16_t valueRole, valueRange;
        } roles[] = {{L"Minimum", 3, 1}, {L"Maximum", 3, 2}, {L"Increment", 3, 3}, {L"Default", 0, 0}};
        for (const auto& role : roles) {
            const std::wstring templateId = L"Microsoft:Definition\\" + number + L"\\" + role.name;
            // Rows of one class share an entry, so the text is appended: in the newer namespace
            // rows 0 to 4 put twenty instances under msvm_resourceallocationsettingdata. It holds
            // instances without a class statement, because the caller sets it behind its own.
            templates[kind.className] += L"instance\n  InstanceID = " + poolLiteral(templateId) +
                                         L"\n  ResourceType = " + type + L"\n  ResourceSubType = " +
                                         poolLiteral(subtype) + L"\n  ElementName = " +
                                         poolLiteral(std::wstring(role.name) + L" Settings") + L"\n";
            // ValueRole and ValueRange, not the template's name, are what the association tells a
            // caller about the template's part.
            defineCapabilities += L"instance\n  GroupComponent = " + poolLiteral(capabilitiesPath) +
                                  L"\n  PartComponent = " + poolLiteral(poolKeyPath(kind.classText, templateId)) +
                                  L"\n  ValueRole = " + std::to_wstring(role.valueRole) + L"\n  ValueRange = " +
                                  std::to_wstring(role.valueRange) + L"\n";
        }
    }
    // The four texts were gathered across the rows and are added once, so each class is defined a
    // single time.
    classes.emplace_back("(hyperv) Msvm_ResourcePool", pools);
    classes.emplace_back("(hyperv) Msvm_AllocationCapabilities", capabilities);
    classes.emplace_back("(hyperv) Msvm_ElementCapabilities", elementCapabilities);
    classes.emplace_back("(hyperv) Msvm_SettingsDefineCapabilities", defineCapabilities);
}

} // namespace platform
