#pragma once
// The Hyper-V host of a virtual machine: its address, names and the machines it runs.
#include <memory>
#include <string>
#include <vector>

struct VirtualMachine;

class Hypervisor {
public:
    std::string ipAddress;
    std::string dnsName;
    std::string clusterName;
    std::vector<std::shared_ptr<VirtualMachine>> virtualMachines;
};
