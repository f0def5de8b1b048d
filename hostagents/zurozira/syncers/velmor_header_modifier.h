#pragma once
// Puts "VL<pid>:" with the copy engine child's process id in front of the PASS lines that the creating thread
// logs (the child's own output lines), so the lines of several children in one log can be told apart.
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <cstddef>
#include <cstdint>

class ChildProcessRunner;

class VelmorHeaderModifier : public TalvoroLoggerHeaderModifier {
public:
    // Registers for the calling thread until destroyed.
    explicit VelmorHeaderModifier(ChildProcessRunner* runner) : runner_(runner) {}

    void writeHeader(int channel, int level, char* buffer, size_t size) override;

private:
    ChildProcessRunner* runner_;
    // Learnt on the first PASS line after the child has started.
    uint32_t childPid_ = 0;
};
