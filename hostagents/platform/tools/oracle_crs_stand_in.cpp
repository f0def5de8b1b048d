/*
 * Answers the crsctl and srvctl commands about cluster resources from a stored cluster state
 * instead of a real cluster. Both entry points take the state's lock, read the state into a local
 * copy and pass it by reference to one handler per command, which checks its arguments, then
 * prints or changes the copy. A change lasts once writeCrsState has stored the whole copy under
 * that same lock, so reading, changing and writing form one step. Failures print their message to
 * standard output and return an exit code: 1 in general, 2 when a stop or start finds nothing to
 * do.
 */
#include "hostagents/platform/tools/oracle_crs_stand_in.h"

#include "hostagents/platform/file_lock.h"
#include "hostagents/platform/oracle_crs.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace crs_stand_in {
namespace {

// Returning the code lets a caller print and leave in one statement. Code 2 is passed by the
// srvctl stop and start branches for "already stopped" and "already running", so a caller of the
// tool can tell these from real failures.
int crsFailure(const std::string& text, int code = 1)
{
    std::printf("%s\n", text.c_str());
    std::fflush(stdout);
    return code;
}

std::string crsUpper(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return text;
}

// The npos test must come first: for blank text, find_first_not_of finds nothing and substr would
// throw on that position. "  NAME " gives "NAME".
std::string crsTrimmed(const std::string& text)
{
    const size_t begin = text.find_first_not_of(" \t");
    if (begin == std::string::npos)
        return std::string();
    return text.substr(begin, text.find_last_not_of(" \t") - begin + 1);
}

// Takes out the first occurrence, so what remains can be counted as positional arguments. A flag
// given twice leaves one copy behind, which the callers then count as an argument.
bool hasFlag(std::vector<std::string>& args, const std::string& flag)
{
    const auto found = std::find(args.begin(), args.end(), flag);
    if (found == args.end())
        return false;
    args.erase(found);
    return true;
}

// Takes "<option> <value>" out of the arguments; false when the option is there without a value.
bool takeOption(std::vector<std::string>& args, const std::string& option, std::string& value)
{
    // An absent option is no error: the result is true and the value keeps what it had. Callers
    // that require the option therefore test the value for being empty.
    const auto found = std::find(args.begin(), args.end(), option);
    if (found == args.end())
        return true;
    if (found + 1 == args.end())
        return false;
    // Copied before the erase, which invalidates the iterator. Both elements go, so {"-g", "DATA",
    // "-f"} becomes {"-f"}.
    value = *(found + 1);
    args.erase(found, found + 2);
    return true;
}

// The running list is the sole source of the state. With n1 and n2 in it the text is "ONLINE on
// n1, ONLINE on n2".
std::string stateText(const platform::CrsResource& resource)
{
    if (resource.running.empty())
        return "OFFLINE";
    std::string text;
    for (const std::string& node : resource.running)
        text += (text.empty() ? "" : ", ") + std::string("ONLINE on ") + node;
    return text;
}

void printResource(const platform::CrsResource& resource, bool full)
{
    std::printf("NAME=%s\nTYPE=%s\n", resource.name.c_str(), resource.type.c_str());
    if (full)
        for (const auto& entry : resource.attributes)
            std::printf("%s=%s\n", entry.first.c_str(), entry.second.c_str());
    // TARGET is derived from the running list too, so it agrees with STATE. The blank line ends
    // the record and separates it from the next one.
    std::printf("TARGET=%s\nSTATE=%s\n\n", resource.running.empty() ? "OFFLINE" : "ONLINE",
                stateText(resource).c_str());
}

void printTable(const std::vector<const platform::CrsResource*>& resources)
{
    const std::string rule(80, '-');
    std::printf("%s\nName           Target  State        Server                   State details\n%s\n", rule.c_str(),
                rule.c_str());
    for (const platform::CrsResource* resource : resources) {
        std::printf("%s\n", resource->name.c_str());
        // A resource that runs nowhere gets one OFFLINE row, and the loop below then adds none;
        // otherwise there is one row per node.
        if (resource->running.empty())
            std::printf("               OFFLINE OFFLINE                               STABLE\n");
        for (const std::string& node : resource->running)
            std::printf("               ONLINE  ONLINE       %-24s STABLE\n", node.c_str());
    }
}

// "<ATTRIBUTE> = <value>": whether the resource matches.
bool matchesFilter(const platform::CrsResource& resource, const std::string& filter)
{
    // The caller has already refused a filter without "=", so the position is valid here. The
    // first "=" splits, and later ones belong to the value: "A = b=c" compares attribute A with
    // "b=c".
    const size_t equals = filter.find('=');
    const std::string name = crsTrimmed(filter.substr(0, equals));
    const std::string value = crsTrimmed(filter.substr(equals + 1));
    if (name == "NAME")
        return resource.name == value;
    if (name == "TYPE")
        return resource.type == value;
    // NAME and TYPE are fields of the resource and were handled above; other names are looked up
    // among its attributes. A resource that lacks the attribute does not match.
    const std::string* own = resource.attribute(name);
    return own && *own == value;
}

int crsStatus(platform::CrsState& state, std::vector<std::string> args)
{
    std::string filter;
    // The filter is taken out first, so that its value is not counted as a resource name below. An
    // empty filter passes and selects as if none were given.
    if (!takeOption(args, "-w", filter) || (!filter.empty() && filter.find('=') == std::string::npos))
        return crsFailure("CRS-4000: Command Status failed, or completed with errors.");
    const bool full = hasFlag(args, "-f");
    const bool table = hasFlag(args, "-t");
    if (args.size() > 1 || (full && table))
        return crsFailure("CRS-4000: Command Status failed, or completed with errors.");
    // These pointers refer to elements of state.resources, so the state must not be changed until
    // the printing is done.
    std::vector<const platform::CrsResource*> shown;
    if (args.size() == 1) {
        const platform::CrsResource* resource = state.resource(args[0]);
        if (!resource)
            return crsFailure("CRS-2613: Could not find resource '" + args[0] + "'.");
        shown.push_back(resource);
    } else {
        for (const platform::CrsResource& resource : state.resources)
            if (filter.empty() || matchesFilter(resource, filter))
                shown.push_back(&resource);
    }
    if (table)
        printTable(shown);
    else
        for (const platform::CrsResource* resource : shown)
            printResource(*resource, full);
    return 0;
}

int crsModify(const platform::CrsStateLock& lock, platform::CrsState& state, std::vector<std::string> args)
{
    std::string attribute;
    // Both flags are accepted without effect; they are taken out so that the one argument left is
    // the resource name.
    hasFlag(args, "-f");
    hasFlag(args, "-unsupported");
    if (!takeOption(args, "-attr", attribute) || attribute.empty() || args.size() != 1)
        return crsFailure("CRS-4000: Command Modify failed, or completed with errors.");
    platform::CrsResource* resource = state.resource(args[0]);
    if (!resource)
        return crsFailure("CRS-2613: Could not find resource '" + args[0] + "'.");
    // Splits at the first "=", so a value may contain more of them. With "=" at position 0 there
    // is no attribute name, which is refused as well.
    const size_t equals = attribute.find('=');
    if (equals == std::string::npos || equals == 0)
        return crsFailure("CRS-0160: The attribute '" + attribute + "' is not supported in this resource type.");
    const std::string name = attribute.substr(0, equals);
    std::string value = attribute.substr(equals + 1);
    // Strips one pair of enclosing quotes: 'a b' is stored as a b. The size test keeps a lone
    // quote, which is both front and back, from being taken for a pair.
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'')
        value = value.substr(1, value.size() - 2);
    // NAME and TYPE identify the resource and cannot be changed this way. Attribute names must be
    // given in upper case; they are refused otherwise, not converted.
    if (name == "NAME" || name == "TYPE" || name != crsUpper(name))
        return crsFailure("CRS-0160: The attribute '" + name + "' is not supported in this resource type.");
    resource->setAttribute(name, value);
    // The new value exists just in the local copy until this write succeeds.
    return platform::writeCrsState(lock, state) == 0 ? 0 : crsFailure("CRS-4000: Command Modify failed.");
}

int crsDelete(const platform::CrsStateLock& lock, platform::CrsState& state, std::vector<std::string> args)
{
    hasFlag(args, "-f");
    if (args.size() != 1)
        return crsFailure("CRS-4000: Command Delete failed, or completed with errors.");
    auto& resources = state.resources;
    // Compares names without case, so ora.data.dg finds ora.DATA.dg.
    const auto found = std::find_if(resources.begin(), resources.end(), [&](const platform::CrsResource& r) {
        return crsUpper(r.name) == crsUpper(args[0]);
    });
    if (found == resources.end())
        return crsFailure("CRS-2613: Could not find resource '" + args[0] + "'.");
    resources.erase(found);
    return platform::writeCrsState(lock, state) == 0 ? 0 : crsFailure("CRS-4000: Command Delete failed.");
}

bool crsOnline(const platform::CrsState& state) { return state.status == "ONLINE"; }

// The object a srvctl command names: ora.<GROUP>.dg for a disk group, ora.<name>.db for a database.
std::string srvctlResource(const std::string& noun, const std::string& name)
{
    // Disk group names are put in upper case, database names stay as typed: "data" gives
    // ora.DATA.dg or ora.data.db.
    return noun == "diskgroup" ? "ora." + crsUpper(name) + ".dg" : "ora." + name + ".db";
}

// An empty node means the whole cluster. The running list is changed in place through the
// reference into the state, and the write at the end stores it; status returns before that, and so
// do the failures.
int srvctlDiskgroup(const platform::CrsStateLock& lock, platform::CrsState& state, const std::string& verb,
                    platform::CrsResource& resource, const std::string& group, const std::string& node)
{
    std::vector<std::string>& running = resource.running;
    const bool onNode = !node.empty() && std::find(running.begin(), running.end(), node) != running.end();
    if (verb == "status") {
        std::vector<std::string> shown;
        for (const std::string& n : running)
            if (node.empty() || n == node)
                shown.push_back(n);
        std::string nodes;
        for (const std::string& n : shown)
            nodes += (nodes.empty() ? "" : ",") + n;
        std::printf("Disk Group %s is %s\n", group.c_str(),
                    shown.empty() ? "not running" : ("running on " + nodes).c_str());
        return 0;
    }
    if (verb == "stop") {
        // A stop for a node where the group does not run, including a node the cluster does not
        // know, counts as already stopped. After this test the find below is sure to succeed, so
        // the erase is valid.
        if (running.empty() || (!node.empty() && !onNode))
            return crsFailure("PRCC-1016 : " + group + " was already stopped", 2);
        if (node.empty())
            running.clear();
        else
            running.erase(std::find(running.begin(), running.end(), node));
    } else if (verb == "start") {
        // Checked before the running test, so an unknown node gives code 1 and cannot enter the
        // running list.
        if (!node.empty() && std::find(state.nodes.begin(), state.nodes.end(), node) == state.nodes.end())
            return crsFailure("PRCR-1013 : Failed to start resource " + resource.name + ": node " + node +
                              " is not a node of the cluster");
        // Without a node the group counts as running when it runs on as many nodes as the cluster
        // has. With nodes n1 and n2 and the group on n1, a plain start goes on and yields both,
        // while a start on n1 returns 2.
        if ((node.empty() && running.size() == state.nodes.size()) || onNode)
            return crsFailure("PRCC-1014 : " + group + " was already running", 2);
        running = node.empty() ? state.nodes : running;
        if (!node.empty())
            running.push_back(node);
    } else {
        return crsFailure("PRKO-2001 : Invalid command line syntax");
    }
    return platform::writeCrsState(lock, state) == 0 ? 0 : crsFailure("PRCR-1000 : Failed to change the cluster");
}

// Handles status and stop; remove is dealt with in runSrvctl before this is called. A stop clears
// all nodes at once, since runSrvctl refuses a node for databases.
int srvctlDatabase(const platform::CrsStateLock& lock, platform::CrsState& state, const std::string& verb,
                   platform::CrsResource& resource, const std::string& name)
{
    if (verb == "status") {
        if (resource.running.empty())
            std::printf("Database is not running.\n");
        for (const std::string& node : resource.running)
            std::printf("Instance %s is running on node %s\n", name.c_str(), node.c_str());
        return 0;
    }
    if (verb != "stop")
        return crsFailure("PRKO-2001 : Invalid command line syntax");
    if (resource.running.empty())
        return crsFailure("PRCC-1016 : " + name + " was already stopped", 2);
    resource.running.clear();
    return platform::writeCrsState(lock, state) == 0 ? 0 : crsFailure("PRCR-1000 : Failed to change the cluster");
}

} // namespace

int runCrsctl(const std::vector<std::string>& arguments)
{
    // Held until the function returns, so no other holder of the lock can change the state between
    // the read and a handler's write.
    platform::CrsStateLock lock;
    platform::CrsState state;
    std::string error;
    // Without the lock the state is not read at all. The result is kept rather than acted on here,
    // because "check crs" reports an unreachable cluster with a different message than the
    // resource commands do.
    const bool read = lock.held() && platform::readCrsState(state, error);
    if (arguments.size() == 2 && arguments[0] == "check" && arguments[1] == "crs") {
        if (!read || !crsOnline(state))
            return crsFailure("CRS-4639: Could not contact Oracle High Availability Services");
        std::printf("CRS-4638: Oracle High Availability Services is online\nCRS-4537: Cluster Ready Services is "
                    "online\nCRS-4529: Cluster Synchronization Services is online\nCRS-4533: Event Manager is "
                    "online\n");
        return 0;
    }
    if (arguments.size() < 2 || arguments[1] != "resource")
        return crsFailure("CRS-4000: Command Unknown failed, or completed with errors.");
    if (!read || !crsOnline(state))
        return crsFailure("CRS-4535: Cannot communicate with Cluster Ready Services");
    const std::vector<std::string> rest(arguments.begin() + 2, arguments.end());
    if (arguments[0] == "status")
        return crsStatus(state, rest);
    if (arguments[0] == "modify")
        return crsModify(lock, state, rest);
    if (arguments[0] == "delete")
        return crsDelete(lock, state, rest);
    return crsFailure("CRS-4000: Command Unknown failed, or completed with errors.");
}

int runSrvctl(const std::vector<std::string>& arguments)
{
    if (arguments.size() < 2 || (arguments[1] != "diskgroup" && arguments[1] != "database"))
        return crsFailure("PRKO-2001 : Invalid command line syntax");
    const std::string verb = arguments[0];
    const std::string noun = arguments[1];
    std::vector<std::string> args(arguments.begin() + 2, arguments.end());
    std::string name;
    std::string node;
    const bool force = hasFlag(args, "-f");
    // The flag is already out, so after the name and node options nothing may be left. An empty
    // name covers both a missing option and an empty value. This runs before the lock is taken, so
    // a syntax error is reported even when the cluster is offline.
    if (!takeOption(args, noun == "diskgroup" ? "-g" : "-d", name) || !takeOption(args, "-n", node) || !args.empty() ||
        name.empty() || (noun == "database" && !node.empty()) || (verb == "status" && force))
        return crsFailure("PRKO-2001 : Invalid command line syntax");
    platform::CrsStateLock lock;
    platform::CrsState state;
    std::string error;
    if (!lock.held() || !platform::readCrsState(state, error) || !crsOnline(state))
        return crsFailure("PRCR-1070 : Failed to check if resource " + srvctlResource(noun, name) +
                          " is registered\nCRS-0184 : Cannot communicate with the CRS daemon.");
    platform::CrsResource* resource = state.resource(srvctlResource(noun, name));
    if (!resource)
        return crsFailure("PRCR-1001 : Resource " + srvctlResource(noun, name) + " does not exist");
    if (verb == "remove") {
        if (!node.empty())
            return crsFailure("PRKO-2001 : Invalid command line syntax");
        // With -f a resource that still runs is removed, together with its running list.
        if (!resource->running.empty() && !force)
            return crsFailure("PRCR-1025 : Resource " + resource->name + " is still running");
        // The name is copied for the failure message because the erase leaves the resource pointer
        // invalid.
        const std::string removed = resource->name;
        // The pointer's distance from the start of the vector is the element's index, which holds
        // because the lookup returns an element of state.resources.
        state.resources.erase(state.resources.begin() + (resource - state.resources.data()));
        return platform::writeCrsState(lock, state) == 0 ? 0 : crsFailure("PRCR-1000 : Failed to remove " + removed);
    }
    if (noun == "diskgroup")
        return srvctlDiskgroup(lock, state, verb, *resource, crsUpper(name), node);
    return srvctlDatabase(lock, state, verb, *resource, name);
}

} // namespace crs_stand_in
