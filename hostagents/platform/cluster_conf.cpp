/*
 * Turns the key=value files below the platform root's cluster folder into one `ClusterConf`, and
 * edits resource files in place. Reading runs in stages: a file is split into lines, a reader for
 * its kind converts and checks the values, and once all kinds are loaded the names they use for
 * one another are checked. What a reader does not accept ends the whole read with
 * `ClusterFileError`, so a caller gets a complete state or none. Edits work on a resource file's
 * raw lines, which keeps comments and unrelated keys. The last two functions express a disk's
 * identity as text, from the simulated disk or from a resource's private properties, so that the
 * two can be matched.
 */
#include "hostagents/platform/cluster_conf.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/clock.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/wmi_object_path.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cctype>
#include <cstddef>
#include <cstring>

namespace platform {
namespace {

// The methods whose outcome a resource's file may script; the first three change what a re-read shows, so their
// effect may wait for re-reads.
const char* const kScriptableMethods[] = {"TakeOffline",      "BringOnline",         "MoveToNewGroup",
                                          "AddDependency",    "RemoveDependency",    "RemovePossibleOwner",
                                          "DeleteResource",   "AddToCluster"};
// Counts from the front of `kScriptableMethods`, and `readClusterOutcome` tests a method's
// position against it. A method added to the list belongs behind the first three unless its effect
// may be delayed, in which case this number grows with it.
constexpr size_t kDelayableMethods = 3;

// The key=value lines of a file, in order; blank lines and "#" comments left out.
std::vector<std::pair<std::string, std::string>> readClusterConfLines(const std::string& path)
{
    // The split is at the first equals sign, so "a=b=c" gives the key "a" and the value "b=c".
    // Nothing is trimmed: a blank before the equals sign becomes part of the key. A value may be
    // empty, a key may not, and repeated keys are all returned for the caller to interpret.
    std::string text;
    if (!readWholeFile(path, text))
        throw ClusterFileError(path + ": cannot be read");
    std::vector<std::pair<std::string, std::string>> lines;
    size_t start = 0;
    int number = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        std::string line = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        // Counted before blank and comment lines are skipped, so the number in an error message is
        // the line's place in the file.
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const size_t equals = line.find('=');
        if (equals == std::string::npos || equals == 0)
            throw ClusterFileError(path + ":" + std::to_string(number) + ": expected key=value");
        lines.emplace_back(line.substr(0, equals), line.substr(equals + 1));
    }
    return lines;
}

// The "*.conf" files of a folder below cluster/, sorted by name, with their stems.
std::vector<std::pair<std::string, std::string>> clusterConfFiles(const std::string& folder)
{
    // A folder that is missing or cannot be opened gives an empty list and no error, so a cluster
    // without, say, disks needs no folder for them. A file named just ".conf" is passed over, as
    // its stem would be empty.
    std::vector<std::pair<std::string, std::string>> files;
    const std::string path = platformPath("cluster/" + folder);
    if (DIR* dir = ::opendir(path.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            const std::string name = entry->d_name;
            if (name.size() > 5 && name.compare(name.size() - 5, 5, ".conf") == 0)
                files.emplace_back(path + "/" + name, name.substr(0, name.size() - 5));
        }
        ::closedir(dir);
    }
    // `readdir` returns entries in no set order. Sorting makes the order of the loaded objects,
    // and so which of two equal names a search finds first, the same on each read.
    std::sort(files.begin(), files.end());
    return files;
}

uint32_t readClusterNumber(const std::string& path, const std::string& key, const std::string& value)
{
    // The length and digit tests come first, so `stoull` sees at most ten digits and cannot
    // overflow or throw. "4294967295" passes; "4294967296" also has ten digits and is stopped by
    // the last comparison. Signs, blanks and an empty value are refused.
    if (value.empty() || value.size() > 10 || value.find_first_not_of("0123456789") != std::string::npos ||
        std::stoull(value) > 0xFFFFFFFFull)
        throw ClusterFileError(path + ": " + key + "=" + value + " is not an unsigned 32-bit number");
    return static_cast<uint32_t>(std::stoul(value));
}

bool readClusterBool(const std::string& path, const std::string& key, const std::string& value)
{
    if (value == "true")
        return true;
    if (value == "false")
        return false;
    throw ClusterFileError(path + ": " + key + "=" + value + " is neither true nor false");
}

// Refusing an unknown key makes a misspelt one show up as an error instead of leaving a default
// silently in force.
[[noreturn]] void unknownClusterKey(const std::string& path, const std::string& key)
{
    throw ClusterFileError(path + ": unknown key " + key);
}

// Tells whether the text after "private." can be a property name: letters, digits and underscores,
// not starting with a digit. For a name that fails, `readClusterResource` falls through to its
// unknown-key error. The casts to unsigned char matter, since the character functions are
// undefined for negative values.
bool clusterPropertyName(const std::string& name)
{
    return !name.empty() && !std::isdigit(static_cast<unsigned char>(name[0])) &&
           std::all_of(name.begin(), name.end(), [](unsigned char c) { return std::isalnum(c) || c == '_'; });
}

// "outcome.<Method>=<result>[ done|none|never|after <n>]": the result in hexadecimal (0x...) or decimal.
ClusterMethodOutcome readClusterOutcome(const std::string& path, const std::string& key, const std::string& value)
{
    ClusterMethodOutcome outcome;
    // Drops the eight characters of "outcome.", which both callers have matched before they call.
    const std::string method = key.substr(8);
    const auto known = std::find(std::begin(kScriptableMethods), std::end(kScriptableMethods), method);
    if (known == std::end(kScriptableMethods))
        throw ClusterFileError(path + ": " + key + " names no method that can be scripted");
    outcome.method = method;
    const std::string bad = path + ": " + key + "=" + value;
    const size_t blank = value.find(' ');
    const std::string result = value.substr(0, blank);
    // A bare "0x" does not count as hexadecimal here; it then fails the decimal digit test below
    // because of its "x".
    const bool hex = result.size() > 2 && (result.compare(0, 2, "0x") == 0 || result.compare(0, 2, "0X") == 0);
    const std::string digits = hex ? result.substr(2) : result;
    if (digits.empty() || digits.size() > (hex ? 8u : 10u) ||
        digits.find_first_not_of(hex ? "0123456789abcdefABCDEF" : "0123456789") != std::string::npos ||
        std::stoull(digits, nullptr, hex ? 16 : 10) > 0xFFFFFFFFull)
        throw ClusterFileError(bad + " does not begin with a 32-bit result");
    // Going through the unsigned type keeps the 32 bits of a failure code. "0x80004005" is read as
    // 2147500037 and stored as -2147467259, which is what lets the sign tell failure from success
    // below.
    outcome.result = static_cast<int32_t>(static_cast<uint32_t>(std::stoull(digits, nullptr, hex ? 16 : 10)));
    const std::string effect = blank == std::string::npos ? "" : value.substr(blank + 1);
    const bool delayable = known - std::begin(kScriptableMethods) < static_cast<std::ptrdiff_t>(kDelayableMethods);
    // Without an effect word the sign of the result decides: "0x80004005" leaves the cluster
    // unchanged, while "0" lets the change happen. An explicit word overrides this, so "0 none"
    // scripts a call that reports success and changes nothing.
    if (effect.empty())
        outcome.effect = outcome.result < 0 ? ClusterMethodOutcome::Effect::None : ClusterMethodOutcome::Effect::Done;
    else if (effect == "done")
        outcome.effect = ClusterMethodOutcome::Effect::Done;
    else if (effect == "none")
        outcome.effect = ClusterMethodOutcome::Effect::None;
    else if (effect.compare(0, 6, "after ") == 0 && method == "AddToCluster") {
        // The new resource appears that many seconds (of the platform clock) after the call.
        outcome.effect = ClusterMethodOutcome::Effect::After;
        outcome.after = readClusterNumber(path, key, effect.substr(6));
    } else if (effect == "never" && delayable)
        outcome.effect = ClusterMethodOutcome::Effect::Never;
    else if (effect.compare(0, 6, "after ") == 0 && delayable) {
        outcome.effect = ClusterMethodOutcome::Effect::After;
        outcome.after = readClusterNumber(path, key, effect.substr(6));
        if (outcome.after == 0)
            throw ClusterFileError(bad + ": an effect shows at the first re-read at the earliest");
    } else {
        throw ClusterFileError(bad + (delayable ? " ends in none of done, none, never and after <n>"
                                                : " ends in neither done nor none"));
    }
    return outcome;
}

// Takes in one "pending." line. Whether the lines together make a whole change is checked in
// `readClusterResource` after the last line, since they may come in any order.
void readClusterPending(const std::string& path, const std::string& key, const std::string& value,
                        ClusterResourceConf& resource)
{
    if (key == "pending.state") {
        resource.pendingState = readClusterNumber(path, key, value);
    } else if (key == "pending.group") {
        resource.pendingGroup = value;
    } else if (key == "pending.after") {
        if (value == "never")
            resource.pendingNever = true;
        else
            resource.pendingAfter = readClusterNumber(path, key, value);
    } else {
        unknownClusterKey(path, key);
    }
}

// Starts from the file's stem as the name, which a name= line replaces. For keys with a single
// value the last line wins, while possibleowner, dependson, private and outcome lines add up in
// file order. `file` keeps the path so that `editClusterResourceFile` can find the file even when
// the name differs from the stem.
ClusterResourceConf readClusterResource(const std::string& path, const std::string& stem)
{
    ClusterResourceConf resource;
    resource.file = path;
    resource.name = stem;
    for (const auto& [key, value] : readClusterConfLines(path)) {
        if (key == "name") {
            resource.name = value;
        } else if (key == "type") {
            resource.type = value;
        } else if (key == "state") {
            resource.state = readClusterNumber(path, key, value);
        } else if (key == "owner") {
            resource.owner = value;
        } else if (key == "group") {
            resource.group = value;
        } else if (key == "core") {
            resource.core = readClusterBool(path, key, value);
        } else if (key == "possibleowner") {
            resource.possibleOwners.push_back(value);
        } else if (key == "dependson") {
            resource.dependsOn.push_back(value);
        } else if (key.compare(0, 8, "private.") == 0 && clusterPropertyName(key.substr(8))) {
            resource.privateProperties.emplace_back(key.substr(8), value);
        } else if (key.compare(0, 8, "outcome.") == 0) {
            resource.outcomes.push_back(readClusterOutcome(path, key, value));
        } else if (key.compare(0, 8, "pending.") == 0) {
            readClusterPending(path, key, value, resource);
        } else if (key == "appears") {
            // Eighteen digits fit a signed 64-bit number whatever they are, so the `stoll` below
            // cannot go out of range.
            if (value.empty() || value.size() > 18 || value.find_first_not_of("0123456789") != std::string::npos)
                throw ClusterFileError(path + ": appears=" + value + " is not a time in milliseconds");
            resource.appearsAtMs = std::stoll(value);
        } else {
            unknownClusterKey(path, key);
        }
    }
    // A change and its time must come together or not at all. As 0 and an empty group mean
    // "stays", pending.state=3 with pending.after=0 has a change but no time and is refused, just
    // as pending.after=2 alone is.
    const bool changes = resource.pendingState != 0 || !resource.pendingGroup.empty();
    const bool when = resource.pendingAfter != 0 || resource.pendingNever;
    if (changes != when)
        throw ClusterFileError(path + ": a pending change needs pending.after and pending.state or pending.group");
    return resource;
}

// Linear search, without regard to case; the first match wins. The result points into the vector
// passed in, so it is valid only while that vector lives and is not changed.
template <typename T>
const T* findClusterNamed(const std::vector<T>& objects, const std::string& name)
{
    for (const T& object : objects)
        if (equalsNoCase(fromUtf8(object.name), fromUtf8(name)))
            return &object;
    return nullptr;
}

// Throws when `name` is not among `objects`; `by` tells the reader of the message which object
// holds the dangling name.
template <typename T>
void requireClusterNamed(const std::vector<T>& objects, const std::string& name, const std::string& what,
                         const std::string& by)
{
    if (!findClusterNamed(objects, name))
        throw ClusterFileError("cluster/" + by + " names the " + what + " " + name + ", which is not there");
}

// Makes sure that names used as links lead to a loaded object, so later code can follow them. An
// empty owner or group means "none" and is skipped. The entries of a list are checked as they
// stand, so an empty possibleowner= or dependson= has to match an object too.
void checkClusterReferences(const ClusterConf& conf)
{
    for (const ClusterNodeConf& node : conf.nodes)
        for (const ClusterInterface& interface : node.interfaces)
            requireClusterNamed(conf.networks, interface.network, "network", "nodes: " + node.name);
    for (const ClusterGroupConf& group : conf.groups)
        if (!group.owner.empty())
            requireClusterNamed(conf.nodes, group.owner, "node", "groups: " + group.name);
    for (const ClusterResourceConf& resource : conf.resources) {
        const std::string by = "resources: " + resource.name;
        if (!resource.group.empty())
            requireClusterNamed(conf.groups, resource.group, "group", by);
        if (!resource.pendingGroup.empty())
            requireClusterNamed(conf.groups, resource.pendingGroup, "group", by);
        for (const std::string& owner : resource.possibleOwners)
            requireClusterNamed(conf.nodes, owner, "node", by);
        for (const std::string& dependency : resource.dependsOn)
            requireClusterNamed(conf.resources, dependency, "resource", by);
    }
    // A disk's resource= may name a resource that is gone: a deleted resource holds the disk no more.
    for (const ClusterDiskConf& disk : conf.disks)
        for (const std::string& node : disk.connectedNodes)
            requireClusterNamed(conf.nodes, node, "node", "disks: " + disk.name);
}

ClusterDiskConf readClusterDisk(const std::string& path, const std::string& stem)
{
    ClusterDiskConf disk;
    disk.file = path;
    disk.name = stem;
    // Disk number 0 is valid and also the field's default, so a flag is needed to tell disk=0 from
    // a file without a disk= line.
    bool numbered = false;
    for (const auto& [key, value] : readClusterConfLines(path)) {
        if (key == "disk") {
            disk.disk = readClusterNumber(path, key, value);
            numbered = true;
        } else if (key == "connected") {
            disk.connectedNodes.push_back(value);
        } else if (key == "resource") {
            // Stored without any check that the resource exists, here or in
            // `checkClusterReferences`.
            disk.resource = value;
        } else if (key == "outcome.AddToCluster") {
            // The full key is matched, so an outcome for any other method ends in the unknown-key
            // error, even one that a resource's file may script.
            disk.outcomes.push_back(readClusterOutcome(path, key, value));
        } else {
            unknownClusterKey(path, key);
        }
    }
    if (!numbered)
        throw ClusterFileError(path + ": disk= names no disk of the host");
    return disk;
}

// Compares method names with case, unlike object names, and returns the first match. Null means
// that nothing is scripted for the method. The pointer refers to the vector's own element and ends
// with it.
const ClusterMethodOutcome* findClusterOutcome(const std::vector<ClusterMethodOutcome>& outcomes,
                                               const std::string& method)
{
    for (const ClusterMethodOutcome& o : outcomes)
        if (o.method == method)
            return &o;
    return nullptr;
}

// The position of the equals sign, which is also the key's length. Comment and blank lines, and
// lines without an equals sign, give `npos`, which no real key's size equals.
size_t clusterKeyLength(const std::string& line)
{
    if (line.empty() || line[0] == '#')
        return std::string::npos;
    return line.find('=');
}

// Comparing the length first keeps a key from matching a longer one that begins with it: for
// "pending.state=3" the length is 13, so the key "pending" with 7 does not match.
bool isClusterKeyLine(const std::string& line, const std::string& key)
{
    return clusterKeyLength(line) == key.size() && line.compare(0, key.size(), key) == 0;
}

} // namespace

const ClusterMethodOutcome* ClusterResourceConf::outcome(const std::string& method) const
{
    return findClusterOutcome(outcomes, method);
}

const ClusterMethodOutcome* ClusterDiskConf::outcome(const std::string& method) const
{
    return findClusterOutcome(outcomes, method);
}

// Follows symbolic links. Any failure of `stat` counts as "no folder", a missing permission
// included.
bool clusterFolderExists()
{
    struct stat st {};
    return ::stat(platformPath("cluster").c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ClusterConf readClusterConf(bool withResourcesToAppear)
{
    ClusterConf conf;
    const std::string clusterFile = platformPath("cluster/cluster.conf");
    struct stat st {};
    // This file is optional; without it the cluster's name stays empty. Keys other than the name
    // are ignored here, in contrast to the files of the folders below, where they are errors.
    if (::stat(clusterFile.c_str(), &st) == 0) {
        for (const auto& [key, value] : readClusterConfLines(clusterFile)) {
            if (key == "name" || key == "Name")
                conf.name = value;
        }
    }
    for (const auto& [path, stem] : clusterConfFiles("nodes")) {
        ClusterNodeConf node;
        node.name = stem;
        for (const auto& [key, value] : readClusterConfLines(path)) {
            if (key == "name") {
                node.name = value;
            } else if (key == "interface") {
                // Only the first blank separates, because a network's name may contain blanks:
                // "<address> Cluster Network 1" gives the network "Cluster Network 1". The test
                // refuses a missing blank, an empty address and an empty network.
                const size_t blank = value.find(' ');
                if (blank == std::string::npos || blank == 0 || blank + 1 == value.size())
                    throw ClusterFileError(path + ": interface=" + value + " is not \"<address> <network>\"");
                node.interfaces.push_back({value.substr(0, blank), value.substr(blank + 1)});
            } else {
                unknownClusterKey(path, key);
            }
        }
        conf.nodes.push_back(std::move(node));
    }
    for (const auto& [path, stem] : clusterConfFiles("networks")) {
        ClusterNetworkConf network;
        network.name = stem;
        for (const auto& [key, value] : readClusterConfLines(path)) {
            if (key == "name")
                network.name = value;
            else if (key == "role")
                network.role = readClusterNumber(path, key, value);
            else
                unknownClusterKey(path, key);
        }
        conf.networks.push_back(std::move(network));
    }
    for (const auto& [path, stem] : clusterConfFiles("groups")) {
        ClusterGroupConf group;
        group.name = stem;
        for (const auto& [key, value] : readClusterConfLines(path)) {
            if (key == "name")
                group.name = value;
            else if (key == "type")
                group.type = readClusterNumber(path, key, value);
            else if (key == "owner")
                group.owner = value;
            else
                unknownClusterKey(path, key);
        }
        conf.groups.push_back(std::move(group));
    }
    // Read once before the loop, so that all resources are judged at the same moment. It comes
    // from the platform clock, so an installed clock decides when a delayed resource appears.
    const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                              clock().now().time_since_epoch()).count();
    for (const auto& [path, stem] : clusterConfFiles("resources")) {
        ClusterResourceConf resource = readClusterResource(path, stem);
        // The file has been read and checked by now, so a mistake in it is reported even while its
        // resource is still hidden. The default of 0 lets ordinary resources through.
        if (withResourcesToAppear || resource.appearsAtMs <= nowMs)
            conf.resources.push_back(std::move(resource));
    }
    for (const auto& [path, stem] : clusterConfFiles("disks"))
        conf.disks.push_back(readClusterDisk(path, stem));
    // Has to come after all the folders are loaded: a resource may depend on one whose file sorts
    // later, and groups, resources and disks refer to nodes.
    checkClusterReferences(conf);
    return conf;
}

const ClusterNodeConf* findClusterNode(const ClusterConf& conf, const std::string& name)
{
    return findClusterNamed(conf.nodes, name);
}

const ClusterGroupConf* findClusterGroup(const ClusterConf& conf, const std::string& name)
{
    return findClusterNamed(conf.groups, name);
}

const ClusterResourceConf* findClusterResource(const ClusterConf& conf, const std::string& name)
{
    return findClusterNamed(conf.resources, name);
}

// Created on first use, which the language makes thread-safe. It is not recursive, so a thread
// that holds it must not lock it again. Neither `readClusterConf` nor `editClusterResourceFile`
// takes it, which is why a caller can hold it across both.
std::mutex& clusterFilesMutex()
{
    static std::mutex mutex;
    return mutex;
}

// Hands the raw lines to `edit` and writes back whatever it leaves. A carriage return stays at the
// end of its line, so `edit` must allow for it, as `removeClusterKeyValue` does. The file is read
// again here and not rebuilt from `resource`, of which only the path is used. The written file
// ends in a newline even if the old one did not.
bool editClusterResourceFile(const ClusterResourceConf& resource,
                             const std::function<void(std::vector<std::string>& lines)>& edit)
{
    std::string text;
    if (!readWholeFile(resource.file, text))
        return false;
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        lines.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        start = end == std::string::npos ? text.size() : end + 1;
    }
    edit(lines);
    std::string written;
    for (const std::string& line : lines)
        written += line + "\n";
    return writeFileAtomically(resource.file, written) == 0;
}

void setClusterKey(std::vector<std::string>& lines, const std::string& key, const std::string& value)
{
    for (std::string& line : lines) {
        if (isClusterKeyLine(line, key)) {
            line = key + "=" + value;
            return;
        }
    }
    // Reached only when no line has the key. Otherwise the first such line was replaced in its
    // place, and later lines of the same key were left alone.
    addClusterKey(lines, key, value);
}

void removeClusterKey(std::vector<std::string>& lines, const std::string& key)
{
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const std::string& line) { return isClusterKeyLine(line, key); }),
                lines.end());
}

// Appends without looking for the key, as keys that may repeat need; for a key with a single value
// use `setClusterKey`.
void addClusterKey(std::vector<std::string>& lines, const std::string& key, const std::string& value)
{
    lines.push_back(key + "=" + value);
}

// Removes single entries of a key that repeats. With the key "possibleowner" and the value
// "node1", the line "possibleowner=NODE1" goes and "possibleowner=node2" stays.
void removeClusterKeyValue(std::vector<std::string>& lines, const std::string& key, const std::string& value)
{
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [&](const std::string& line) {
                                   if (!isClusterKeyLine(line, key))
                                       return false;
                                   // `isClusterKeyLine` has established that an equals sign
                                   // follows the key, so this start lies within the line or
                                   // exactly at its end, where `substr` gives an empty string.
                                   std::string text = line.substr(key.size() + 1);
                                   if (!text.empty() && text.back() == '\r')
                                       text.pop_back();
                                   return equalsNoCase(fromUtf8(text), fromUtf8(value));
                               }),
                lines.end());
}

} // namespace platform

namespace platform {

std::string clusterDiskIdentity(uint32_t diskNumber)
{
    for (const SimDisk& disk : listSimDisks()) {
        if (disk.number != diskNumber)
            continue;
        if (disk.layout.style == PARTITION_STYLE_MBR) {
            const uint8_t* b = disk.layout.mbrSignature;
            // The signature's bytes are stored lowest first. The bytes 78 56 34 12 (hexadecimal)
            // make 0x12345678, printed as "305419896". Widening each byte before the shift keeps a
            // high last byte from running into the sign bit of an int.
            return std::to_string(uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24);
        }
        if (disk.layout.style == PARTITION_STYLE_GPT) {
            GUID id{};
            // Copied and not cast, because a byte array need not have the alignment of a `GUID`.
            // The bytes must already be in that structure's memory order, as nothing is swapped
            // here.
            std::memcpy(&id, disk.layout.gptDiskId, sizeof id);
            return guidText(id);
        }
        return std::string();
    }
    return std::string();
}

// The properties may come in any order, so all are collected before the type picks one. Property
// names and the type are compared exactly: a type of "00" gives an empty result. The chosen value
// is returned as the file has it, with no change of case or number format.
std::string clusterResourceDiskIdentity(const ClusterResourceConf& resource)
{
    std::string type, signature, guid;
    for (const auto& [name, value] : resource.privateProperties) {
        if (name == "DiskIdType")
            type = value;
        else if (name == "DiskSignature")
            signature = value;
        else if (name == "DiskIdGuid")
            guid = value;
    }
    if (type == "0")
        return signature;
    return type == "1" ? guid : std::string();
}

} // namespace platform
