/*
 * Gives a test its own platform root and connector.conf folder, keeps the session log lines in
 * memory and makes certificates with shell commands. The constructor redirects the process-wide
 * environment variable, config directory and log sink, so it has to run before the code under test
 * uses them, and two hosts alive at once would disturb each other. Log lines arrive through the
 * sink and are read back under the same mutex. The certificate helpers share one command runner
 * and fail the test when its exit status is not 0.
 */
#include "hostagents/zurozira/session/testing/ssl_test_host.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/constants/config_key_table.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/session/session_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fs = std::filesystem;

SslTestHost::SslTestHost()
{
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "-" + info->name() : "ssl";
    // Names of parameterised tests contain slashes, which would otherwise add folder levels to the
    // root path.
    for (char& c : name)
        if (c == '/')
            c = '_';
    // The process id keeps test processes that run side by side apart; the removal below clears
    // what an earlier run with the same id and test name left.
    root_ = (fs::temp_directory_path() / ("zur-ssl-" + std::to_string(::getpid()) + "-" + name)).string();
    fs::remove_all(root_);
    fs::create_directories(root_ + "/drives/C/config");
    setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    ConnectorConfig::instance()->setConfigDirectory("C:\\config");
    // The sink holds this object's address and may be called from any thread that logs, hence the
    // lock. The level is dropped; only the text is kept.
    setSessionLogSink([this](int, const std::string& text) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(text);
    });
}

SslTestHost::~SslTestHost()
{
    // Comes first because the sink writes to members that are gone once the destructor ends.
    setSessionLogSink(nullptr);
    fs::remove_all(root_);
    unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

std::string SslTestHost::host(const std::string& windowsPath) const { return platform::hostPath(windowsPath); }

void SslTestHost::setConfig(int id, const std::string& value)
{
    // A failed ASSERT leaves only this function: the test is marked as failed, but its caller goes
    // on.
    const ConfigKey* key = findConfigKey(id);
    ASSERT_NE(key, nullptr);
    ASSERT_TRUE(ConnectorConfig::instance()->writeValue(key->name, value, false));
}

std::vector<std::string> SslTestHost::lines() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

// Counts lines, not occurrences: a line with the fragment twice adds one, and an empty fragment
// matches every line.
size_t SslTestHost::countLines(const std::string& fragment) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    size_t count = 0;
    for (const std::string& line : lines_)
        if (line.find(fragment) != std::string::npos)
            ++count;
    return count;
}

void SslTestHost::clearLines()
{
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

std::string SslTestHost::run(const std::string& command, int* status)
{
    std::string output;
    // The pipe carries standard output only. The braces make the redirection cover every command
    // of a chain such as "a && b"; without them only the last one's errors would be captured.
    FILE* pipe = ::popen(("{ " + command + "; } 2>&1").c_str(), "r");
    if (pipe == nullptr) {
        if (status)
            *status = -1;
        return output;
    }
    std::array<char, 4096> buffer{};
    size_t got;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
        output.append(buffer.data(), got);
    int result = ::pclose(pipe);
    // A command that did not exit by itself, for example one ended by a signal, gives -1, so 0
    // means success only.
    if (status)
        *status = WIFEXITED(result) ? WEXITSTATUS(result) : -1;
    return output;
}

void SslTestHost::makeAuthority(const std::string& folder, const std::string& name)
{
    fs::create_directories(folder);
    int status = 0;
    // With -nodes the key is stored without a passphrase, so nothing prompts. Folder and name
    // stand inside single quotes and must not contain one.
    std::string output = run("openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj '/CN=" + name + "' -keyout '" +
                                 folder + "/" + name + ".key' -out '" + folder + "/" + name + ".crt'",
                             &status);
    ASSERT_EQ(status, 0) << output;
}

void SslTestHost::makeSigned(const std::string& folder, const std::string& name, const std::string& authority)
{
    fs::create_directories(folder);
    std::string base = folder + "/" + name;
    std::string ca = folder + "/" + authority;
    int status = 0;
    // Makes a key and a signing request, then signs the request. The authority's files must
    // already be in the same folder, and && makes a failure of the first step the reported status.
    std::string output =
        run("openssl req -newkey rsa:2048 -nodes -subj '/CN=" + name + "' -keyout '" + base + ".key' -out '" + base +
                ".csr' && openssl x509 -req -days 2 -in '" + base + ".csr' -CA '" + ca + ".crt' -CAkey '" + ca +
                ".key' -set_serial 7 -out '" + base + ".crt'",
            &status);
    ASSERT_EQ(status, 0) << output;
}

void SslTestHost::installOwn(const std::string& certsFolder, const std::string& certificate,
                             const std::string& key) const
{
    // Only certsFolder is a Windows path and gets mapped; certificate and key are Linux paths. A
    // second call replaces the installed pair.
    std::string self = host(certsFolder + "\\self");
    fs::create_directories(self);
    fs::copy_file(certificate, self + "/connector_sha256.crt", fs::copy_options::overwrite_existing);
    fs::copy_file(key, self + "/connector_sha256.key", fs::copy_options::overwrite_existing);
}
