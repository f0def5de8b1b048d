/*
 * Checks a rebalance request and hands it to ASMInstance, which carries it out. The constructor
 * only stores its arguments, so nothing touches ASM until startASMRebalance is called. That call
 * tests the power first, then whether the diskgroup is mounted, then both device lists, and the
 * first test to fail decides the code returned.
 */
#include "hostagents/zurozira/oracle/oracle_asm_rebalance_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/oracle/asm_instance.h"
#include "hostagents/zurozira/oracle/oracle_util.h"

namespace {

// The power goes into the statement as it stands: only a plain number of ASM's range may.
bool isRebalancePower(const std::string& power)
{
    // The length test must come before std::stoi, which throws on a number too big for int:
    // "99999999999" stops at its 11 characters. "1024" passes, "1025" fails the range, and "00002"
    // fails on length.
    return OracleUtil::isNumber(power) && power.size() <= 4 &&
           std::stoi(power) <= OracleASMRebalanceService::kLargestPower;
}

} // namespace

OracleASMRebalanceService::OracleASMRebalanceService(const std::string& diskgroup, const std::string& oracleUser,
                                                     const std::string& gridUser,
                                                     const std::vector<std::string>& newDevices,
                                                     const std::vector<std::string>& oldDevices,
                                                     const std::string& powerFactor)
    : diskgroup_(diskgroup), oracleUser_(oracleUser), gridUser_(gridUser), newDevices_(newDevices),
      oldDevices_(oldDevices), powerFactor_(powerFactor)
{}

int OracleASMRebalanceService::startASMRebalance()
{
    if (!isRebalancePower(powerFactor_)) {
        LOG_WARN("OracleASMRebalanceService.startASMRebalance: the rebalance power '%s' is no whole number from 0 "
                 "to %d; nothing run\n",
                 powerFactor_, kLargestPower);
        return ASMInstance::kErrorStartRebalance;
    }
    ASMInstance* asmInstance = ASMInstance::instance();
    if (!asmInstance->isDiskgroupMounted(diskgroup_, ""))
        return kErrorNotMounted;
    LOG_INFO("OracleASMRebalanceService.startASMRebalance: olddevices.size=%d\n", static_cast<int>(oldDevices_.size()));
    LOG_INFO("OracleASMRebalanceService.startASMRebalance: newdevices.size=%d\n", static_cast<int>(newDevices_.size()));
    // One empty list is enough to stop, so a rebalance never only adds or only drops disks.
    if (oldDevices_.empty() || newDevices_.empty()) {
        LOG_INFO("OracleASMRebalanceService.startASMRebalance: missing rebalance devices\n");
        return kErrorMissingDevices;
    }
    return asmInstance->rebalanceDiskgroup(diskgroup_, powerFactor_, newDevices_, oldDevices_);
}
