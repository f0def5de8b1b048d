#pragma once
// A Hyper-V host for tests of the management service on WMI: machine files (hyperv/vms/<uuid>.conf) under a fresh
// platform root on Windows 10.0 (root\virtualization\v2) or 6.1 (root\virtualization), with a clock whose waits
// pass at once.
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"

#include <set>
#include <string>

namespace hyperv_testing {

class HypervWmiHost {
public:
    explicit HypervWmiHost(bool v2);

    void addMachine(const std::string& uuid, const std::string& lines);
    // The machine's file, or "" when it is gone.
    std::string machineFile(const std::string& uuid) const;
    // The machine's state line as the stand-in keeps it ("state=3"), or "" when the machine is gone.
    std::string state(const std::string& uuid) const;
    // The names of the jobs the host started, in no particular order.
    std::multiset<std::string> jobs() const;

    std::string root() const { return repository_.root(); }
    platform::testing::WmiRepositoryFixture& repository() { return repository_; }
    platform::testing::FakeClock clock;

private:
    std::string file(const std::string& uuid) const;

    platform::testing::WmiRepositoryFixture repository_;
};

} // namespace hyperv_testing
