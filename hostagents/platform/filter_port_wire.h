#pragma once
// What travels between the filter-port calls of filter_port.h and the minifilter stand-in (zur-minifilter). Each
// connection to the port's socket starts with one packet whose first byte names its channel; the stand-in answers a
// message channel, a command channel and a tool channel with a u32 Win32 code (0: taken). Then:
//   messages  stand-in -> caller: one packet per message, the filter manager's 16-byte header included
//   commands  caller -> stand-in: the command's bytes; reply: u32 HRESULT, then the reply's bytes
//   control   the opening packet is the channel byte and a u32 control code, with the file's descriptor attached
//             (SCM_RIGHTS); reply: u32 Win32 code, after which the connection ends
//   tool      the stand-in's own subcommands (zur-minifilter write, truncate, post, hold, release)
#include <cstdint>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>

namespace platform::filter_port_wire {

enum Channel : char { kMessages = 'M', kCommands = 'C', kControl = 'F', kTool = 'T' };

// The activity monitor's port, and the folder of every port's socket under the platform root.
inline const char* const kActivityPortName = "\\TalvoroActivityFilterPort";
inline const char* const kPortFolder = "activity_monitor/port";

// The socket of a port name ("\Name"): empty for a name that is not one backslash and a plain file name.
std::string portSocketPath(const std::string& portName);

// The address to bind or connect for a port. A socket address holds at most 107 bytes of path, so where the platform
// root makes the path longer, the folder is reached through a descriptor held open here (/proc/self/fd/N/Name).
class PortAddress {
public:
    explicit PortAddress(const std::string& portName);
    ~PortAddress();
    PortAddress(const PortAddress&) = delete;
    PortAddress& operator=(const PortAddress&) = delete;

    // False for a bad port name, or a folder that cannot be opened (errno set).
    bool valid() const { return valid_; }
    const sockaddr* address() const { return reinterpret_cast<const sockaddr*>(&address_); }
    socklen_t size() const { return sizeof address_; }

private:
    sockaddr_un address_{};
    int folder_ = -1;
    bool valid_ = false;
};

} // namespace platform::filter_port_wire
