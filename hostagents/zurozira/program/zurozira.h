#pragma once
// The agent object: one per process. It decides from the command line what the program does (print its version,
// install, remove, start or stop its service, run in the foreground, or run as the service), and owns the agent's
// start-up, main loop and shut-down.
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

class SignalHandler;

class ZurOzira {
public:
    static constexpr const char* kProgramName = "ZurOzira";
    static constexpr const char* kServiceName = "ZurOzira";
    static constexpr const char* kServiceDisplayName = "Talvoro Zor Host Agent";
    static constexpr const char* kServiceDescription = "Talvoro Data Protection Service";

    ZurOzira();
    virtual ~ZurOzira();
    ZurOzira(const ZurOzira&) = delete;
    ZurOzira& operator=(const ZurOzira&) = delete;

    // The process-wide agent, created on first use and destroyed when the reactor framework finalises.
    static ZurOzira* instance();
    // The version text: four dot-separated numbers.
    static const char* versionText();

    // Command line, service or foreground; the process exit code.
    virtual int run(int argc, char** argv);
    // Start-up, main loop and shut-down on the calling thread; 0 after an orderly shut-down, otherwise the result
    // of the first failing start-up step. Returns only after the agent has stopped.
    virtual int start();
    // Sets the one-way stop flag and wakes the main loop; 0. Safe from any thread, any number of times.
    virtual int requestStop();
    virtual bool isStopping() const { return stopFlag_.load(); }
    // Routes SIGTERM to the agent's stop request; 0.
    virtual int setupSignalHandler();
    // The program path from the command line.
    virtual std::string executablePath() const;

    // The agent's start time (taken at construction; seconds since 1970 and microseconds) and the time since then.
    virtual timeval startTime() const;
    virtual timeval uptime() const;

    // The installation folders (Windows paths), filled in start-up step initInstallPath and read from any thread
    // afterwards.
    virtual std::string installDir() const;
    virtual std::string installDirSecond() const;
    virtual std::string installDirThird() const;
    virtual std::string configDir() const;
    virtual std::string logDir() const;
    virtual std::string tmpDataDir() const;
    virtual std::string uploadDir() const;
    virtual std::string packagesDir() const;
    virtual std::string logFilePath() const;

    // The steps of start-up and shut-down, in the order start() runs them; 0 for success. Only start() calls them.
    virtual int initInstallPath();
    virtual int initLogger();
    virtual int enablePrivileges();
    virtual int initVss();
    virtual int initConnectors();
    virtual int initXml();
    virtual int readXmlConfig();
    virtual int configuredHook();
    virtual int startVdsRefresh();
    virtual int startRebootRemount();
    virtual int startRemountCleanup();
    virtual int listen();
    virtual int killChildProcesses();
    virtual int finiConnectors();
    virtual int finiVss();
    virtual int finiXml();
    virtual int idleHook();

    // The service shell's callbacks; the context is the agent.
    static int startCallback(void* agent);
    static int stopCallback(void* agent);

protected:
    std::atomic<bool> stopFlag_{false};
    SignalHandler* signalHandler_ = nullptr; // lives to process end

    // The listeners and the COM and VSS registrations; made by start-up (zurozira_startup.cpp).
    struct Runtime;
    Runtime& runtime();
    // Stores the running version in connector.conf; logs the account the agent runs under.
    void recordVersion();
    void logAccount();
    // Ends the window in which a stop request wakes the reactor and waits for one still doing so; returns result.
    int settleStopRequests(int result);
    const std::chrono::system_clock::time_point startTime_ = std::chrono::system_clock::now();
    std::shared_ptr<Runtime> runtime_;
    // A stop request may still be waking the reactor when the loop has already ended; start() waits for it before
    // it returns, because the reactor is destroyed soon after.
    std::atomic<int> stopRequestsInFlight_{0};
    std::atomic<bool> loopEnded_{false};
};
