#include "hostagents/zurozira/oracle/asm_instance.h"

#include "hostagents/zurozira/oracle/oracle_util.h"

ASMInstance* ASMInstance::instance()
{
    // Never destroyed: service threads may still read it while the program's statics are torn down.
    static ASMInstance* single = new ASMInstance;
    return single;
}

void ASMInstance::setUser(const std::string& user)
{
    std::lock_guard<std::mutex> lock(mutex_);
    user_ = user;
}

std::string ASMInstance::getUser() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return user_;
}

void ASMInstance::setPassword(const std::string& password)
{
    std::lock_guard<std::mutex> lock(mutex_);
    password_ = password;
}

std::string ASMInstance::getPassword() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return password_;
}

int32_t ASMInstance::setGridInfo(const std::string& user, const std::string& password)
{
    setUser(user);
    setPassword(password);
    return OracleUtil::keepGridUser(user);
}

void ASMInstance::setAllocationUnitSize(int32_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    allocationUnitSize_ = size;
}

int32_t ASMInstance::getAllocationUnitSize() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return allocationUnitSize_;
}
