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
    // A resource that AddToCluster made with a delayed effect: it exists from this time on (unix milliseconds of
    // the platform clock); 0 for one that exists already.
    int64_t appearsAtMs = 0;

    const ClusterMethodOutcome* outcome(const std::string& method) const;
};

// A shared disk the cluster's nodes see (cluster/disks/*.conf): a simulated disk of this host, the nodes connected
// to it, and how AddToCluster ends for it. Its identity is the disk's own MBR signature or GPT id.
struct ClusterDiskConf {
    std::string file;
    std::string name; // the file's stem
    uint32_t disk = 0;
    std::vector<std::string> connectedNodes;
    // The resource that holds the disk when its private properties do not say (empty, or a resource that is gone:
    // the Physical Disk resource whose DiskIdType, DiskSignature or DiskIdGuid name the disk's identity).
    std::string resource;
    std::vector<ClusterMethodOutcome> outcomes;

    const ClusterMethodOutcome* outcome(const std::string& method) const;
};

struct ClusterConf {
    std::string name;
    std::vector<ClusterNodeConf> nodes;
    std::vector<ClusterNetworkConf> networks;
    std::vector<ClusterGroupConf> groups;
    std::vector<ClusterResourceConf> resources;
    std::vector<ClusterDiskConf> disks;
};

bool clusterFolderExists();

// Every file of the cluster, each reference checked; throws ClusterFileError for a file it does not understand or
// one that names an object that is not there. A resource that has not appeared yet (appearsAtMs still to come) is
// left out unless asked for.
ClusterConf readClusterConf(bool withResourcesToAppear = false);

// The identity the cluster gives a simulated disk: its MBR signature as an unsigned decimal number, or its GPT
// disk id in braces, in lower case as the cluster lists it; empty for a RAW disk or one that cannot be read.
std::string clusterDiskIdentity(uint32_t diskNumber);
// The identity a Physical Disk resource's private properties name (DiskIdType 0: DiskSignature, 1: DiskIdGuid);
// empty for another type or none.
std::string clusterResourceDiskIdentity(const ClusterResourceConf& resource);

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
