/*
 * Keeps one process-wide, mutex-guarded record of waiting jobs: constructing a Waiting adds its
 * job, destroying it removes one entry. Overlapping waits for a job therefore count separately,
 * and isWaiting stays true until the last ends.
 */
#include "hostagents/zurozira/oracle/oracle_rman_cancel_waits.h"

#include <mutex>
#include <set>

namespace {

std::mutex& waitsLock()
{
    static std::mutex lock;
    return lock;
}

std::multiset<std::string>& waitingJobs()
{
    static std::multiset<std::string> jobs;
    return jobs;
}

} // namespace

namespace OracleRmanCancelWaits {

Waiting::Waiting(const std::string& job) : job_(job)
{
    std::lock_guard<std::mutex> hold(waitsLock());
    waitingJobs().insert(job_);
}

Waiting::~Waiting()
{
    std::lock_guard<std::mutex> hold(waitsLock());
    // Erasing by iterator drops one entry; erasing by value would end all of them.
    const auto found = waitingJobs().find(job_);
    if (found != waitingJobs().end())
        waitingJobs().erase(found);
}

bool isWaiting(const std::string& job)
{
    std::lock_guard<std::mutex> hold(waitsLock());
    return !job.empty() && waitingJobs().count(job) != 0;
}

} // namespace OracleRmanCancelWaits
