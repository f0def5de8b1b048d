#include "hostagents/zurozira/hyperv/testing/hyperv_fixture.h"

#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

namespace hyperv_testing {

namespace {

class FixtureService : public HypervManagementService {
public:
    explicit FixtureService(HypervFixture& fixture) : HypervManagementService(WithoutConnection{}), fixture_(fixture) {}

    std::shared_ptr<VirtualMachine> getVirtualMachine(const std::string& name, const std::string& uuid) override
    {
        if (fixture_.journal.record("getVirtualMachine " + name + " " + uuid) != 0)
            return nullptr;
        auto found = fixture_.machines.find(name);
        return found == fixture_.machines.end() ? nullptr : found->second;
    }

    std::vector<std::shared_ptr<VirtualDisk>> getVirtualMachineDisks(const std::shared_ptr<VirtualMachine>& machine,
                                                                     int flag) override
    {
        std::string id = machine ? machine->uuid : std::string();
        if (fixture_.journal.record("getVirtualMachineDisks " + id + " flag=" + std::to_string(flag)) != 0)
            return {};
        auto found = fixture_.disks.find(id);
        return found == fixture_.disks.end() ? std::vector<std::shared_ptr<VirtualDisk>>() : found->second;
    }

    bool isReplicaVM(const std::string& name, const std::string& uuid) override
    {
        fixture_.journal.record("isReplicaVM " + name + " " + uuid);
        return fixture_.replicas.count(name) != 0;
    }

private:
    HypervFixture& fixture_;
};

} // namespace

HypervFixture::HypervFixture(core_testing::CallJournal& journal) : journal(journal)
{
    HypervManagementService::setFactory([this] { return std::make_unique<FixtureService>(*this); });
}

HypervFixture::~HypervFixture() { HypervManagementService::setFactory(nullptr); }

std::shared_ptr<VirtualMachine> HypervFixture::addMachine(const std::string& name, const std::string& uniqueId)
{
    auto machine = std::make_shared<VirtualMachine>();
    machine->uuid = uniqueId;
    machines[name] = machine;
    return machine;
}

std::shared_ptr<VirtualDisk> HypervFixture::addDisk(const std::string& uniqueId, const std::string& filePath,
                                                    bool bootDisk, uint64_t maxCapacity, uint64_t fileSize)
{
    auto disk = std::make_shared<VirtualDisk>();
    disk->name = filePath.substr(filePath.find_last_of('\\') + 1);
    disk->fileName = filePath;
    disk->boot = bootDisk;
    disk->maximumCapacity = maxCapacity;
    disk->fileSize = fileSize;
    disks[uniqueId].push_back(disk);
    return disk;
}

} // namespace hyperv_testing
