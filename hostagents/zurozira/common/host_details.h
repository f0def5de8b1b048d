#pragma once
// The operating-system release of a Linux host, read from its release files. On Windows these root-relative paths
// name files below \etc on the current drive, which normally do not exist, so the record stays empty.
#include <cstdint>
#include <string>

struct HostDetails {
    // 0 Red Hat family (also when no release file was read), 1 SUSE, 2 described by os-release, 3 os-release
    // read without all of its items.
    int32_t kind = 0;
    uint32_t major = 0;
    uint32_t minor = 0;
    std::string release;
    bool isListedRelease = false;
    bool isAmazonLinux = false;
};

HostDetails& getHostDetails(HostDetails& details);
