#include "hostagents/platform/hyperv_vm_wmi.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/decimal_text.h"
#include "hostagents/platform/hyperv_image_wmi.h"
#include "hostagents/platform/os_version.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_method_handlers.h"
#include "hostagents/platform/wmi_object_path.h"
#include "hostagents/platform/wmi_object_text.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <dirent.h>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace platform {

namespace {

constexpr uint32_t kJobStarted = 4096;
constexpr uint32_t kInvalidParameter = 32773;
constexpr uint32_t kInvalidState = 32775;
constexpr uint64_t kRunning = 2;
constexpr uint64_t kOff = 3;

const char* const kMachinesFolder = "hyperv/vms";

struct AdapterConf {
    bool legacy = false;
    std::string name;
    std::string mac;
    std::string switchName;
    std::vector<std::string> addresses;
};

struct FailConf {
    enum class Kind { Refuse, FailedJob, Running } kind = Kind::Refuse;
    uint32_t code = 0;
};

struct MachineConf {
    std::string uuid;
    std::string name;
    uint64_t state = kOff;
    uint64_t replication = 0;
    uint64_t generation = 1;
    bool secureBoot = false;
    uint64_t processors = 1;
    bool limitProcessorFeatures = false;
    uint64_t memory = 1024;
    bool dynamicMemory = false;
    uint64_t targetMemoryBuffer = 0;
    uint64_t reservation = 0;
    uint64_t limit = 0;
    bool kvpComponent = false;
    std::vector<std::pair<std::string, std::string>> kvp;
    std::string shutdown = "no";
    std::vector<AdapterConf> adapters;
    std::vector<std::string> checkpoints;
    std::map<std::string, FailConf> fails; // by lower-case method name
};

std::string lower(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

std::vector<std::string> split(const std::string& text, char separator)
{
    std::vector<std::string> parts;
    std::string part;
    std::istringstream in(text);
    while (std::getline(in, part, separator))
        parts.push_back(part);
    if (!text.empty() && text.back() == separator)
        parts.emplace_back();
    return parts;
}

bool folderExists(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A machine's identifier names its file: letters, digits, "-", "_", "{" and "}" only.
bool validUuid(const std::string& uuid)
{
    if (uuid.empty())
        return false;
    for (char c : uuid)
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-' && c != '_' && c != '{' && c != '}')
            return false;
    return true;
}

std::string machineFile(const std::string& uuid) { return platformPath(kMachinesFolder) + "/" + uuid + ".conf"; }

bool readFlag(const std::string& value, bool& flag)
{
    if (value == "1" || lower(value) == "yes" || lower(value) == "true")
        flag = true;
    else if (value == "0" || lower(value) == "no" || lower(value) == "false")
        flag = false;
    else
        return false;
    return true;
}

// False with the reason for a line this reader does not understand.
bool readMachine(const std::string& uuid, const std::string& text, MachineConf& vm, std::string& error)
{
    vm.uuid = uuid;
    std::istringstream lines(text);
    std::string line;
    int number = 0;
    while (std::getline(lines, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos) {
            error = "line " + std::to_string(number) + ": no \"=\"";
            return false;
        }
        const std::string key = lower(line.substr(0, equals));
        const std::string value = line.substr(equals + 1);
        const std::map<std::string, uint64_t*> numbers = {{"state", &vm.state},
                                                          {"replication", &vm.replication},
                                                          {"generation", &vm.generation},
                                                          {"processors", &vm.processors},
                                                          {"memory", &vm.memory},
                                                          {"targetmemorybuffer", &vm.targetMemoryBuffer},
                                                          {"reservation", &vm.reservation},
                                                          {"limit", &vm.limit}};
        const std::map<std::string, bool*> flags = {{"secureboot", &vm.secureBoot},
                                                    {"limitprocessorfeatures", &vm.limitProcessorFeatures},
                                                    {"dynamicmemory", &vm.dynamicMemory}};
        bool valid = true;
        if (key == "name") {
            vm.name = value;
        } else if (numbers.count(key)) {
            const uint64_t max = key == "state" || key == "replication" ? 0xFFFF
                                 : key == "targetmemorybuffer"          ? UINT32_MAX
                                                                        : UINT64_MAX;
            valid = readDecimal(value, max, *numbers.at(key));
        } else if (flags.count(key)) {
            valid = readFlag(value, *flags.at(key));
        } else if (key == "kvp") {
            vm.kvpComponent = true;
            const size_t blank = value.find(' ');
            if (!value.empty())
                vm.kvp.emplace_back(value.substr(0, blank), blank == std::string::npos ? "" : value.substr(blank + 1));
        } else if (key == "checkpoint") {
            vm.checkpoints.push_back(value);
        } else if (key == "shutdown") {
            vm.shutdown = lower(value);
            valid = vm.shutdown == "yes" || vm.shutdown == "no" || vm.shutdown == "ignore";
        } else if (key == "adapter") {
            std::vector<std::string> parts = split(value, '|');
            valid = parts.size() == 5 && (parts[0] == "synthetic" || parts[0] == "legacy");
            if (valid) {
                AdapterConf adapter{parts[0] == "legacy", parts[1], parts[2], parts[3], {}};
                if (!parts[4].empty())
                    adapter.addresses = split(parts[4], ',');
                vm.adapters.push_back(adapter);
            }
        } else if (key == "fail") {
            std::vector<std::string> words = split(value, ' ');
            FailConf fail;
            uint64_t code = 0;
            if (words.size() == 2 && words[1] == "running")
                fail.kind = FailConf::Kind::Running;
            else if (words.size() == 3 && words[1] == "job" && readDecimal(words[2], UINT32_MAX, code))
                fail.kind = FailConf::Kind::FailedJob;
            else if (words.size() != 2 || !readDecimal(words[1], UINT32_MAX, code))
                valid = false;
            fail.code = static_cast<uint32_t>(code);
            if (valid)
                vm.fails[lower(words[0])] = fail;
        } else {
            valid = false;
        }
        if (!valid) {
            error = "line " + std::to_string(number) + ": " + line + " is not understood";
            return false;
        }
    }
    if (vm.generation != 1 && vm.generation != 2) {
        error = "generation must be 1 or 2";
        return false;
    }
    return true;
}

bool loadMachine(const std::string& uuid, MachineConf& vm)
{
    std::string text, error;
    return validUuid(uuid) && readWholeFile(machineFile(uuid), text) && readMachine(uuid, text, vm, error);
}

// The machines in file-name order; the first file that cannot be read gives its reason instead.
std::vector<MachineConf> listMachines(std::string& error)
{
    std::vector<std::string> names;
    const std::string folder = platformPath(kMachinesFolder);
    if (DIR* dir = ::opendir(folder.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
                names.push_back(name.substr(0, name.size() - 5));
        }
        ::closedir(dir);
    }
    std::sort(names.begin(), names.end());
    std::vector<MachineConf> machines;
    for (const std::string& uuid : names) {
        MachineConf vm;
        std::string text;
        if (!validUuid(uuid))
            error = "the name is not a machine identifier";
        else if (!readWholeFile(machineFile(uuid), text))
            error = "cannot be read";
        else
            readMachine(uuid, text, vm, error);
        if (!error.empty()) {
            error = std::string(kMachinesFolder) + "/" + uuid + ".conf: " + error;
            return {};
        }
        machines.push_back(std::move(vm));
    }
    return machines;
}

// Rewrites the machine's state line (the other lines stay as they are).
bool writeMachineState(const std::string& uuid, uint64_t state)
{
    std::string text;
    if (!readWholeFile(machineFile(uuid), text))
        return false;
    std::istringstream lines(text);
    std::string line, out;
    bool written = false;
    while (std::getline(lines, line)) {
        if (!written && lower(line).rfind("state=", 0) == 0) {
            line = "state=" + std::to_string(state);
            written = true;
        }
        out += line + "\n";
    }
    if (!written)
        out += "state=" + std::to_string(state) + "\n";
    return writeFileAtomically(machineFile(uuid), out, 0600) == 0;
}

std::wstring w(const std::string& text) { return fromUtf8(text); }
std::wstring literal(const std::string& text) { return classFileLiteral(fromUtf8(text)); }
std::wstring literalW(const std::wstring& text) { return classFileLiteral(text); }

std::wstring systemPath(const std::string& uuid)
{
    return L"Msvm_ComputerSystem.CreationClassName=\"Msvm_ComputerSystem\",Name=" + quotePathValue(w(uuid));
}

std::wstring instancePath(const wchar_t* className, const std::string& instanceId)
{
    return std::wstring(className) + L".InstanceID=" + quotePathValue(w(instanceId));
}

std::wstring devicePath(const wchar_t* className, const std::string& deviceId)
{
    return std::wstring(className) + L".DeviceID=" + quotePathValue(w(deviceId));
}

// A guest key-value item as Hyper-V hands it out: the embedded instance's XML text.
std::string kvpItemXml(const std::string& name, const std::string& data)
{
    return "<INSTANCE CLASSNAME=\"Msvm_KvpExchangeDataItem\"><PROPERTY NAME=\"Data\" TYPE=\"string\"><VALUE>" +
           toUtf8(escapeXml(w(data))) + "</VALUE></PROPERTY><PROPERTY NAME=\"Name\" TYPE=\"string\"><VALUE>" +
           toUtf8(escapeXml(w(name))) +
           "</VALUE></PROPERTY><PROPERTY NAME=\"Source\" TYPE=\"uint16\"><VALUE>2</VALUE></PROPERTY></INSTANCE>";
}

std::wstring textArray(const std::vector<std::string>& texts)
{
    std::wstring out = L"[";
    for (size_t i = 0; i < texts.size(); ++i)
        out += (i ? L", " : L"") + literal(texts[i]);
    return out + L"]";
}

std::wstring boolText(bool value) { return value ? L"true" : L"false"; }

// The text of each class, filled machine by machine.
struct ClassTexts {
    std::wstring systems, service, settings, defineState, snapshots, processors, memory, synthetic, emulated,
        allocations, guestNetworks, settingComponents, settingDataComponents, kvp, shutdown, systemDevices;
};

void addMachine(const MachineConf& vm, bool v2, ClassTexts& t)
{
    const std::wstring system = systemPath(vm.uuid);
    t.systems += L"instance\n  CreationClassName = \"Msvm_ComputerSystem\"\n  Name = " + literal(vm.uuid) +
                 L"\n  ElementName = " + literal(vm.name) + L"\n  Caption = \"Virtual Machine\"\n  EnabledState = " +
                 std::to_wstring(vm.state) + L"\n  ReplicationMode = " + std::to_wstring(vm.replication) + L"\n";

    const std::string settingsId = "Microsoft:" + vm.uuid;
    const std::wstring settings = instancePath(L"Msvm_VirtualSystemSettingData", settingsId);
    t.settings += L"instance\n  InstanceID = " + literal(settingsId) + L"\n  ElementName = " + literal(vm.name) +
                  L"\n  Description = \"Active settings for the virtual machine.\"\n  VirtualSystemIdentifier = " +
                  literal(vm.uuid) + L"\n";
    if (v2)
        t.settings += L"  VirtualSystemSubType = \"Microsoft:Hyper-V:SubType:" + std::to_wstring(vm.generation) +
                      L"\"\n  SecureBootEnabled = " + boolText(vm.secureBoot) + L"\n";
    t.defineState +=
        L"instance\n  ManagedElement = " + literalW(system) + L"\n  SettingData = " + literalW(settings) + L"\n";
    auto component = [&](const std::wstring& part) {
        t.settingComponents +=
            L"instance\n  GroupComponent = " + literalW(settings) + L"\n  PartComponent = " + literalW(part) + L"\n";
    };

    const std::string processorId = settingsId + ":Processor";
    t.processors += L"instance\n  InstanceID = " + literal(processorId) + L"\n  ResourceSubType = " +
                    (v2 ? L"\"Microsoft:Hyper-V:Processor\"" : L"\"Microsoft Processor\"") + L"\n  VirtualQuantity = " +
                    std::to_wstring(vm.processors) + L"\n  LimitProcessorFeatures = " +
                    boolText(vm.limitProcessorFeatures) + L"\n";
    component(instancePath(L"Msvm_ProcessorSettingData", processorId));

    const std::string memoryId = settingsId + ":Memory";
    t.memory += L"instance\n  InstanceID = " + literal(memoryId) + L"\n  ResourceSubType = " +
                (v2 ? L"\"Microsoft:Hyper-V:Memory\"" : L"\"Microsoft Virtual Machine Memory\"") +
                L"\n  VirtualQuantity = " + std::to_wstring(vm.memory) + L"\n  DynamicMemoryEnabled = " +
                boolText(vm.dynamicMemory) + L"\n  TargetMemoryBuffer = " + std::to_wstring(vm.targetMemoryBuffer) +
                L"\n  Reservation = " + std::to_wstring(vm.reservation) + L"\n  Limit = " + std::to_wstring(vm.limit) +
                L"\n";
    component(instancePath(L"Msvm_MemorySettingData", memoryId));

    // The adapters of a settings object: the machine's active settings, and a copy in each checkpoint's.
    auto addPorts = [&](const std::string& ownerId, const std::wstring& owner) {
        for (size_t i = 0; i < vm.adapters.size(); ++i) {
            const AdapterConf& adapter = vm.adapters[i];
            const wchar_t* portClass =
                adapter.legacy ? L"Msvm_EmulatedEthernetPortSettingData" : L"Msvm_SyntheticEthernetPortSettingData";
            const std::string portId = ownerId + ":Port" + std::to_string(i);
            const std::wstring subtype =
                adapter.legacy
                    ? (v2 ? L"Microsoft:Hyper-V:Emulated Ethernet Port" : L"Microsoft Emulated Ethernet Port")
                    : (v2 ? L"Microsoft:Hyper-V:Synthetic Ethernet Port" : L"Microsoft Synthetic Ethernet Port");
            (adapter.legacy ? t.emulated : t.synthetic) +=
                L"instance\n  InstanceID = " + literal(portId) + L"\n  ResourceSubType = " + literalW(subtype) +
                L"\n  ElementName = " + literal(adapter.name) + L"\n  Caption = " +
                (adapter.legacy ? L"\"Legacy Network Adapter\"" : L"\"Virtual Ethernet Port\"") + L"\n  Address = " +
                literal(adapter.mac) + L"\n";
            const std::wstring port = instancePath(portClass, portId);
            t.settingComponents +=
                L"instance\n  GroupComponent = " + literalW(owner) + L"\n  PartComponent = " + literalW(port) + L"\n";
            const std::string allocationId = portId + ":Allocation";
            t.allocations += L"instance\n  InstanceID = " + literal(allocationId) + L"\n  LastKnownSwitchName = " +
                             literal(adapter.switchName) + L"\n";
            const std::string guestId = "Microsoft:GuestNetwork:" + portId;
            t.guestNetworks += L"instance\n  InstanceID = " + literal(guestId) + L"\n  IPAddresses = " +
                               textArray(adapter.addresses) + L"\n";
            for (const std::wstring& part : {instancePath(L"Msvm_EthernetPortAllocationSettingData", allocationId),
                                             instancePath(L"Msvm_GuestNetworkAdapterConfiguration", guestId)})
                t.settingDataComponents += L"instance\n  GroupComponent = " + literalW(port) + L"\n  PartComponent = " +
                                           literalW(part) + L"\n";
        }
    };
    addPorts(settingsId, settings);
    for (size_t n = 0; n < vm.checkpoints.size(); ++n) {
        const std::string checkpointId = settingsId + ":Checkpoint" + std::to_string(n);
        const std::wstring checkpoint = instancePath(L"Msvm_VirtualSystemSettingData", checkpointId);
        t.settings += L"instance\n  InstanceID = " + literal(checkpointId) + L"\n  ElementName = " +
                      literal(vm.checkpoints[n]) +
                      L"\n  Description = \"Checkpoint settings for the virtual machine.\"\n"
                      L"  VirtualSystemIdentifier = " +
                      literal(vm.uuid) + L"\n";
        t.snapshots +=
            L"instance\n  Antecedent = " + literalW(system) + L"\n  Dependent = " + literalW(checkpoint) + L"\n";
        addPorts(checkpointId, checkpoint);
    }

    auto device = [&](const std::wstring& part) {
        t.systemDevices +=
            L"instance\n  GroupComponent = " + literalW(system) + L"\n  PartComponent = " + literalW(part) + L"\n";
    };
    if (vm.kvpComponent) {
        std::vector<std::string> items;
        for (const auto& [name, data] : vm.kvp)
            items.push_back(kvpItemXml(name, data));
        const std::string id = "Microsoft:" + vm.uuid + ":KvpExchange";
        t.kvp += L"instance\n  DeviceID = " + literal(id) + L"\n  SystemName = " + literal(vm.uuid) +
                 L"\n  GuestIntrinsicExchangeItems = " + textArray(items) + L"\n";
        device(devicePath(L"Msvm_KvpExchangeComponent", id));
    }
    if (vm.shutdown != "no") {
        const std::string id = "Microsoft:" + vm.uuid + ":Shutdown";
        t.shutdown += L"instance\n  DeviceID = " + literal(id) + L"\n  SystemName = " + literal(vm.uuid) + L"\n";
        device(devicePath(L"Msvm_ShutdownComponent", id));
    }
}

// --- the methods -------------------------------------------------------------------------------------------------

std::wstring parameterText(const WbemObjectPtr& object, const wchar_t* name)
{
    Variant value, converted;
    if (!object || object->get(name, &value, nullptr) != S_OK || value.vt == VT_NULL || value.vt == VT_EMPTY)
        return {};
    if (!succeeded(variantChangeType(&converted, &value, 0, VT_BSTR)))
        return {};
    return std::wstring(converted.bstrVal, sysStringLen(converted.bstrVal));
}

void setOut(WmiMethodCall& call, uint32_t returnValue, const std::wstring& job)
{
    if (!call.out)
        return;
    if (Variant* slot = call.out->mutableValue(L"ReturnValue")) {
        variantClear(slot);
        slot->vt = VT_UI4;
        slot->ulVal = returnValue;
    }
    if (Variant* slot = call.out->mutableValue(L"Job"); slot && !job.empty()) {
        variantClear(slot);
        slot->vt = VT_BSTR;
        slot->bstrVal = sysAllocString(job.c_str());
    }
}

// What the class file says for a call that no machine file backs: its "fail" or "answer" line, else not supported.
HRESULT classFileAnswer(WmiMethodCall& call)
{
    const WbemMethodDef* method = call.target->classDef().method(call.methodName);
    if (!method)
        return WBEM_E_INVALID_METHOD;
    if (method->answerFailure != 0)
        return method->answerFailure;
    if (method->answer.empty() || !call.out)
        return WBEM_E_NOT_SUPPORTED;
    for (const auto& [name, value] : method->answer)
        if (Variant* slot = call.out->mutableValue(name))
            variantCopy(slot, &value);
    return WBEM_S_NO_ERROR;
}

// Runs a request on the machine: its "fail" line, a refusal, or the change followed by a completed job.
HRESULT runRequest(WmiMethodCall& call, const MachineConf& vm, uint32_t refusal, const std::function<bool()>& change)
{
    auto fail = vm.fails.find(lower(toUtf8(call.methodName)));
    if (fail != vm.fails.end()) {
        switch (fail->second.kind) {
        case FailConf::Kind::Refuse: setOut(call, fail->second.code, L""); return WBEM_S_NO_ERROR;
        case FailConf::Kind::FailedJob:
            setOut(call, kJobStarted,
                   recordHyperVJob(call.methodName, fail->second.code, "The operation failed.", std::nullopt));
            return WBEM_S_NO_ERROR;
        case FailConf::Kind::Running:
            setOut(call, kJobStarted, recordRunningHyperVJob(call.methodName));
            return WBEM_S_NO_ERROR;
        }
    }
    if (refusal != 0) {
        setOut(call, refusal, L"");
        return WBEM_S_NO_ERROR;
    }
    if (!change())
        return WBEM_E_FAILED;
    std::wstring job = recordHyperVJob(call.methodName, 0, "", std::nullopt);
    if (job.empty())
        return WBEM_E_FAILED;
    setOut(call, kJobStarted, job);
    return WBEM_S_NO_ERROR;
}

// The machine a call names, when the namespace holds the machines and its file exists.
bool machineOfCall(const WmiMethodCall& call, const std::wstring& uuid, MachineConf& vm)
{
    return hasHyperVMachines(call.nameSpace) && loadMachine(toUtf8(uuid), vm);
}

HRESULT requestStateChange(WmiMethodCall& call)
{
    MachineConf vm;
    if (!machineOfCall(call, parameterText(call.target, L"Name"), vm))
        return classFileAnswer(call);
    uint64_t requested = 0;
    readDecimal(toUtf8(parameterText(call.in, L"RequestedState")), 0xFFFF, requested);
    // Pausing (9 in the newer namespace) shows as 32768.
    const uint64_t target = requested == 9 ? 32768 : requested;
    uint32_t refusal = 0;
    if (target != 2 && target != 3 && target != 6 && target != 32768)
        refusal = kInvalidParameter;
    else if (target == vm.state)
        refusal = kInvalidState;
    return runRequest(call, vm, refusal, [&] { return writeMachineState(vm.uuid, target); });
}

HRESULT initiateShutdown(WmiMethodCall& call)
{
    MachineConf vm;
    if (!machineOfCall(call, parameterText(call.target, L"SystemName"), vm))
        return classFileAnswer(call);
    const uint32_t refusal = vm.state != kRunning ? kInvalidState : 0;
    // A guest that ignores the request keeps running after the job.
    return runRequest(call, vm, refusal, [&] { return vm.shutdown == "ignore" || writeMachineState(vm.uuid, kOff); });
}

HRESULT destroySystem(WmiMethodCall& call, const wchar_t* parameter)
{
    WbemObjectPath path;
    std::wstring uuid;
    if (parseObjectPath(parameterText(call.in, parameter), path))
        for (const auto& key : path.keys)
            if (equalsNoCase(key.name, L"Name"))
                uuid = key.value;
    MachineConf vm;
    if (!hasHyperVMachines(call.nameSpace))
        return classFileAnswer(call);
    if (!loadMachine(toUtf8(uuid), vm)) {
        setOut(call, kInvalidParameter, L"");
        return WBEM_S_NO_ERROR;
    }
    const uint32_t refusal = vm.state == kRunning ? kInvalidState : 0;
    return runRequest(call, vm, refusal, [&] { return ::unlink(machineFile(vm.uuid).c_str()) == 0; });
}

void registerHandlers()
{
    registerWmiMethodHandler(L"Msvm_ComputerSystem", L"RequestStateChange", requestStateChange);
    registerWmiMethodHandler(L"Msvm_ShutdownComponent", L"InitiateShutdown", initiateShutdown);
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"DestroySystem",
                             [](WmiMethodCall& call) { return destroySystem(call, L"AffectedSystem"); });
    registerWmiMethodHandler(L"Msvm_VirtualSystemManagementService", L"DestroyVirtualSystem",
                             [](WmiMethodCall& call) { return destroySystem(call, L"ComputerSystem"); });
}

} // namespace

bool hasHyperVMachines(const std::wstring& nameSpace)
{
    const bool v2 = equalsNoCase(nameSpace, kVirtualizationNamespace);
    if (!v2 && !equalsNoCase(nameSpace, kOldVirtualizationNamespace))
        return false;
    return folderExists(platformPath(kMachinesFolder)) && v2 == verifyVersionAtLeast(6, 2, 0);
}

void hyperVMachineClasses(const std::wstring& nameSpace, ComputedWmiClasses& classes)
{
    // Registered on every computation: a test may have replaced or removed a handler since.
    registerHandlers();
    const bool v2 = equalsNoCase(nameSpace, kVirtualizationNamespace);
    std::string error;
    std::vector<MachineConf> machines = listMachines(error);
    if (!error.empty()) {
        // A statement the class reader does not know: the namespace becomes unreadable with the file's reason.
        classes.emplace_back("(hyperv) " + error, L"unreadable\n");
        return;
    }
    ClassTexts t;
    for (const MachineConf& vm : machines)
        addMachine(vm, v2, t);

    const std::wstring jobOut = L"out Job ref:Msvm_ConcreteJob\nout ReturnValue uint32\n";
    classes.emplace_back("(hyperv) Msvm_ComputerSystem", L"class Msvm_ComputerSystem\n"
                                                         L"property CreationClassName string key\n"
                                                         L"property Name string key\n"
                                                         L"property ElementName string\n"
                                                         L"property Caption string\n"
                                                         L"property EnabledState uint16\n"
                                                         L"property ReplicationMode uint16\n"
                                                         L"method RequestStateChange\n"
                                                         L"in RequestedState uint16\n" +
                                                             jobOut + t.systems);
    classes.emplace_back("(hyperv) Msvm_VirtualSystemManagementService",
                         L"class Msvm_VirtualSystemManagementService\n"
                         L"property CreationClassName string key\n"
                         L"property Name string key\n" +
                             std::wstring(v2 ? L"method DestroySystem\nin AffectedSystem ref:Msvm_ComputerSystem\n"
                                             : L"method DestroyVirtualSystem\nin ComputerSystem "
                                               L"ref:Msvm_ComputerSystem\n") +
                             jobOut +
                             L"instance\n"
                             L"  CreationClassName = \"Msvm_VirtualSystemManagementService\"\n"
                             L"  Name = \"vmms\"\n");
    classes.emplace_back("(hyperv) Msvm_VirtualSystemSettingData",
                         L"class Msvm_VirtualSystemSettingData\n"
                         L"property InstanceID string key\n"
                         L"property ElementName string\n"
                         L"property Description string\n"
                         L"property VirtualSystemIdentifier string\n" +
                             std::wstring(v2 ? L"property VirtualSystemSubType string\n"
                                               L"property SecureBootEnabled boolean\n"
                                             : L"") +
                             t.settings);
    classes.emplace_back("(hyperv) Msvm_SettingsDefineState",
                         L"class Msvm_SettingsDefineState\n"
                         L"qualifier Association\n"
                         L"property ManagedElement ref:Msvm_ComputerSystem key\n"
                         L"property SettingData ref:Msvm_VirtualSystemSettingData key\n" +
                             t.defineState);
    classes.emplace_back("(hyperv) Msvm_SnapshotOfVirtualSystem",
                         L"class Msvm_SnapshotOfVirtualSystem\n"
                         L"qualifier Association\n"
                         L"property Antecedent ref:Msvm_ComputerSystem key\n"
                         L"property Dependent ref:Msvm_VirtualSystemSettingData key\n" +
                             t.snapshots);
    const std::wstring resource = L"property InstanceID string key\nproperty ResourceSubType string\n";
    classes.emplace_back("(hyperv) Msvm_ProcessorSettingData", L"class Msvm_ProcessorSettingData\n" + resource +
                                                                   L"property VirtualQuantity uint64\n"
                                                                   L"property LimitProcessorFeatures boolean\n" +
                                                                   t.processors);
    classes.emplace_back("(hyperv) Msvm_MemorySettingData", L"class Msvm_MemorySettingData\n" + resource +
                                                                L"property VirtualQuantity uint64\n"
                                                                L"property DynamicMemoryEnabled boolean\n"
                                                                L"property TargetMemoryBuffer uint32\n"
                                                                L"property Reservation uint64\n"
                                                                L"property Limit uint64\n" +
                                                                t.memory);
    const std::wstring port = resource + L"property ElementName string\nproperty Caption string\n"
                                         L"property Address string\n";
    classes.emplace_back("(hyperv) Msvm_SyntheticEthernetPortSettingData",
                         L"class Msvm_SyntheticEthernetPortSettingData\n" + port + t.synthetic);
    classes.emplace_back("(hyperv) Msvm_EmulatedEthernetPortSettingData",
                         L"class Msvm_EmulatedEthernetPortSettingData\n" + port + t.emulated);
    classes.emplace_back("(hyperv) Msvm_VirtualSystemSettingDataComponent",
                         L"class Msvm_VirtualSystemSettingDataComponent\n"
                         L"qualifier Association\n"
                         L"property GroupComponent ref:Msvm_VirtualSystemSettingData key\n"
                         L"property PartComponent ref key\n" +
                             t.settingComponents);
    classes.emplace_back("(hyperv) Msvm_EthernetPortAllocationSettingData",
                         L"class Msvm_EthernetPortAllocationSettingData\n"
                         L"property InstanceID string key\n"
                         L"property LastKnownSwitchName string\n" +
                             t.allocations);
    classes.emplace_back("(hyperv) Msvm_GuestNetworkAdapterConfiguration",
                         L"class Msvm_GuestNetworkAdapterConfiguration\n"
                         L"property InstanceID string key\n"
                         L"property IPAddresses string[]\n" +
                             t.guestNetworks);
    classes.emplace_back("(hyperv) Msvm_SettingDataComponent", L"class Msvm_SettingDataComponent\n"
                                                               L"qualifier Association\n"
                                                               L"property GroupComponent ref key\n"
                                                               L"property PartComponent ref key\n" +
                                                                   t.settingDataComponents);
    classes.emplace_back("(hyperv) Msvm_KvpExchangeComponent", L"class Msvm_KvpExchangeComponent\n"
                                                               L"property DeviceID string key\n"
                                                               L"property SystemName string\n"
                                                               L"property GuestIntrinsicExchangeItems string[]\n" +
                                                                   t.kvp);
    classes.emplace_back("(hyperv) Msvm_ShutdownComponent", L"class Msvm_ShutdownComponent\n"
                                                            L"property DeviceID string key\n"
                                                            L"property SystemName string\n"
                                                            L"method InitiateShutdown\n"
                                                            L"in Force boolean\n"
                                                            L"in Reason string\n" +
                                                                jobOut + t.shutdown);
    classes.emplace_back("(hyperv) Msvm_SystemDevice", L"class Msvm_SystemDevice\n"
                                                       L"qualifier Association\n"
                                                       L"property GroupComponent ref:Msvm_ComputerSystem key\n"
                                                       L"property PartComponent ref key\n" +
                                                           t.systemDevices);
}

} // namespace platform
