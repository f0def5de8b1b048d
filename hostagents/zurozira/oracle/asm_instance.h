#pragma once
// The host's ASM instance as the jobs of this agent know it: the account that reaches it and the allocation-unit
// size of its disk groups. One per process; a backup-start request fills it, the Oracle services read it.
#include <cstdint>
#include <mutex>
#include <string>

class ASMInstance {
public:
    static ASMInstance* instance();

    void setUser(const std::string& user);
    std::string getUser() const;
    // The plain password; never logged.
    void setPassword(const std::string& password);
    std::string getPassword() const;
    // The grid account a request names: user and plain password stored, and the user recorded in the grid-keeper
    // file (OracleUtil::keepGridUser, whose code is returned).
    int32_t setGridInfo(const std::string& user, const std::string& password);
    void setAllocationUnitSize(int32_t size);
    int32_t getAllocationUnitSize() const;

private:
    ASMInstance() = default;

    mutable std::mutex mutex_;
    std::string user_;
    std::string password_;
    int32_t allocationUnitSize_ = 0;
};
