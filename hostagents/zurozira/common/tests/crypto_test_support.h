#pragma once
// Helpers of the cryptography tests: a private temporary folder that is also the platform root, and the openssl
// command line as the reference.
#include "hostagents/platform/path_mapping.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace crypto_test {

class TempDir {
public:
    TempDir()
    {
        std::string pattern = (std::filesystem::temp_directory_path() / "zur-crypto-XXXXXX").string();
        char* made = mkdtemp(pattern.data());
        EXPECT_NE(made, nullptr);
        path_ = pattern;
        if (const char* old = std::getenv("ZUROZIRA_PLATFORM_ROOT"))
            oldRoot_ = old;
        setenv("ZUROZIRA_PLATFORM_ROOT", path_.c_str(), 1);
    }
    ~TempDir()
    {
        if (oldRoot_.empty())
            unsetenv("ZUROZIRA_PLATFORM_ROOT");
        else
            setenv("ZUROZIRA_PLATFORM_ROOT", oldRoot_.c_str(), 1);
        std::filesystem::remove_all(path_);
    }

    // The agent's configuration folder as it names it, and the host file behind a name in it.
    static std::string configDir() { return "C:\\Program Files\\Talvoro\\config"; }
    static std::string configFile(const std::string& name) { return configDir() + "\\" + name; }
    std::string configHostFile(const std::string& name) const { return platform::hostPath(configFile(name)); }
    // Writes a file of the configuration folder; returns its host path.
    std::string writeConfig(const std::string& name, const std::string& content) const
    {
        std::string host = configHostFile(name);
        std::filesystem::create_directories(std::filesystem::path(host).parent_path());
        std::ofstream out(host, std::ios::binary | std::ios::trunc);
        out << content;
        return host;
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

    std::string write(const std::string& name, const std::string& content) const
    {
        std::string p = file(name);
        std::ofstream out(p, std::ios::binary | std::ios::trunc);
        out << content;
        return p;
    }

private:
    std::string path_;
    std::string oldRoot_;
};

// Standard output of a shell command; the test fails when it exits non-zero.
inline std::string run(const std::string& command)
{
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        ADD_FAILURE() << "cannot run " << command;
        return output;
    }
    char buffer[4096];
    size_t n;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        output.append(buffer, n);
    int status = pclose(pipe);
    EXPECT_EQ(status, 0) << command;
    return output;
}

inline std::string trimNewline(std::string s)
{
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s;
}

} // namespace crypto_test
