/*
 * Plays a Hyper-V host that writes down the calls made to it, so a test can check them and their
 * order. The constructor installs a factory that journals the connection and makes a
 * RecordingService, whose overrides turn their arguments into a line of text and pass it to
 * record. A zero from the journal means success, with made-up or host-supplied answers; another
 * code becomes the failure. No machine state is kept: disks added or machines removed do not
 * affect later queries.
 */
#include "hostagents/zurozira/hyperv/testing/recording_hyperv_host.h"

#include "hostagents/platform/com.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/hyperv/hyperv_management_service.h"
#include "hostagents/zurozira/hyperv/hypervisor.h"
#include "hostagents/zurozira/model/records/virtual_disk.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"

namespace hyperv_testing {

namespace {

// Gives name and uuid, as in "web uuid-of-web", and a marker for a null machine, so that a call
// made without one can still be journaled.
std::string machineText(const std::shared_ptr<VirtualMachine>& machine)
{
    return machine ? machine->name + " " + machine->uuid : std::string("<none>");
}

std::string diskPaths(const std::vector<std::shared_ptr<VirtualDisk>>& disks)
{
    std::string text;
    // Each path brings its own leading space, so callers append the result directly and an empty
    // list adds nothing.
    for (const auto& disk : disks)
        text += " " + (disk ? disk->fileName : std::string("<none>"));
    return text;
}

class RecordingService : public HypervManagementService {
public:
    explicit RecordingService(RecordingHypervHost& host) : HypervManagementService(WithoutConnection{}), host_(host) {}

    int getVMObjectFromVMConfig(const std::string& configPath, const std::shared_ptr<VirtualMachine>& machine) override
    {
        int code = record("getVMObjectFromVMConfig " + configPath);
        // The name is filled in only on success; a failing call leaves the caller's machine as it
        // was.
        if (code == 0 && machine)
            machine->name = host_.configuredName;
        return code;
    }

    std::shared_ptr<VirtualMachine> getVirtualMachine(const std::string& name, const std::string& uuid) override
    {
        if (record("getVirtualMachine " + name + " " + uuid) != 0)
            return nullptr;
        auto machine = std::make_shared<VirtualMachine>();
        machine->name = name;
        // The journal line above has the uuid as asked for. An empty one is made up from the name
        // afterwards, so "web" gets uuid-of-web and repeated calls agree.
        machine->uuid = uuid.empty() ? "uuid-of-" + name : uuid;
        return machine;
    }

    std::vector<std::shared_ptr<VirtualDisk>> getVirtualMachineDisks(const std::shared_ptr<VirtualMachine>& machine,
                                                                     int flag) override
    {
        if (record("getVirtualMachineDisks " + machineText(machine) + " flag=" + std::to_string(flag)) != 0)
            return {};
        auto disk = std::make_shared<VirtualDisk>();
        disk->fileName = "C:\\vms\\disk.vhdx";
        return {disk};
    }

    bool addDisksToVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                  const std::vector<std::shared_ptr<VirtualDisk>>& disks) override
    {
        return record("addDisksToVirtualMachine " + machineText(machine) + diskPaths(disks)) == 0;
    }

    bool removeDiskFromVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                      const std::vector<std::shared_ptr<VirtualDisk>>& disks) override
    {
        return record("removeDiskFromVirtualMachine " + machineText(machine) + diskPaths(disks)) == 0;
    }

    bool addResourceToVirtualMachine(const std::shared_ptr<VirtualMachine>& machine,
                                     const std::string& resource) override
    {
        // Both quantities are recorded whichever resource is named; a null machine leaves them
        // out.
        std::string quantities = machine ? " memory=" + std::to_string(machine->memorySize) +
                                               " processors=" + std::to_string(machine->processorCount)
                                         : std::string();
        return record("addResourceToVirtualMachine " + machineText(machine) + " " + resource + quantities) == 0;
    }

    bool createVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) override
    {
        if (record("createVirtualMachine " + machineText(machine)) != 0)
            return false;
        // Set after the call was journaled, so the line shows the uuid the machine came in with. A
        // failed creation leaves that uuid unchanged.
        machine->uuid = "created-1";
        return true;
    }

    bool removeVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) override
    {
        return record("removeVirtualMachine " + machineText(machine)) == 0;
    }
    bool startVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) override
    {
        return record("startVirtualMachine " + machineText(machine)) == 0;
    }
    bool stopVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) override
    {
        return record("stopVirtualMachine " + machineText(machine)) == 0;
    }
    bool shutdownVirtualMachine(const std::shared_ptr<VirtualMachine>& machine) override
    {
        return record("shutdownVirtualMachine " + machineText(machine)) == 0;
    }

    int getHypervisorsFromSCVMM(const std::string& hostFilter, const std::wstring& userName,
                                const std::wstring& password, const std::string& id, const std::string& requester,
                                const std::string& prefix,
                                std::vector<std::shared_ptr<Hypervisor>>& hypervisors) override
    {
        // The wide strings are converted to UTF-8 because the journal line is narrow text.
        int code = record("getHypervisorsFromSCVMM filter=" + hostFilter + " user=" + platform::toUtf8(userName) +
                          " password=" + platform::toUtf8(password) + " id=" + id + " requester=" + requester +
                          " prefix=" + prefix);
        if (code != 0)
            return code;
        // Hosts are appended behind whatever the vector already held; with a failing code nothing
        // is added.
        for (const std::string& name : host_.discoveredHosts) {
            auto hypervisor = std::make_shared<Hypervisor>();
            hypervisor->name = name;
            hypervisors.push_back(hypervisor);
        }
        return 0;
    }

private:
    int record(const std::string& call) { return host_.journal.record(call); }

    RecordingHypervHost& host_;
};

} // namespace

RecordingHypervHost::RecordingHypervHost(core_testing::CallJournal& journal) : journal(journal)
{
    // Runs whenever a service is made, so "connect" stands in the journal before that service's
    // calls. The code returned for it is ignored. Plain journal would name the constructor's
    // parameter, which the lambda does not capture, hence this->journal.
    HypervManagementService::setFactory([this] {
        // The real service talks to WMI, which needs COM on the calling thread.
        this->journal.record(platform::comInitializationCount() > 0 ? "connect" : "connect without COM");
        return std::make_unique<RecordingService>(*this);
    });
}

// The factory holds this, so it has to be uninstalled before the host is gone.
RecordingHypervHost::~RecordingHypervHost() { HypervManagementService::setFactory(nullptr); }

} // namespace hyperv_testing
