#pragma once
// The host's cluster-ready services, as the stand-ins of crsctl and srvctl (zur-oracle) serve them:
// "<root>/oracle/crs.xml", written by a test or a person and changed by the stand-ins under "<root>/oracle/crs.lock".
// Root element `crs` (`status`: ONLINE or OFFLINE, `nodes`: the cluster's nodes, comma-separated) holding `resource`
// elements (`name`, `type`, `running`: the nodes it runs on, comma-separated) with `attribute` elements (`name`,
// `value`): the resource's other CRS attributes (START_DEPENDENCIES, STOP_DEPENDENCIES, SPFILE ...), in the order
// crsctl prints them.
#include "hostagents/platform/file_lock.h"

#include <string>
#include <utility>
#include <vector>

namespace platform {

struct CrsResource {
    std::string name;
    std::string type;
    std::vector<std::string> running;
    std::vector<std::pair<std::string, std::string>> attributes;

    // Null when the resource has no such attribute.
    const std::string* attribute(const std::string& attributeName) const;
    void setAttribute(const std::string& attributeName, const std::string& value);
};

struct CrsState {
    std::string status = "ONLINE";
    std::vector<std::string> nodes;
    std::vector<CrsResource> resources;

    // Null when there is no resource of that name (compared without case, as CRS does).
    CrsResource* resource(const std::string& resourceName);
};

// False with a reason when the file is missing or not such a document.
bool readCrsState(CrsState& state, std::string& error);
// Holds the lock ("<root>/oracle/crs.lock") that a change holds while it reads and writes the file.
class CrsStateLock : public ExclusiveFileLock {
public:
    CrsStateLock();
};

// Written atomically, only while `lock` is held: 0 or the errno of the failed step, the lock's when it is not held
// (the file is then untouched).
int writeCrsState(const CrsStateLock& lock, const CrsState& state);

} // namespace platform
