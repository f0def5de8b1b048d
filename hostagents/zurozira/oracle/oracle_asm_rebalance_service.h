#pragma once
// Starts the ASM rebalance that moves a mounted image's diskgroup onto the customer's own devices: one statement
// adds the new devices and drops the image's disks, and ASM moves the data on its own. The unmount watches the
// rebalance to its end.
#include <cstdint>
#include <string>
#include <vector>

class OracleASMRebalanceService {
public:
    static constexpr int32_t kErrorMissingDevices = 5715;
    static constexpr int32_t kErrorNotMounted = 5716;
    // The largest power any ASM release takes.
    static constexpr int32_t kLargestPower = 1024;

    OracleASMRebalanceService(const std::string& diskgroup, const std::string& oracleUser, const std::string& gridUser,
                              const std::vector<std::string>& newDevices, const std::vector<std::string>& oldDevices,
                              const std::string& powerFactor);
    virtual ~OracleASMRebalanceService() = default;

    // 0 when ASM accepted the statement; 5801 (WARN) for a power that is no whole number from 0 to 1024, before
    // anything runs; 5716 when the diskgroup is not mounted; 5715 when either device list is empty; else the code
    // of ASMInstance::rebalanceDiskgroup. A second call issues the statement again.
    int startASMRebalance();

    std::string getDiskgroup() const { return diskgroup_; }
    std::string getPowerFactor() const { return powerFactor_; }
    std::string getOracleUser() const { return oracleUser_; }
    std::string getGridUser() const { return gridUser_; }
    const std::vector<std::string>& getNewDevices() const { return newDevices_; }
    const std::vector<std::string>& getOldDevices() const { return oldDevices_; }

private:
    std::string diskgroup_;
    std::string oracleUser_;
    std::string gridUser_;
    std::vector<std::string> newDevices_;
    std::vector<std::string> oldDevices_;
    std::string powerFactor_;
};
