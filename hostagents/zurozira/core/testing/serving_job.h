#pragma once
// The calling thread serves a job while the object lives, as a session's thread does: code below the session layer
// (the disk manager) learns its name through job_hooks::currentJobName.
#include "hostagents/zurozira/core/job_hooks.h"

#include <string>
#include <utility>

namespace core_testing {

class ServingJob {
public:
    explicit ServingJob(std::string name)
    {
        current() = std::move(name);
        job_hooks::setJobNameSource([] { return current(); });
    }
    ~ServingJob()
    {
        job_hooks::setJobNameSource(nullptr);
        current().clear();
    }
    ServingJob(const ServingJob&) = delete;
    ServingJob& operator=(const ServingJob&) = delete;

    // The thread goes on to serve another job.
    void become(std::string name) { current() = std::move(name); }

private:
    static std::string& current()
    {
        thread_local std::string name;
        return name;
    }
};

} // namespace core_testing
