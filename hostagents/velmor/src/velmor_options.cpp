/*
 * Keeps the process's single set of options and turns parsed values into the settings a copy runs
 * with. load has the arguments parsed and then calls derive, whose order matters: source, snapshot
 * and target paths first, then the volume map, then the roots of the file set, and after these the
 * start, prune, specified and open paths that are checked against them. A refused setting ends the
 * work at once with a non-zero exit code and leaves the record partly filled, while a path that
 * cannot be remapped throws. The pattern and path queries read what was stored and change nothing.
 */
#include "hostagents/velmor/src/velmor_options.h"

#include "hostagents/platform/clock.h"
#include "hostagents/velmor/src/index_file_io.h"
#include "hostagents/velmor/src/path_rules.h"
#include "hostagents/velmor/src/rct.h"
#include "hostagents/velmor/src/shutdown_exception.h"
#include "hostagents/velmor/src/volume_map.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_utils.h"

#include <boost/program_options.hpp>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstdio>
#include <iostream>
#include <cwctype>
#include <limits>

namespace po = boost::program_options;

namespace {

// Guards the creation and deletion of the object, not its fields.
std::mutex gOptionsLock;
// Read without the lock once made: every thread of a copy asks for the options many times a file.
std::atomic<VelmorOptions*> gOptions{nullptr};

// 2^20. Options given in MiB are multiplied by it; the 64-bit type keeps those products from being
// computed in 32 bits.
constexpr uint64_t kVelmorOptionsMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;
// Unbuffered I/O only from a MiB up, the option's own unit: below it the page cache costs nothing, while a direct
// write makes each small file wait for the disk, pads its last block, and the truncate back to its length reads
// that block again from the disk.
constexpr uint64_t kSmallestDirectIo = kVelmorOptionsMiB;

// Tells a value that somebody supplied from one that the option table filled in. A supplied value
// counts even when it equals the default; an absent option and a defaulted one both give false.
bool given(const po::variables_map& values, const char* name)
{
    auto found = values.find(name);
    return found != values.end() && !found->second.defaulted();
}

bool isSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

// Whether text begins with prefix, ending at a whole component: "vol\\a" begins "vol/a/x" but not "vol/ab". The
// two kinds of separator are one; letters are compared without regard to case when asked.
bool hasPathPrefix(const std::wstring& text, const std::wstring& prefix, bool ignoreCase)
{
    // Keeps text[i] in the loop below within bounds.
    if (text.size() < prefix.size())
        return false;
    // Compares one character with one character, so a match also means that the matched part of
    // text is exactly as long as prefix. remapPath relies on this when it cuts by length.
    for (size_t i = 0; i < prefix.size(); ++i) {
        wchar_t a = text[i];
        wchar_t b = prefix[i];
        if (isSeparator(a) && isSeparator(b))
            continue;
        if (ignoreCase ? std::towlower(a) != std::towlower(b) : a != b)
            return false;
    }
    // All characters matched; what remains is whether the prefix ends at a component. For prefix
    // "vol/a", the next character of "vol/ab" is 'b', so it fails. A prefix such as "C:\" already
    // ends in a separator and accepts "C:\dir". The empty prefix matches everything and has to be
    // tested before back(), which is undefined on an empty string.
    return text.size() == prefix.size() || prefix.empty() || isSeparator(prefix.back()) ||
           isSeparator(text[prefix.size()]);
}

// The host of a share written "//host/...", or "" for any other form.
std::wstring shareHostFromUnc(const std::wstring& share)
{
    // rfind with position 0 can match at the start alone, which makes it a starts-with test.
    if (share.rfind(L"//", 0) != 0)
        return {};
    // For "//nas1/vol" the slash is found at 6, and substr(2, 4) gives "nas1". "//nas1" has no
    // closing slash and "///vol" has an empty host (slash at 2), so both give "".
    size_t slash = share.find(L'/', 2);
    if (slash == std::wstring::npos || slash == 2)
        return {};
    return share.substr(2, slash - 2);
}

} // namespace

VelmorOptions::VelmorOptions() : standardInput(&std::cin) {}

VelmorOptions::~VelmorOptions() = default;

// Looks twice: once without the lock for the common case, and again under it before creating.
VelmorOptions* VelmorOptions::instance()
{
    // Acquire pairs with the release store below, so a thread that sees the pointer also sees the
    // fully constructed object.
    if (VelmorOptions* options = gOptions.load(std::memory_order_acquire))
        return options;
    std::lock_guard<std::mutex> hold(gOptionsLock);
    // Another thread may have created the object while this one waited for the lock. Relaxed order
    // is enough here because the mutex already orders the accesses.
    if (!gOptions.load(std::memory_order_relaxed))
        gOptions.store(new VelmorOptions, std::memory_order_release);
    return gOptions.load(std::memory_order_relaxed);
}

// Pointers obtained from instance() dangle after this, so no thread may still be using one.
void VelmorOptions::release()
{
    std::lock_guard<std::mutex> hold(gOptionsLock);
    // Deleting null does nothing, so a release without a prior instance(), or a second release, is
    // harmless.
    delete gOptions.exchange(nullptr);
}

// The derived settings are not touched when parsing returns non-zero; its code is passed on as it
// is.
int VelmorOptions::load(int argc, char** argv)
{
    po::variables_map values;
    int result = parseCommandLine(argc, argv, values);
    if (result != 0)
        return result;
    return derive(values);
}

// Expects parsing to have finished: it reads members such as bdd, cifs, rootPath and volumeMapFile
// that it does not set itself. Options that need scaling or a test for presence are taken from
// values instead.
int VelmorOptions::derive(const po::variables_map& values)
{
    if (given(values, "snapshot"))
        snapshotPath = toWString(values["snapshot"].as<std::string>());
    snapshotJob = !snapshotPath.empty();
    // Source and target must be present in values, because as() throws on a missing entry.
    sourcePath = tidyPath(toWString(values["source"].as<std::string>()));
    targetPath = toWString(values["target"].as<std::string>());
    dataDirectory = appendPath(talvoroDirectory.empty() ? targetPath : toWString(talvoroDirectory), L".talvoro");

    if (!blockDeviceCopy)
        loadVerifyFailures();

    // From MiB to bytes: the default 5 becomes 5242880, and 0 stays 0.
    sparseThreshold = values["sparse-threshold"].as<uint64_t>() * kVelmorOptionsMiB;
    uint64_t directIo = values["direct-io-threshold"].as<uint64_t>();
    uint64_t directIoBytes = directIo * kVelmorOptionsMiB;
    // Dividing back reveals a product that wrapped. 2^44 MiB is 2^64 bytes, which wraps to 0, and
    // 0 / 2^20 is not 2^44, so the threshold becomes the largest value instead of a tiny one.
    // Otherwise the floor applies: 0 gives 1 MiB, and 3 gives 3145728 bytes.
    if (directIo != 0 && directIoBytes / kVelmorOptionsMiB != directIo)
        directIoThreshold = std::numeric_limits<uint64_t>::max();
    else
        directIoThreshold = std::max(directIoBytes, kSmallestDirectIo);

    // A tolerance for failures is accepted only together with a file to log them in. The reverse
    // is allowed: a file without a threshold leaves the threshold at 0.
    if (given(values, "ignored-error-threshold")) {
        if (ignoredErrorFile.empty()) {
            LOG_WARN("no ignored-error-file option specified\n");
            return 41;
        }
        ignoredErrorThreshold = values["ignored-error-threshold"].as<uint64_t>();
    }

    if (!volumeMapFile.empty()) {
        // Held in a local until load succeeds, so the member stays null on failure. This has to
        // precede the cifs checks, the file set and the remapping of paths, which all read the
        // member.
        auto map = std::make_shared<VolumeMap>(tidyPath(toWString(volumeMapFile)), tidyPath(toWString(rootPath)));
        if (!map->load())
            return 61;
        volumeMap = map;
    }

    // Without the option the strategy keeps its initial 0, the simple one. The names match in
    // either case.
    if (!copyBlocks.empty()) {
        if (equalsNoCase(copyBlocks, "simple")) {
            copyStrategy = 0;
        } else if (equalsNoCase(copyBlocks, "threadpool")) {
            copyStrategy = 1;
        } else {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "Invalid copy strategy specified: %s", copyBlocks);
            return 63;
        }
    }

    // Copying ACLs needs a domain, a user, a password and a volume map. The domain is looked for
    // in the user name first, then among the shares of the map.
    if (cifs) {
        size_t backslash = userName.find('\\');
        // "CORP\backup" becomes domain "CORP" and user "backup". The split is at the first
        // backslash, and whatever follows it stays in the user name.
        if (backslash != std::string::npos) {
            aclDomain = userName.substr(0, backslash);
            userName = userName.substr(backslash + 1);
        }
        if (aclDomain.empty() && volumeMap) {
            // The first entry whose share has the form "//host/..." supplies the domain; entries
            // of other forms are passed over.
            for (const auto& item : volumeMap->entries()) {
                std::wstring host = shareHostFromUnc(item.second.share);
                if (!host.empty()) {
                    aclDomain = wideToAnsiString(host);
                    break;
                }
            }
        }
        if (aclDomain.empty()) {
            LOG_WARN("Error identifying the domain realm for copying NT ACLs for user %s\n", userName);
            return 44;
        }
        if (userName.empty()) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "ACL copy was specified but no username is available");
            return 47;
        }
        if (password.empty()) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "ACL copy was specified but no password is available");
            return 47;
        }
        // Reached without a map when the user name supplied the domain. If neither was given, the
        // domain check above has already returned 44.
        if (!volumeMap) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "ACL copy was specified but no volume map is available");
            return 43;
        }
    }

    // The roots must be in place before the isOnSource checks below and in addStartAndPrunePaths.
    fileSet.restoreJob = restore;
    fileSet.allowMissingFiles = allowMissingFiles;
    fileSet.volumeMap = volumeMap;
    fileSet.sourceRoot = canonicalPathKey(sourcePath);
    if (snapshotJob)
        fileSet.snapshotRoot = canonicalPathKey(snapshotPath);
    fileSet.targetRoot = canonicalPathKey(targetPath);

    for (const std::wstring& pattern : excludePatterns)
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Exclude pattern: %W", pattern);
    for (const std::wstring& pattern : includePatterns)
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Include pattern: %W", pattern);

    int result = addStartAndPrunePaths();
    if (result != 0)
        return result;

    // Added after the patterns were logged, so these two do not appear among the logged
    // exclusions.
    if (bdd) {
        excludePatterns.push_back(L".copy_offload");
        excludePatterns.push_back(L".copy-offload");
    }

    // A file off the source ends the job setup with 24, the same code as for an open file below;
    // the log message tells the two apart.
    for (const std::string& file : specifiedFiles) {
        std::wstring path = tidyPath(toWString(file));
        if (!fileSet.isOnSource(path)) {
            LOG_WARN("Specific file '%W' is not on device '%W'\n", path, sourcePath);
            return 24;
        }
        fileSet.addSpecifiedFile(path);
        LOG_INFO("Specific file: %W\n", path);
    }
    for (const std::string& file : openFiles) {
        std::wstring path = tidyPath(toWString(file));
        if (!fileSet.isOnSource(path)) {
            LOG_WARN("Open file '%W' is not on device '%W'\n", path, sourcePath);
            return 24;
        }
        fileSet.addOpenFile(path);
    }

    // Start and prune paths together may rule out the source directory itself, which would leave
    // nothing to scan. The test needs both kinds to be registered, and runs before the built-in
    // excludes are added so that they play no part in it.
    if (!fileSet.getExclusionReason(sourcePath).descend) {
        LOG_WARN("Scanning of source directory not possible with current start and prune paths\n");
        return 21;
    }

    fileSet.addBuiltInExcludes();
    if (!skipNtfsDedup && !restore)
        fileSet.addDedupStoreIncludes();

    if (disableStatCache)
        LOG_WARN("--disable-stat-cache is obsolete and will be ignored\n");

    // Without the option the limit is the largest 64-bit value, in effect none. A given value is
    // in MiB: 2 becomes 2097152 bytes.
    maxIndexFileSize = given(values, "maxindexfilesize") ? values["maxindexfilesize"].as<uint64_t>() * kVelmorOptionsMiB
                                                         : std::numeric_limits<uint64_t>::max();
    if (!indexFile.empty()) {
        // Created this late because the constructor takes the size limit and the paths settled
        // above.
        indexWriter = std::make_shared<IndexFileIo>(tidyPath(toWString(indexFile)), maxIndexFileSize, sourcePath,
                                                    targetPath, snapshotPath);
        indexEntries = indexWriter;
    }

    // Without the change-tracking data the job still runs: it copies the virtual disks whole.
    if (!rctIds.empty() && !Rct::instance()->loadRctIds(rctIds)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN,
                "Unable to load RCT information for %s, incremental copying is not available", rctIds);
        // Cleared after the message that prints it. From here on an empty string means that there
        // is no change tracking to use.
        rctIds.clear();
    }

    // Comes last, so a bad command line is reported without the wait. The cast precedes the
    // multiplication because 4294968 seconds already exceed 32 bits when counted in milliseconds.
    if (sleepSeconds != 0) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Sleeping for %u seconds because --sleep was used", sleepSeconds);
        platform::sleepMs(static_cast<int64_t>(sleepSeconds) * 1000);
    }
    return 0;
}

// Stops at the first bad path: 32 or 22 for a start path that is invalid or off the source, 33 or
// 23 for a prune path. Paths accepted before it stay in the file set.
int VelmorOptions::addStartAndPrunePaths()
{
    for (const std::wstring& path : startPaths) {
        if (!isValidPath(path)) {
            LOG_WARN("Start path '%W' is invalid", path);
            return 32;
        }
        if (!fileSet.isOnSource(path)) {
            LOG_WARN("Start path '%W' is not on device '%W'", path, sourcePath);
            return 22;
        }
        // Remapped after the source check, which is meant for the path as given; the mount point
        // it maps to need not lie under the source.
        std::wstring remapped = remapPath("Start", path);
        fileSet.addStartPath(remapped);
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Start path: %W", remapped);
    }
    for (const std::wstring& path : prunePaths) {
        if (!isValidPath(path)) {
            LOG_WARN("Prune path '%W' is invalid\n", path);
            return 33;
        }
        if (!fileSet.isOnSource(path)) {
            LOG_WARN("Prune path '%W' is not on device '%W'", path, sourcePath);
            return 23;
        }
        std::wstring remapped = remapPath("Prune", path);
        fileSet.addPrunePath(remapped);
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "Prune path: %W", remapped);
    }
    return 0;
}

// Strips the source path and then the root path, and looks up what is left in the volume map. With
// source "/src" and root "ns", "/src/ns/projects" is cut to "/ns/projects", then "ns/projects",
// then "/projects", which is tidied and looked up. Outside a bdd job with a map, the path comes
// back unchanged.
std::wstring VelmorOptions::remapPath(const char* kind, const std::wstring& path)
{
    if (!bdd || !volumeMap)
        return path;
    if (!hasPathPrefix(path, sourcePath, true)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "%s path %W is not based on the source path %W", kind, path,
                sourcePath);
        // The return value is a path and has no room for an exit code, so the code travels in the
        // exception.
        throw ShutdownException(46);
    }
    std::wstring rest = path.substr(sourcePath.size());
    std::wstring root = tidyPath(toWString(rootPath));
    if (!root.empty()) {
        // The root is compared without a leading separator. There is none to drop when the source
        // itself ends in one, as "C:\" does.
        if (!rest.empty() && isSeparator(rest.front()))
            rest.erase(0, 1);
        if (!hasPathPrefix(rest, root, true)) {
            TAL_LOG(LogChannel::VELMOR, LogLevel::WARN, "%s path %W does not include the root path %W", kind, rest,
                    root);
            throw ShutdownException(46);
        }
        rest.erase(0, root.size());
    }
    std::wstring mapped;
    if (volumeMap->findMountPoint(tidyPath(rest), mapped)) {
        TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "%s path %W was remapped to %W", kind, path, mapped);
        return mapped;
    }
    TAL_LOG(LogChannel::VELMOR, LogLevel::INFO, "%s path %W does not need to be remapped", kind, path);
    // With no mount point found, the full original path is returned, not the shortened rest.
    return path;
}

// One matching pattern is enough; an empty list excludes nothing.
bool VelmorOptions::matchesExcludePattern(const std::wstring& name) const
{
    for (const std::wstring& pattern : excludePatterns) {
        if (matchPathSpec(name, pattern))
            return true;
    }
    return false;
}

bool VelmorOptions::matchesIncludePattern(const std::wstring& name) const
{
    // No include patterns means no restriction. Without this test an empty list would match no
    // name at all.
    if (includePatterns.empty())
        return true;
    for (const std::wstring& pattern : includePatterns) {
        if (matchPathSpec(name, pattern))
            return true;
    }
    return false;
}

bool VelmorOptions::isPathInVolumeMap(const std::wstring& path) const
{
    // A volume map decides alone: when no mount point matches, the source and snapshot paths are
    // not consulted. Letters must match in case here, unlike in remapPath.
    if (volumeMap) {
        for (const auto& item : volumeMap->entries()) {
            if (hasPathPrefix(path, item.second.mountPoint, false))
                return true;
        }
        return false;
    }
    return path.rfind(snapshotJob ? snapshotPath : sourcePath, 0) == 0;
}

// A later call replaces the earlier reason.
void VelmorOptions::setIgnoreCbt(const std::string& reason)
{
    ignoreCbt = true;
    ignoreCbtReason = reason;
}

// Divisions round down, so 1048575 bytes give "1023 KiB" and 1572864 give "1 MiB", while
// 1610612736 give "1.50 GiB".
std::string formatByteSize(uint64_t bytes)
{
    // Ample room: the largest 64-bit value prints as "17179869184.00 GiB", 18 characters.
    char text[64];
    if (bytes < kVelmorOptionsMiB)
        std::snprintf(text, sizeof text, "%" PRIu64 " KiB", bytes / 1024);
    else if (bytes >= kGiB)
        std::snprintf(text, sizeof text, "%.2f GiB", static_cast<double>(bytes) / static_cast<double>(kGiB));
    else
        std::snprintf(text, sizeof text, "%" PRIu64 " MiB", bytes / kVelmorOptionsMiB);
    return text;
}
