#pragma once
// A Hyper-V virtual machine as the Hyper-V management service describes it: its identity, guest details, network
// adapters and virtual hardware. Held by shared pointer; every field starts empty, false or zero.
#include <cstdint>
#include <string>
#include <vector>

// One network adapter of a virtual machine.
struct VmNetworkInterface {
    std::string name;
    std::string instance;
    std::string friendlyName;
    std::string macAddress;
    std::string portName;
    std::string switchName;
    std::string altPortName;
    std::string altSwitchName;
};

struct VirtualMachine {
    std::string name;     // display name
    std::string uuid;     // the machine's unique id
    std::string dnsName;  // the guest's fully qualified name
    std::string location; // the folder of the machine's configuration
    std::string osName;   // the guest's operating system
    // The host that runs the machine and that host's address.
    std::string hostName;
    std::string hostAddress;
    std::vector<VmNetworkInterface> netInterfaces;
    std::vector<std::string> ipAddresses; // the guest's IPv4 addresses
    bool secureBootEnabled = false;
    uint64_t processorCount = 0;
    bool limitProcessorFeatures = false;
    uint64_t memorySize = 0; // MB
    bool dynamicMemoryEnabled = false;
    uint32_t targetMemoryBuffer = 0;
    uint64_t memoryReservation = 0;
    uint64_t memoryLimit = 0;
    uint16_t enabledState = 0; // when the machine was looked up; 2 is running
    std::string status;        // as the virtual-machine manager reports it
    std::string platform;      // the manager's virtualization platform
    int64_t generation = 0;    // 1 or 2
    // The account the manager's scripts run as, and its password (held decrypted, never written out).
    std::string userName;
    std::string password;
    // Set once the settings, guest items and adapters were read into this record, so they are never read twice.
    bool detailsLoaded = false;
};
