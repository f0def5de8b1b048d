#include "hostagents/zurozira/sqlserver/sql_instance_map.h"

#include <mutex>

namespace {

std::mutex instancesLock;

SqlInstanceMap& instances()
{
    static SqlInstanceMap map;
    return map;
}

} // namespace

SqlInstanceMap getSqlInstanceDetails()
{
    std::lock_guard<std::mutex> hold(instancesLock);
    return instances();
}

void setSqlInstanceDetails(const SqlInstanceMap& replacement)
{
    std::lock_guard<std::mutex> hold(instancesLock);
    instances() = replacement;
}
