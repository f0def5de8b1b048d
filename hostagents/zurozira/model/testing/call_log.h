#pragma once
// The calls the model fakes received, in order, shared by every fake of one test so that the order across
// volumes and sets shows.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct CallLog {
    std::vector<std::string> calls;

    // Fakes shared by several services are called from their threads at once; tests read the calls once those
    // have finished.
    void add(const std::string& call)
    {
        std::lock_guard<std::mutex> guard(lock);
        calls.push_back(call);
    }
    // How many calls start with the prefix.
    size_t count(const std::string& prefix) const;

    std::mutex lock;
};

using CallLogPtr = std::shared_ptr<CallLog>;
