#include "hostagents/zurozira/hyperv/hyperv_management_service.h"

#include <mutex>

namespace {

std::mutex factoryLock;

HypervManagementService::Factory& installedFactory()
{
    static HypervManagementService::Factory factory;
    return factory;
}

} // namespace

std::unique_ptr<HypervManagementService> HypervManagementService::create()
{
    Factory factory;
    {
        std::lock_guard<std::mutex> lock(factoryLock);
        factory = installedFactory();
    }
    std::unique_ptr<HypervManagementService> service = factory ? factory() : nullptr;
    return service ? std::move(service) : std::make_unique<HypervManagementService>();
}

void HypervManagementService::setFactory(Factory factory)
{
    std::lock_guard<std::mutex> lock(factoryLock);
    installedFactory() = std::move(factory);
}

std::shared_ptr<VirtualMachine> HypervManagementService::getVirtualMachine(const std::string&, const std::string&)
{
    return nullptr;
}

std::vector<std::shared_ptr<VirtualDisk>>
HypervManagementService::getVirtualMachineDisks(const std::shared_ptr<VirtualMachine>&, int)
{
    return {};
}

bool HypervManagementService::isReplicaVM(const std::string&, const std::string&) { return false; }

int HypervManagementService::getCheckpointType(const std::string&, const std::string&) { return 3; }
