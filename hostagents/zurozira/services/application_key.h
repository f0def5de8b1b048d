#pragma once
// The key of one application in a connector's per-application records: name, path and type, ordered by name,
// then type, then path, each as plain text.
#include <string>
#include <tuple>

struct ApplicationKey {
    std::string name;
    std::string path;
    std::string type;

    bool operator<(const ApplicationKey& other) const
    {
        return std::tie(name, type, path) < std::tie(other.name, other.type, other.path);
    }
};
