#pragma once
// The network provider (WNet) for SMB shares: remembered drive connections of the agent's account, temporary
// connections to shares with a user's credentials, and the connection behind a drive letter. Shares are folders
// under the platform root's unc/ (\\server\share is unc/server/share). Its state lives under network/:
//   network/remembered.conf                 "Z:=\\server\share" per line ("#" comments): the remembered drive
//                                           connections; one is connected while its share's folder exists
//   network/shares/<server>/<share>.conf    "users=<account>[,<account>...]": the accounts (of the accounts store,
//                                           "name" or "domain\name") whose credentials the share accepts
//   network/connections.conf                "\\server\share=<user>" per line: the temporary connections made and
//                                           not yet cancelled (0600; never a password)
// A share without a .conf accepts nobody. Passwords are checked against the accounts store and never kept here.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

constexpr uint32_t RESOURCE_CONNECTED = 1;
constexpr uint32_t RESOURCE_REMEMBERED = 3;
constexpr uint32_t RESOURCETYPE_ANY = 0;
constexpr uint32_t RESOURCETYPE_DISK = 1;
constexpr uint32_t CONNECT_TEMPORARY = 4;

constexpr uint32_t ERROR_BAD_NETPATH = 53;
constexpr uint32_t ERROR_BAD_NET_NAME = 67;
constexpr uint32_t ERROR_CONNECTION_UNAVAIL = 1201;
constexpr uint32_t ERROR_NO_SUCH_LOGON_SESSION = 1312;
constexpr uint32_t ERROR_NOT_CONNECTED = 2250;

// NETRESOURCEA: the texts point into the buffer that WNetEnumResourceA filled (or at the caller's own texts).
struct NetResourceA {
    uint32_t scope = 0;
    uint32_t type = 0;
    uint32_t displayType = 0;
    uint32_t usage = 0;
    const char* localName = nullptr;
    const char* remoteName = nullptr;
    const char* comment = nullptr;
    const char* provider = nullptr;
};

struct NetEnumeration;
using NetEnumHandle = NetEnumeration*;

// WNetOpenEnumW for RESOURCE_REMEMBERED or RESOURCE_CONNECTED connections (ERROR_NOT_SUPPORTED for other scopes):
// a snapshot of the remembered connections of the given type (RESOURCETYPE_ANY or RESOURCETYPE_DISK). Fault point
// "WNetOpenEnumW".
uint32_t wnetOpenEnumW(uint32_t scope, uint32_t type, uint32_t usage, const void* container, NetEnumHandle* handle);
// WNetEnumResourceA: as many of the next entries as *count allows (0xFFFFFFFF: as many as fit) packed into the
// buffer of *bufferSize bytes, their texts after the records; *count becomes the number returned. When not even the
// next entry fits: ERROR_MORE_DATA with the size it needs in *bufferSize. ERROR_NO_MORE_ITEMS after the last.
// Fault point "WNetEnumResourceA".
uint32_t wnetEnumResourceA(NetEnumHandle handle, uint32_t* count, void* buffer, uint32_t* bufferSize);
uint32_t wnetCloseEnum(NetEnumHandle handle);

// WNetAddConnection2A of a disk share without a local name: ERROR_BAD_NET_NAME for a share that is not there,
// ERROR_LOGON_FAILURE when the share does not accept the user with that password. CONNECT_TEMPORARY (the only form
// offered) is not remembered as a drive; the connection stays in the connection table until it is cancelled.
// Fault point "WNetAddConnection2A".
uint32_t wnetAddConnection2A(const NetResourceA& resource, const char* password, const char* userName, uint32_t flags);
// WNetCancelConnection2A of a share connected by wnetAddConnection2A (names compared without case):
// ERROR_NOT_CONNECTED when the table has no such connection. Fault point "WNetCancelConnection2A".
uint32_t wnetCancelConnection2A(const char* name, uint32_t flags, bool force);
// The shares of the connection table, in the order they were connected.
std::vector<std::string> temporaryConnections();

// WNetGetConnectionA of a drive name ("Z:"): the remote name of its connection in the buffer of *length characters;
// ERROR_CONNECTION_UNAVAIL for a remembered connection that is not connected, ERROR_NOT_CONNECTED for a drive
// without one, ERROR_MORE_DATA with the length needed (with its NUL) in *length. Fault point "WNetGetConnectionA".
uint32_t wnetGetConnectionA(const std::string& localName, char* remoteName, uint32_t* length);

// The remembered drive connections that are connected (their share's folder exists), in the file's order: the
// drive ("Z:", upper case) and the share.
struct ConnectedNetworkDrive {
    std::string localName;
    std::string remoteName;
};
std::vector<ConnectedNetworkDrive> connectedNetworkDrives();

// The drive letters (upper case) of the remembered connections that are connected: they count as drives in use.
std::vector<char> connectedNetworkDriveLetters();

} // namespace platform
