#pragma once
// A fresh platform root with a WMI repository for one test: class files are written into namespace folders, and a
// repository service of its own (fresh poll counts, its own event queries) is installed for the fixture's life.
// COM is initialised on the constructing thread for as long as the fixture lives.
#include "hostagents/platform/wmi_service_impl.h"

#include <string>

namespace platform::testing {

class WmiRepositoryFixture {
public:
    // `tag` names the root folder (with the process id and the running test), so parallel tests never share one.
    explicit WmiRepositoryFixture(const std::string& tag);
    ~WmiRepositoryFixture();
    WmiRepositoryFixture(const WmiRepositoryFixture&) = delete;
    WmiRepositoryFixture& operator=(const WmiRepositoryFixture&) = delete;

    // Writes "<Class>.class" into the namespace's folder (created when missing), e.g. "root\\cimv2".
    void writeClass(const std::string& nameSpace, const std::string& className, const std::string& text);
    // Creates an empty namespace folder.
    void addNamespace(const std::string& nameSpace);
    const std::string& root() const { return root_; }
    RepositoryWmiService& service() { return service_; }

    // A job class (CIM_ConcreteJob) and a class with a method that starts a job, as used by several tests:
    // Msvm_ComputerSystem.Name="vm1" whose RequestStateChange answers ReturnValue 4096 and the job
    // CIM_ConcreteJob.InstanceID="job-1"; `jobLines` are the job instance's value and poll lines.
    void writeJobFixture(const std::string& nameSpace, const std::string& jobLines);

private:
    std::string root_;
    RepositoryWmiService service_;
};

} // namespace platform::testing
