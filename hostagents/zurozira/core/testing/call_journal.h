#pragma once
// One ordered record of the calls that several fakes receive, so a test can check the order across them (a disk
// taken out of the cluster before its volume is unmounted, say). Each fake writes one line per call, "<operation>
// <arguments>"; a test may make any line's call fail with a code of its choice.
#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace core_testing {

class CallJournal {
public:
    // Records the call and gives the code set for it (0 when none is).
    int record(const std::string& call)
    {
        std::lock_guard<std::mutex> lock(lock_);
        calls_.push_back(call);
        if (mirror_)
            mirror_(call);
        auto failure = failures_.find(call);
        return failure == failures_.end() ? 0 : failure->second;
    }
    // Also hands every call to another record (the model fakes' call log, say), for one order across both.
    void mirrorTo(std::function<void(const std::string&)> mirror)
    {
        std::lock_guard<std::mutex> lock(lock_);
        mirror_ = std::move(mirror);
    }
    void failWith(const std::string& call, int code)
    {
        std::lock_guard<std::mutex> lock(lock_);
        failures_[call] = code;
    }
    std::vector<std::string> calls() const
    {
        std::lock_guard<std::mutex> lock(lock_);
        return calls_;
    }
    // The recorded calls whose line starts with the prefix, in order.
    std::vector<std::string> callsStartingWith(const std::string& prefix) const
    {
        std::vector<std::string> out;
        for (const std::string& call : calls())
            if (call.compare(0, prefix.size(), prefix) == 0)
                out.push_back(call);
        return out;
    }
    bool contains(const std::string& call) const
    {
        std::vector<std::string> all = calls();
        return std::find(all.begin(), all.end(), call) != all.end();
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(lock_);
        calls_.clear();
    }

private:
    mutable std::mutex lock_;
    std::vector<std::string> calls_;
    std::map<std::string, int> failures_;
    std::function<void(const std::string&)> mirror_;
};

} // namespace core_testing
