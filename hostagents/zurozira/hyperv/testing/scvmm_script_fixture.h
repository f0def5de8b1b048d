#pragma once
// A host for tests of the virtual-machine manager's scripts, and the entries of the report its discovery script
// writes.
#include "hostagents/platform/accounts.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/registry.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace hyperv_testing {

namespace fs = std::filesystem;

// One "HOST" entry of the report's "HyperVHosts" list.
inline std::string hostEntry(const std::string& name, const std::string& address, int count)
{
    return "<HOST><HyperVHost name=\"" + name + "\"/><IP ipaddress=\"" + address + "\"/><VM count=\"" +
           std::to_string(count) + "\"/></HOST>";
}

// One "VM" entry of the report's "VMS" list.
inline std::string vmEntry(const std::string& name, const std::string& host, const std::string& address,
                                  const std::string& status = "Running", const std::string& platform = "HyperV")
{
    return "<VM><VirtualMachine name=\"" + name + "\"/><Status statusstring=\"" + status +
           "\"/><Platform virtualizationplatform=\"" + platform + "\"/><HyperV name=\"" + host + "\" ipaddress=\"" +
           address + "\"/></VM>";
}

// An installation on a fresh platform root, the manager's setup in the registry, an account "scvmm" that logs
// on, and a fake powershell first on the tool path that records its arguments (one a line) and, when asked,
// writes a report and a log at the paths it is given.
class ScvmmScriptFixture : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_.emplace("scvmm");
        fs::create_directories(root_->path() / "bin");
        const char* path = std::getenv("PATH");
        savedPath_ = path ? path : "";
        ::setenv("PATH", ((root_->path() / "bin").string() + ":" + savedPath_).c_str(), 1);
        InstallationPaths* paths = InstallationPaths::instance();
        saved_ = {paths->installDir, paths->tmpDataDir, paths->logDir};
        paths->installDir = "C:\\Program Files\\Talvoro";
        paths->tmpDataDir = paths->installDir + "\\tmpdata";
        paths->logDir = paths->installDir + "\\log";
        fs::create_directories(platform::hostPath(paths->tmpDataDir));
        fs::create_directories(platform::hostPath(paths->logDir));
        ConnectorConfig::instance()->setConfigDirectory(paths->installDir + "\\config");
        fs::create_directories(platform::hostPath(paths->installDir + "\\config"));
        setScvmm(L"2.0.1", L"C:\\SCVMM\\Server\\");
        platform::AccountRecord account;
        account.name = "scvmm";
        ASSERT_EQ(platform::createAccount(account, "pw", 1000), 0u);
        record_ = root_->path() / "powershell.args";
        threshold_ = TalvoroLogger::instance()->threshold(LogChannel::GENERIC);
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, LogLevel::TRACE, true);
    }
    void TearDown() override
    {
        TalvoroLogger::instance()->setLevel(LogChannel::GENERIC, threshold_, true);
        ConnectorConfig::instance()->setConfigDirectory("");
        InstallationPaths* paths = InstallationPaths::instance();
        paths->installDir = saved_[0];
        paths->tmpDataDir = saved_[1];
        paths->logDir = saved_[2];
        ::setenv("PATH", savedPath_.c_str(), 1);
        root_.reset();
    }

    static void setScvmm(const std::wstring& version, const std::wstring& installPath)
    {
        const wchar_t* key = L"SOFTWARE\\Microsoft\\Microsoft System Center Virtual Machine Manager Server\\Setup";
        platform::registry().createKey(platform::RegistryRoot::LocalMachine, key);
        platform::registry().setValue(platform::RegistryRoot::LocalMachine, key, L"ProductVersion", 1,
                                      platform::registryString(version));
        platform::registry().setValue(platform::RegistryRoot::LocalMachine, key, L"InstallPath", 1,
                                      platform::registryString(installPath));
    }

    // The fake: records its arguments, then runs `body` (where $report and $log are the host paths of the
    // report and the log it was given).
    void writePowershell(const std::string& body)
    {
        fs::path tool = root_->path() / "bin" / "powershell.exe";
        std::ofstream(tool) << "#!/bin/sh\n"
                            << "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << record_.string() << "'\n"
                            << "report=; log=\n"
                            << "while [ $# -gt 0 ]; do case \"$1\" in\n"
                            << "  -XMLFilename:*) report=$(printf '%s' \"${1#-XMLFilename:}\" | sed 's|^C:|" << driveC()
                            << "|; s|\\\\|/|g');;\n"
                            << "  -LogFile:*) log=$(printf '%s' \"${1#-LogFile:}\" | sed 's|^C:|" << driveC()
                            << "|; s|\\\\|/|g');;\n"
                            << "esac; shift; done\n"
                            << body << "\n";
        fs::permissions(tool, fs::perms::owner_all);
    }
    static std::string driveC() { return platform::driveFolder(L'C'); }
    // The fake writes this report and this log at the paths it is given.
    void answerWith(const std::string& report, const std::string& logText = "")
    {
        const fs::path answer = root_->path() / "answer.xml";
        const fs::path answerLog = root_->path() / "answer.log";
        std::ofstream(answer) << report;
        std::ofstream(answerLog) << logText;
        writePowershell("cp '" + answer.string() + "' \"$report\"; cp '" + answerLog.string() + "' \"$log\"");
    }

    std::vector<std::string> recordedArguments()
    {
        std::vector<std::string> lines;
        std::ifstream in(record_);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    static std::string hostFile(const std::string& windowsPath) { return platform::hostPath(windowsPath); }

    std::optional<core_testing::TempPlatformRoot> root_;
    core_testing::LogCapture log_;
    fs::path record_;
    std::string savedPath_;
    std::vector<std::string> saved_;
    int threshold_ = 0;
};

} // namespace hyperv_testing
