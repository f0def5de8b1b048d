/*
 * Lists the remembered disk connections and connects to a share with given credentials. A
 * connection is tried first under the network-service identity; connectShare adds it and then
 * proves it with a free-space query, and one particular error leads to a second try without
 * impersonation. The impersonator is kept as a member after a success made through it, so the
 * identity of the calling thread is tied to the object. Listing uses none of that state.
 */
#include "hostagents/zurozira/disk/win_net_drive.h"

#include "hostagents/platform/file_system.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/network_connections.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/unc_path.h"
#include "rux/common/utils/encoding.h"

#include <cstring>

namespace {

constexpr uint32_t kFirstEnumerationBuffer = 16384;

} // namespace

bool WinNetDrive::enumerate(std::vector<NetDriveEntry>& entries)
{
    platform::NetEnumHandle handle = nullptr;
    uint32_t result =
        platform::wnetOpenEnumW(platform::RESOURCE_REMEMBERED, platform::RESOURCETYPE_DISK, 0, nullptr, &handle);
    if (result != 0) {
        SystemError error(static_cast<int32_t>(result));
        LOG_WARN("WinNetDrive::enumerate: WNetOpenEnum failed: %s\n", error);
        return false;
    }
    std::vector<char> buffer(kFirstEnumerationBuffer);
    bool complete = false;
    for (;;) {
        std::fill(buffer.begin(), buffer.end(), 0);
        // Both count and size are overwritten by the call, so they are set anew each round. The
        // all-ones count asks for as many entries as fit into the buffer.
        uint32_t count = 0xFFFFFFFFu;
        uint32_t size = static_cast<uint32_t>(buffer.size());
        result = platform::wnetEnumResourceA(handle, &count, buffer.data(), &size);
        // The only way out that reports a complete list; the other exits leave complete false but
        // still reach the closing of the handle.
        if (result == platform::ERROR_NO_MORE_ITEMS) {
            complete = true;
            break;
        }
        if (result == platform::ERROR_MORE_DATA) {
            // One entry larger than the buffer: asking again with the same buffer would never end, so the buffer
            // grows to the size the provider asked for, within a bound.
            if (size <= buffer.size() || size > kMaxEnumerationBuffer) {
                LOG_WARN("WinNetDrive::enumerate: WNetEnumResource asks for a buffer of %u bytes\n", size);
                break;
            }
            buffer.resize(size);
            continue;
        }
        if (result != 0) {
            SystemError error(static_cast<int32_t>(result));
            LOG_WARN("WinNetDrive::enumerate: WNetEnumResource failed: %s\n", error);
            break;
        }
        for (uint32_t i = 0; i < count; ++i) {
            platform::NetResourceA resource;
            // The structures stand one after another at the start of the buffer, and their name
            // pointers lead into the same buffer. The names must therefore be copied into strings
            // before the next round clears it. Either pointer may be null, which becomes an empty
            // string.
            std::memcpy(&resource, buffer.data() + i * sizeof resource, sizeof resource);
            entries.push_back(NetDriveEntry{resource.remoteName ? resource.remoteName : "",
                                            resource.localName ? resource.localName : "", std::string()});
        }
    }
    platform::wnetCloseEnum(handle);
    return complete;
}

bool WinNetDrive::connect(const std::string& path, const std::string& user, const std::string& password)
{
    connected_ = false;
    // Replacing the member destroys an impersonator left from an earlier connect, so that
    // impersonation is over before a new one begins below.
    impersonator_ = std::make_unique<WinImpersonator>();

    std::string share = path;
    if (share.compare(0, 8, "\\\\?\\UNC\\") == 0)
        toShortUncPath(share);

    if (!impersonator_->impersonateNetworkService()) {
        impersonator_.reset();
        return false;
    }

    uint32_t result = connectShare(share, user, password);
    if (result == platform::ERROR_NO_SUCH_LOGON_SESSION) {
        // The network-service session cannot reach the share: try once more as the agent's own account.
        impersonator_.reset();
        result = connectShare(share, user, password);
    }
    if (result == 0) {
        connected_ = true;
        lastError_ = 0;
    } else {
        SystemError error(static_cast<int32_t>(result));
        LOG_WARN("WinNetDrive::connect(%s, %s) failed: %s\n", share, user, error);
        lastError_ = result;
    }
    // After a failure the thread must not go on under the other identity, so the impersonator is
    // dropped here, once the error has been logged.
    if (!connected_)
        impersonator_.reset();
    return connected_;
}

uint32_t connectShare(const std::string& path, const std::string& user, const std::string& password)
{
    std::string share = path;
    if (!share.empty() && share.back() == '\\')
        share.pop_back();

    platform::NetResourceA resource;
    resource.type = platform::RESOURCETYPE_DISK;
    resource.remoteName = share.c_str();
    uint32_t result =
        platform::wnetAddConnection2A(resource, password.c_str(), user.c_str(), platform::CONNECT_TEMPORARY);
    if (result != 0)
        return result;

    // Adding the connection does not yet show that the user can read the share. The query makes a
    // real access; its figures do not matter, only whether it succeeds, and its error becomes the
    // result of the connection.
    uint64_t freeToCaller = 0, total = 0, totalFree = 0;
    if (!platform::getDiskFreeSpaceExW(toWString(share), &freeToCaller, &total, &totalFree))
        return platform::getLastError();

    LOG_INFO("WinNetDrive::connect: Connected to %s as user '%s'\n", share, user);
    return 0;
}
