#pragma once
// For the tests that run many copies at once over the syncers' stand-in copy engine (zur-fake-velmor): the
// engine's scripts folder, where each run is told apart by its --target value, and a clock for the step that polls
// the copies.
#include "hostagents/platform/clock.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace syncers_testing {

// A line as the engine prints it, behind its logger's prefix.
inline std::string engineLine(const std::string& text)
{
    return "2026-12-14 07:00:01.000 GEN-INFO  [18] " + text + "\n";
}

// The stand-in engine's scripts folder (FAKE_VELMOR_SCRIPTS, set while this lives). The files of one run are named
// after its --target value; when this goes, every hold goes, so a run the test did not end still ends.
class VelmorScripts {
public:
    explicit VelmorScripts(std::filesystem::path folder) : folder_(std::move(folder))
    {
        std::filesystem::create_directories(folder_);
        ::setenv("FAKE_VELMOR_SCRIPTS", folder_.string().c_str(), 1);
    }
    ~VelmorScripts()
    {
        std::error_code ignored;
        for (const auto& entry : std::filesystem::directory_iterator(folder_, ignored))
            if (entry.path().extension() == ".hold")
                std::filesystem::remove(entry.path(), ignored);
        ::unsetenv("FAKE_VELMOR_SCRIPTS");
    }
    VelmorScripts(const VelmorScripts&) = delete;
    VelmorScripts& operator=(const VelmorScripts&) = delete;

    // The file of that extension (".out", ".hold", ".exit", ".record", ".started") of the run to the target.
    std::filesystem::path file(const std::string& target, const std::string& extension) const
    {
        std::string key = target;
        for (char& c : key)
            if (!std::isalnum(static_cast<unsigned char>(c)))
                c = '_';
        return folder_ / (key + extension);
    }
    // The run prints the progress line and waits until it is let go.
    void holdAt(const std::string& target, int percent) const
    {
        const std::string bytes = std::to_string(percent * 1000);
        std::ofstream(file(target, ".out"))
            << engineLine("[1] " + std::to_string(percent) + ".00% (files: 1; stats: " + bytes +
                          " bytes; duration: 1 secs)")
            << engineLine("Bytes Copied: " + bytes + " bytes");
        std::ofstream(file(target, ".hold")) << "hold\n";
    }
    void letGo(const std::string& target) const { std::filesystem::remove(file(target, ".hold")); }
    // The run prints the line and exits with the code.
    void failWith(const std::string& target, int exitCode, const std::string& line) const
    {
        std::ofstream(file(target, ".out")) << engineLine(line);
        std::ofstream(file(target, ".exit")) << exitCode;
    }
    bool started(const std::string& target) const { return std::filesystem::exists(file(target, ".started")); }
    bool held(const std::string& target) const { return std::filesystem::exists(file(target, ".hold")); }
    // What the run was given: "arg:<argument>", "stdin:<line>" and how its input ended.
    std::vector<std::string> record(const std::string& target) const
    {
        std::vector<std::string> lines;
        std::ifstream in(file(target, ".record"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

// Real time passes a thousandth of what is slept; the polling step's own sleeps (on the thread that made the
// clock) first run the test's hook with their count.
class PollClock final : public platform::Clock {
public:
    PollClock() { platform::setClock(this); }
    ~PollClock() override { platform::setClock(nullptr); }
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
    std::chrono::steady_clock::time_point steadyNow() override { return std::chrono::steady_clock::now(); }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        if (std::this_thread::get_id() == stepThread) {
            ++polls;
            slept += duration;
            if (onPoll)
                onPoll(polls);
        }
        std::this_thread::sleep_for(std::max(duration / 1000, std::chrono::milliseconds(1)));
    }

    std::thread::id stepThread = std::this_thread::get_id();
    std::function<void(int)> onPoll;
    int polls = 0;
    // What the step's thread slept in all.
    std::chrono::milliseconds slept{0};
};

} // namespace syncers_testing
