/*
 * Builds a Hyper-V host for tests out of plain files under a repository root: an OS version file,
 * one conf file per machine and a directory of jobs. Tests write machine files, then read machines
 * and jobs back to see what the code under test did.
 */
#include "hostagents/zurozira/hyperv/testing/hyperv_wmi_host.h"

#include "hostagents/platform/atomic_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace hyperv_testing {

HypervWmiHost::HypervWmiHost(bool v2) : repository_("hyperv-vms")
{
    std::ofstream(repository_.root() + "/os_version.txt") << (v2 ? "Major=10\nMinor=0\n" : "Major=6\nMinor=1\n");
    std::filesystem::create_directories(repository_.root() + "/hyperv/vms");
}

void HypervWmiHost::addMachine(const std::string& uuid, const std::string& lines)
{
    // ASSERT_EQ needs a void function and returns only from this one, so the calling test goes on
    // after a failed write.
    ASSERT_EQ(platform::writeFileAtomically(file(uuid), lines, 0600), 0);
}

std::string HypervWmiHost::machineFile(const std::string& uuid) const
{
    std::string text;
    return platform::readWholeFile(file(uuid), text) ? text : "";
}

std::string HypervWmiHost::state(const std::string& uuid) const
{
    std::istringstream lines(machineFile(uuid));
    std::string line;
    while (std::getline(lines, line))
        if (line.rfind("state=", 0) == 0)
            return line;
    return "";
}

std::multiset<std::string> HypervWmiHost::jobs() const
{
    // A multiset keeps repeated names, so two jobs of one name count twice. Without a jobs
    // directory the error-code overload gives an empty range instead of throwing.
    std::multiset<std::string> names;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(repository_.root() + "/hyperv/jobs", ignored)) {
        std::string text;
        platform::readWholeFile(entry.path().string(), text);
        names.insert(text.substr(5, text.find('\n') - 5));
    }
    return names;
}

std::string HypervWmiHost::file(const std::string& uuid) const
{
    return repository_.root() + "/hyperv/vms/" + uuid + ".conf";
}

} // namespace hyperv_testing
