#pragma once
// The copy engine run from the command line: parse the options, then run the copy job.
class VelmorOptions;

class VelmorCommand {
public:
    explicit VelmorCommand(VelmorOptions* options);
    ~VelmorCommand(); // releases the options singleton
    VelmorCommand(const VelmorCommand&) = delete;
    VelmorCommand& operator=(const VelmorCommand&) = delete;

    // 0 when the copy job may run, else the process exit code.
    int init(int argc, char** argv);
    // Runs the copy job; its exit code.
    int run();

private:
    VelmorOptions* options_;
    int counter_ = 0;
};
