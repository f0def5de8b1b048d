#pragma once
// The calls the model fakes received, in order, shared by every fake of one test so that the order across
// volumes and sets shows.
#include <memory>
#include <string>
#include <vector>

struct CallLog {
    std::vector<std::string> calls;

    void add(const std::string& call) { calls.push_back(call); }
    // How many calls start with the prefix.
    size_t count(const std::string& prefix) const;
};

using CallLogPtr = std::shared_ptr<CallLog>;
