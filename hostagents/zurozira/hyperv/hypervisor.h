#pragma once
// The Hyper-V host of a virtual machine: its address, names and the machines it runs.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct VirtualMachine;

class Hypervisor {
public:
    std::string name;
    std::string ipAddress;
    std::string dnsName;
    std::string clusterName;
    int32_t vmCount = 0; // as the virtual-machine manager counts them
    std::vector<std::shared_ptr<VirtualMachine>> virtualMachines;
};
