#pragma once
// The failover cluster's state under the platform root's cluster/ folder, read from and written to its key=value
// files (the format is in cluster_wmi.h). Shared by the WMI provider's classes and its method handlers.
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace platform {

// A file the cluster reader refuses: its path and the reason.
struct ClusterFileError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

struct ClusterInterface {
    std::string address;
    std::string network;
};

struct ClusterNodeConf {
    std::string name;
    std::vector<ClusterInterface> interfaces;
};

struct ClusterNetworkConf {
    std::string name;
    uint32_t role = 0;
};

struct ClusterGroupConf {
    std::string name;
    uint32_t type = 0;
    std::string owner;
};

// How a scripted method call of a resource ends: its result and what becomes of its effect.
struct ClusterMethodOutcome {
    enum class Effect { Done, None, After, Never };
    std::string method;
    int32_t result = 0;
    Effect effect = Effect::Done;
    uint32_t after = 0; // the re-read that shows the effect, for Effect::After
};

struct ClusterResourceConf {
    std::string file;
    std::string name;
    std::string type;
    uint32_t state = 2;
    std::string owner;
    std::string group;
    bool core = false;
    std::vector<std::string> possibleOwners;
    std::vector<std::string> dependsOn;
    std::vector<std::pair<std::string, std::string>> privateProperties;
    std::vector<ClusterMethodOutcome> outcomes;
    // A change on its way: the state and group it brings, shown once `pendingAfter` more re-reads have been made
    // (never when pendingNever).
    uint32_t pendingState = 0; // 0: the state stays
    std::string pendingGroup;  // empty: the group stays
    uint32_t pendingAfter = 0;
    bool pendingNever = false;

    const ClusterMethodOutcome* outcome(const std::string& method) const;
};

struct ClusterConf {
    std::string name;
    std::vector<ClusterNodeConf> nodes;
    std::vector<ClusterNetworkConf> networks;
    std::vector<ClusterGroupConf> groups;
    std::vector<ClusterResourceConf> resources;
};

bool clusterFolderExists();

// Every file of the cluster, each reference checked; throws ClusterFileError for a file it does not understand or
// one that names an object that is not there.
ClusterConf readClusterConf();

// The object of that name, names compared without case as the cluster service compares them; null when none.
const ClusterNodeConf* findClusterNode(const ClusterConf& conf, const std::string& name);
const ClusterGroupConf* findClusterGroup(const ClusterConf& conf, const std::string& name);
const ClusterResourceConf* findClusterResource(const ClusterConf& conf, const std::string& name);

// Rewrites one resource's file through its lines (blank and comment lines included), atomically; false when the
// file cannot be read or written. Callers that read, decide and write hold clusterFilesMutex().
bool editClusterResourceFile(const ClusterResourceConf& resource,
                             const std::function<void(std::vector<std::string>& lines)>& edit);
std::mutex& clusterFilesMutex();

// Line edits of a key=value file: the value of the first line of the key replaced (or a line added), every line of
// the key removed, a key=value line added, and the lines of the key whose value equals (without case) removed.
void setClusterKey(std::vector<std::string>& lines, const std::string& key, const std::string& value);
void removeClusterKey(std::vector<std::string>& lines, const std::string& key);
void addClusterKey(std::vector<std::string>& lines, const std::string& key, const std::string& value);
void removeClusterKeyValue(std::vector<std::string>& lines, const std::string& key, const std::string& value);

} // namespace platform
