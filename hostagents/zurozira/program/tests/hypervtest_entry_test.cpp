// The hypervtest command reached through the agent's own entry, on a Hyper-V host of machine files, with the
// command's 40-second pause passed on the test clock.
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/program/program_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The closing null is not part of the count, matching what main receives.
int runEntry(std::vector<std::string> args)
{
    std::vector<char*> argv;
    for (auto& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);
    return agentMain(static_cast<int>(args.size()), argv.data());
}

// The command finds the installation as the agent does when it is not set yet; the process's own is given back.
class SavedInstallation {
public:
    // Copies the paths object itself, but keeps only the file path of the configuration store,
    // from which the destructor works out the folder.
    SavedInstallation() : paths_(*InstallationPaths::instance()), config_(ConnectorConfig::instance()->filePath()) {}
    ~SavedInstallation()
    {
        *InstallationPaths::instance() = paths_;
        // The store is set by folder, so the 14 characters of the file name are cut off the saved
        // path. A shorter path, such as an empty one, is handed back unchanged.
        const std::string name = "connector.conf";
        ConnectorConfig::instance()->setConfigDirectory(
            config_.size() >= name.size() ? config_.substr(0, config_.size() - name.size()) : config_);
    }

private:
    InstallationPaths paths_;
    std::string config_;
};

TEST(HypervtestEntry, LooksUpAndStartsMachinesOfTheHost)
{
    // Declared first so that it is destroyed last, after the log capture, the clock and the
    // repository are gone.
    SavedInstallation saved;
    platform::testing::WmiRepositoryFixture repository("hypervtest-entry");
    platform::testing::FakeClock clock;
    core_testing::LogCapture log;
    std::ofstream(repository.root() + "/os_version.txt") << "Major=10\nMinor=0\n";
    std::filesystem::create_directories(repository.root() + "/hyperv/vms");
    const std::string myFirstVm = repository.root() + "/hyperv/vms/uuid-2.conf";
    ASSERT_EQ(platform::writeFileAtomically(repository.root() + "/hyperv/vms/uuid-1.conf", "name=vm1\nstate=2\n", 0600),
              0);
    ASSERT_EQ(platform::writeFileAtomically(myFirstVm, "name=MyFirstVM\nstate=3\n", 0600), 0);

    // Upper-case command, option and test name show that letter case does not matter in any of the
    // three.
    EXPECT_EQ(runEntry({"ZurOzira", "HYPERVTEST", "--TESTNAME", "GETVIRTUALMACHINE", "vm1"}), 0);
    EXPECT_NE(log.text().find("hypervtest: found vm vm1(uuid-1), state 2"), std::string::npos) << log.text();
    // No machine name is given, so the command falls back to MyFirstVM, whose stored state goes
    // from 3 to 2.
    EXPECT_EQ(runEntry({"ZurOzira", "hypervtest", "--testname", "startVirtualMachine"}), 0);
    std::ifstream in(myFirstVm);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), "name=MyFirstVM\nstate=2\n");
    const auto sleeps = clock.sleeps();
    // The clock has recorded both runs above, so two pauses are expected in total.
    EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(40000)), 2);
}

} // namespace
