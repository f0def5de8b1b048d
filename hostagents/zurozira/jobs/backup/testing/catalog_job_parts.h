#pragma once
// Parts of a backup job's catalog for tests and benchmarks: a backup volume set whose volume-set document is given,
// and an application of the Hyper-V writer with (or without) its virtual machine.
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/records/virtual_machine.h"
#include "hostagents/zurozira/model/testing/fake_backup_volume_set.h"

#include <memory>
#include <string>
#include <utility>

namespace backup_testing {

class DocumentVolumeSet : public FakeBackupVolumeSet {
public:
    DocumentVolumeSet(const std::string& uuid, std::string document)
        : FakeBackupVolumeSet(std::make_shared<CallLog>(), uuid), document_(std::move(document))
    {}
    int getMetadata(std::string& metadata) override
    {
        metadata = document_;
        return 0;
    }

private:
    std::string document_;
};

// Its machine is named after it, with the unique id "uuid-<name>".
inline std::shared_ptr<Application> hyperVMachine(const std::string& name, bool withMachine = true)
{
    auto application = std::make_shared<Application>(name, name, "Microsoft Hyper-V VSS Writer", "Hyper-V", "");
    if (withMachine) {
        auto machine = std::make_shared<VirtualMachine>();
        machine->name = name;
        machine->uuid = "uuid-" + name;
        application->setVMDetails(machine);
    }
    return application;
}

} // namespace backup_testing
