// The tracker's part in the bitmaps of a failover cluster's other nodes: a file on shared storage can be written
// from any node and each node's service records only its own writes, so the backup leaves each node's bitmap of the
// file in a folder and the copy engine ORs them into the bitmap it fetched here. Volumes are named across the nodes
// by their mounted-device data, since their GUIDs differ from node to node.
#include "hostagents/zurozira/jobs/aux/file_change_tracker_impl.h"

#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/registry_explorer.h"
#include "hostagents/zurozira/common/zlib_compression.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/hyperv/cluster_shared_volume_lookup.h"
#include "hostagents/zurozira/jobs/aux/change_bitmap_text.h"
#include "rux/common/utils/guid_text.h"
#include "rux/common/utils/hex_text.h"
#include "rux/common/utils/string_utils.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <limits>

namespace {

const wchar_t* const kMountedDevicesKey = L"SYSTEM\\MountedDevices";
// No bitmap is larger than what a node's text may inflate to.
constexpr uint64_t kLargestRemoteBitmap = kDefaultMaxInflatedBytes;

bool hasBitmapExtension(const std::string& name) { return endsWithNoCase(name, ".bitmap"); }

std::array<uint8_t, 16> guidBytes(const GUID& guid)
{
    std::array<uint8_t, 16> bytes{};
    std::memcpy(bytes.data(), &guid, bytes.size());
    return bytes;
}

// A node name becomes part of a file name in the folder: one that could name another folder, a stream or a device
// is refused, so that a write never lands outside it.
bool refusesNode(const std::string& node, const std::wstring& path)
{
    if (!node.empty() && node.find_first_of("\\/:") == std::string::npos && node.find("..") == std::string::npos)
        return false;
    LOG_WARN("FileChangeTracker: Refusing the remote bitmap of node '%s' for %W: not a plain file name", node, path);
    return true;
}

bool storeRemoteFile(const std::string& target, const std::string& bytes)
{
    if (platform::files().writeFileAtomically(target, bytes, 0600))
        return true;
    LOG_WARN("Failed to write remote bitmap to %s\n", target);
    return false;
}

std::string remoteBitmapName(const std::string& node, const GUID& volumeGuid, uint64_t fileId)
{
    char id[24];
    std::snprintf(id, sizeof id, "%" PRIx64, fileId);
    return node + "." + guidToString(volumeGuid) + "." + id + ".bitmap";
}

std::string remoteBitmapPath(const std::wstring& directory, const std::string& node, const GUID& volumeGuid,
                             uint64_t fileId)
{
    return platform::joinWindowsPath(platform::toUtf8(directory), remoteBitmapName(node, volumeGuid, fileId));
}

// The file id piece: hexadecimal, an optional "0x", read up to the first other character.
uint64_t parseFileId(const std::string& text)
{
    size_t at = text.compare(0, 2, "0x") == 0 || text.compare(0, 2, "0X") == 0 ? 2 : 0;
    uint64_t value = 0;
    for (; at < text.size() && hexDigitValue(text[at]) >= 0; ++at)
        value = (value << 4) | static_cast<uint64_t>(hexDigitValue(text[at]));
    return value;
}

bool enumMountedDevices(std::vector<RegistryValue>& values)
{
    if (RegistryExplorer().enumValues(kMountedDevicesKey, values))
        return true;
    SystemError error;
    LOG_WARN("FileChangeTracker: Failed to enumerate devices in HKLM\\SYSTEM\\MountedDevices: %s", error);
    return false;
}

// The signature's bytes: an even number of hexadecimal digits and nothing else.
bool decodeSignature(const std::string& signature, std::vector<uint8_t>& bytes)
{
    if (signature.size() < 2 || signature.size() % 2 != 0)
        return false;
    for (char c : signature)
        if (hexDigitValue(c) < 0)
            return false;
    bytes.assign(signature.size() / 2, 0);
    return hexToBytes(signature, bytes.data(), bytes.size());
}

} // namespace

bool FileChangeTrackerImpl::parseRemoteBitmapName(const std::wstring& path, std::string& node, GUID& volumeGuid,
                                                  uint64_t& fileId)
{
    std::string name = platform::toUtf8(path);
    const size_t separator = name.find_last_of("\\/");
    if (separator != std::string::npos)
        name.erase(0, separator + 1);
    // From the right: "bitmap", the file id and the GUID are the last three pieces, the rest is the node's name.
    const size_t last = name.rfind('.');
    const size_t idDot = last == std::string::npos || last == 0 ? std::string::npos : name.rfind('.', last - 1);
    const size_t guidDot = idDot == std::string::npos || idDot == 0 ? std::string::npos : name.rfind('.', idDot - 1);
    if (guidDot == std::string::npos)
        return false;
    node = name.substr(0, guidDot);
    volumeGuid = stringToGuid(name.substr(guidDot + 1, idDot - guidDot - 1));
    fileId = parseFileId(name.substr(idDot + 1, last - idDot - 1));
    return true;
}

bool FileChangeTrackerImpl::initialize(const std::wstring& bitmapDirectory)
{
    LOG_DEBUG("Initializing FileChangeTracker with bitmap directory %W\n", bitmapDirectory);
    std::lock_guard<std::mutex> hold(lock_);
    trackedFiles_.clear();
    loaded_.store(false);
    bitmapDirectory_ = bitmapDirectory;
    const std::string folder = platform::toUtf8(bitmapDirectory);
    std::vector<platform::FolderEntry> entries;
    if (!platform::files().listFolder(folder, entries)) {
        LOG_WARN("FileChangeTracker: Remote bitmap directory %W does not exist\n", bitmapDirectory);
        return false;
    }
    // Every entry named as a bitmap takes part, whatever it is: one that is no regular file fails its merge, so
    // that the node's changes are never taken as none.
    for (const platform::FolderEntry& entry : entries) {
        if (!hasBitmapExtension(entry.name))
            continue;
        const std::string path = platform::joinWindowsPath(folder, entry.name);
        std::string node;
        GUID volume{};
        uint64_t fileId = 0;
        if (!parseRemoteBitmapName(platform::fromUtf8(path), node, volume, fileId))
            continue;
        LOG_TRACE("FileChangeTracker: Found remote bitmap %s", path);
        remoteBitmaps_[RemoteKey(guidBytes(volume), fileId)].push_back(path);
    }
    return !remoteBitmaps_.empty();
}

bool FileChangeTrackerImpl::mergeRemoteBitmaps(ChangeBitmap& bitmap)
{
    std::vector<std::string> paths;
    {
        std::lock_guard<std::mutex> hold(lock_);
        auto found = remoteBitmaps_.find(RemoteKey(guidBytes(bitmap.volumeGuid()), bitmap.fileId()));
        if (found == remoteBitmaps_.end())
            return true;
        paths = found->second;
    }
    const uint64_t localId = bitmap.bitmapId();
    for (const std::string& path : paths) {
        platform::FileStatus status;
        if (!platform::files().getStatus(path, status) || !status.isRegular || status.size > kLargestRemoteBitmap) {
            LOG_WARN("Failed to read all bytes (%u) from %s, BitmapId 0x%016x will not be reliable",
                     static_cast<uint32_t>(status.size), path, localId);
            return false;
        }
        if (status.size == 0) {
            std::string node;
            GUID volume{};
            uint64_t fileId = 0;
            parseRemoteBitmapName(platform::fromUtf8(path), node, volume, fileId);
            LOG_WARN("A bitmap from node %s for VolumeGuid %s, FileId 0x%016x could not be retrieved, Bitmap 0x%016x "
                     "will not be reliable",
                     node, guidToString(volume), fileId, localId);
            return false;
        }
        std::string content;
        if (!platform::files().readFile(path, content) || content.size() < status.size) {
            LOG_WARN("Failed to read all bytes (%u) from %s, BitmapId 0x%016x will not be reliable",
                     static_cast<uint32_t>(status.size), path, localId);
            return false;
        }
        content.resize(status.size);
        const ChangeBitmap remote(std::vector<uint8_t>(content.begin(), content.end()));
        if (!bitmap.merge(remote)) {
            LOG_WARN("Failed merging remote bitmap %s, BitmapId 0x%016x will not be reliable", path, localId);
            return false;
        }
        LOG_DEBUG("Merged remote bitmap %s into local BitmapId 0x%016x\n", path, localId);
    }
    return true;
}

bool FileChangeTrackerImpl::writeRemoteBitmap(const std::wstring& directory, const std::string& node,
                                              const std::wstring& path, const std::string& bitmapText)
{
    if (refusesNode(node, path))
        return false;
    std::shared_ptr<ChangeBitmap> bitmap = decompressFromBase64(bitmapText);
    if (!bitmap) {
        LOG_WARN("FileChangeTracker: The bitmap that node %s sent for %W cannot be decoded", node, path);
        writeEmptyRemoteBitmap(directory, node, path);
        return false;
    }
    queryTrackedFiles();
    GUID volume{};
    uint64_t cachedFileId = 0;
    cachedIdentity(path, volume, cachedFileId);
    if (volume == GUID{})
        volume = bitmap->volumeGuid();
    const std::string target = remoteBitmapPath(directory, node, volume, bitmap->fileId());
    if (storeRemoteFile(target, std::string(reinterpret_cast<const char*>(bitmap->data()), bitmap->size())))
        return true;
    // The empty marker in its place makes the merge distrust the result instead of missing the node's changes.
    storeRemoteFile(target, std::string());
    return false;
}

bool FileChangeTrackerImpl::writeEmptyRemoteBitmap(const std::wstring& directory, const std::string& node,
                                                   const std::wstring& path)
{
    if (refusesNode(node, path))
        return false;
    queryTrackedFiles();
    GUID volume{};
    uint64_t fileId = 0;
    // A file not tracked here has no bitmap of this node's to merge into: nothing to mark.
    if (!cachedIdentity(path, volume, fileId))
        return false;
    return storeRemoteFile(remoteBitmapPath(directory, node, volume, fileId), std::string());
}

std::string FileChangeTrackerImpl::getVolumeSignature(const GUID& volumeGuid)
{
    const std::string guid = guidToString(volumeGuid);
    // A cluster-shared volume has one GUID on every node: it needs no signature.
    if (platform::ClusterIsPathOnSharedVolumeFn isShared = loadClusterIsPathOnSharedVolume();
        isShared && isShared(L"\\\\?\\Volume{" + platform::fromUtf8(guid) + L"}"))
        return std::string();
    std::vector<RegistryValue> values;
    if (!enumMountedDevices(values))
        return std::string();
    for (const RegistryValue& value : values) {
        if (findNoCase(platform::toUtf8(value.name), guid) != std::string::npos)
            return bytesToHex(value.data.data(), value.data.size());
    }
    return std::string();
}

bool FileChangeTrackerImpl::resolveVolumeSignature(const std::string& signature, GUID& volumeGuid)
{
    std::vector<RegistryValue> values;
    if (!enumMountedDevices(values))
        return false;
    std::vector<uint8_t> bytes;
    if (!decodeSignature(signature, bytes)) {
        LOG_WARN("FileChangeTracker: Unable to decode volumeSignature '%s'", signature);
        return false;
    }
    for (const RegistryValue& value : values) {
        const std::string name = platform::toUtf8(value.name);
        const size_t close = name.find('}');
        if (value.data != bytes || !startsWithNoCase(name, "\\??\\Volume{") || close == std::string::npos)
            continue;
        const size_t open = name.find('{');
        volumeGuid = stringToGuid(name.substr(open + 1, close - open - 1));
        return true;
    }
    return true;
}
