#pragma once
// Network drives of SMB shares: the remembered drive connections of the agent's account, and a connection to a
// share with a user's credentials, made first as the network-service account.
#include "hostagents/zurozira/common/impersonation.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// One remembered connection.
struct NetDriveEntry {
    std::string remoteName; // the share, as the network provider reports it
    std::string localName;  // the drive, "Z:"
    std::string comment;    // left empty
};

class WinNetDrive {
public:
    WinNetDrive() = default;
    // Ends any impersonation the object holds; the connected share itself stays connected.
    ~WinNetDrive() = default;
    WinNetDrive(const WinNetDrive&) = delete;
    WinNetDrive& operator=(const WinNetDrive&) = delete;

    // Appends the remembered disk connections of the agent's account; true when the whole list was read (entries
    // appended before a failure stay).
    bool enumerate(std::vector<NetDriveEntry>& entries);
    // Connects to the share (\\?\UNC\ paths are taken in their \\ form) while impersonating the network-service
    // account; a share that knows no such log-on session is tried again as the agent's own account. When connected
    // through the impersonation, the calling thread goes on running as the network-service account until this
    // object is destroyed.
    bool connect(const std::string& path, const std::string& user, const std::string& password);

    uint32_t getLastConnectionError() const { return lastError_; }
    bool isConnected() const { return connected_; }

    // The largest buffer enumerate grows to for one entry the network provider asks room for.
    static constexpr uint32_t kMaxEnumerationBuffer = 1024 * 1024;

private:
    uint32_t lastError_ = 0;
    bool connected_ = false;
    std::unique_ptr<WinImpersonator> impersonator_;
};

// Adds a temporary connection to the share (one trailing backslash dropped) with the credentials and checks access
// by reading its free space. 0 or the Win32 error code. The password goes to the network provider only.
uint32_t connectShare(const std::string& path, const std::string& user, const std::string& password);
