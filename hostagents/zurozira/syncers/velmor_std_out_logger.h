#pragma once
// An output receiver that only logs each line of a copy engine child at PASS, for the syncers that read nothing
// back from its output.
#include "hostagents/zurozira/common/child_process_io_receiver.h"

#include <string>

class VelmorStdOutLogger : public ChildProcessIOReceiver {
public:
    void attach(ChildProcess&, ChildProcessRunner&) override {}
    void write(const std::string& line) override;
    std::string getText() override { return std::string(); }
};
