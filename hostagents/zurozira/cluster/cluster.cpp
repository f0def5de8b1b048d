#include "hostagents/zurozira/cluster/cluster.h"

#include <mutex>

namespace {

std::mutex instanceMutex;
std::shared_ptr<Cluster> instancePicture;

} // namespace

std::shared_ptr<Cluster> Cluster::getInstance(bool refresh)
{
    std::lock_guard<std::mutex> lock(instanceMutex);
    return instancePicture;
}

void Cluster::setInstance(std::shared_ptr<Cluster> cluster)
{
    std::lock_guard<std::mutex> lock(instanceMutex);
    instancePicture = std::move(cluster);
}
