#pragma once
// A throw-away host for tests of SSL links: its own platform root and connector.conf, the session log captured,
// and certificates made with the openssl command-line tool.
#include <mutex>
#include <string>
#include <vector>

class SslTestHost {
public:
    SslTestHost();
    ~SslTestHost();
    SslTestHost(const SslTestHost&) = delete;
    SslTestHost& operator=(const SslTestHost&) = delete;

    // The Linux path of a Windows path under this host's platform root.
    std::string host(const std::string& windowsPath) const;
    const std::string& root() const { return root_; }

    // Writes a connector.conf value (the file lives in C:\config).
    void setConfig(int id, const std::string& value);

    // Captured session log lines.
    std::vector<std::string> lines() const;
    size_t countLines(const std::string& fragment) const;
    bool logged(const std::string& fragment) const { return countLines(fragment) > 0; }
    void clearLines();

    // Runs a shell command; returns its standard output (and standard error), exit status in *status.
    static std::string run(const std::string& command, int* status = nullptr);

    // A certificate authority: <folder>/<name>.crt and <name>.key (Linux paths).
    static void makeAuthority(const std::string& folder, const std::string& name);
    // A certificate and key signed by the authority: <folder>/<name>.crt and <name>.key.
    static void makeSigned(const std::string& folder, const std::string& name, const std::string& authority);
    // Installs a certificate and key as an agent's own under <certsFolder>\self (a Windows path).
    void installOwn(const std::string& certsFolder, const std::string& certificate, const std::string& key) const;

private:
    std::string root_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};
