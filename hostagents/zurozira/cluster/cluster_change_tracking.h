#pragma once
// What the cluster monitor needs of the host's VSS discovery and of the change tracker when a clustered
// application moved while this agent was not watching: the applications found and their files, and the end of
// those files' change tracking. Both lie above this library, so the agent's start-up installs them.
#include <memory>
#include <string>
#include <vector>

// One application the host's VSS discovery found.
struct ClusterDiscoveredApplication {
    std::string name;
    std::string writerName;
    // The application type text ("SQLServer", "Microsoft Hyper-V VSS Writer", ...).
    std::string type;
    // Its application path as the discovery gives it, without gathering the writers' metadata again.
    std::string path;
    // Each file set of its components: its path joined with its file specification when it has one.
    std::vector<std::wstring> files;
};

// A change tracker for one use.
class ClusterFileTracking {
public:
    virtual ~ClusterFileTracking() = default;
    // Refreshes the list of tracked files and looks the path up in it (letter case ignored).
    virtual bool isTracked(const std::wstring& path) = 0;
    virtual bool stopTracking(const std::wstring& path) = 0;
};

class ClusterChangeTracking {
public:
    virtual ~ClusterChangeTracking() = default;
    // The host's applications; none when the discovery fails.
    virtual std::vector<ClusterDiscoveredApplication> discoverApplications() = 0;
    virtual std::unique_ptr<ClusterFileTracking> makeTracker() = 0;
};

// The installed access; null before the start-up installs it (change tracking is then left as it is). Not owned.
ClusterChangeTracking* clusterChangeTracking();
void setClusterChangeTracking(ClusterChangeTracking* tracking);
