#pragma once
// The xattrs that carry what NTFS keeps beside a file's data (file_streams.h lists them), read through an open
// descriptor. Shared by the layer's backup stream and its stream and extended-attribute calls.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

inline constexpr const char* kStreamXattrPrefix = "user.zurozira.stream.";
inline constexpr const char* kPrivateXattrPrefix = "user.zurozira.";

// The names of the descriptor's xattrs; empty when it has none or they cannot be listed.
std::vector<std::string> xattrNames(int fd);
// False only for a failure other than a missing attribute (errno set); present tells whether it exists.
bool readXattr(int fd, const char* name, std::vector<uint8_t>& value, bool& present);
// Whether an xattr is one of the file's extended attributes: neither the ACLs' "system." space nor the layer's own
// "user.zurozira." one.
bool isExtendedAttributeName(const std::string& name);

} // namespace platform
