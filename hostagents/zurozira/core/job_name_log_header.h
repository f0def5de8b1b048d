#pragma once
// Puts a job's name into the prefix of every log line its thread writes while the object lives. Lives on the stack
// of the code that runs the job and is destroyed on the thread that made it.
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <string>

class JobNameLogHeader : public TalvoroLoggerHeaderModifier {
public:
    explicit JobNameLogHeader(const std::string& jobName) : jobName_(jobName) {}

    // The job name, cut to the room the logger leaves.
    void writeHeader(int channel, int level, char* buffer, size_t size) override;

private:
    std::string jobName_;
};
