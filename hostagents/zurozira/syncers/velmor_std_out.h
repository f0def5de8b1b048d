#pragma once
// Reads the copy engine child's output, one line per call: error texts, skipped files, sizes, bytes copied and
// progress go into the syncer and its result, taken only from lines in the very form the engine's logger writes
// them (its time stamp, channel, level and thread, then the result text); every line is logged at PASS. A stop
// request of the syncer ends the child at its next line (the syncer also ends a silent child itself).
#include "hostagents/zurozira/common/child_process_io_receiver.h"

#include <map>
#include <string>
#include <vector>

class VolumeSyncer;

// Reason to the paths skipped for it, in the order they came.
using SkippedFiles = std::map<std::string, std::vector<std::string>>;

class VelmorStdOut : public ChildProcessIOReceiver {
public:
    VelmorStdOut(VolumeSyncer* syncer, SkippedFiles* skippedFiles);

    void attach(ChildProcess& child, ChildProcessRunner& runner) override;
    void write(const std::string& line) override;
    std::string getText() override { return std::string(); }

private:
    void parse(const std::string& text);
    void parseProgress(const std::string& text);

    VolumeSyncer* syncer_;
    ChildProcessRunner* runner_ = nullptr;
    SkippedFiles* skippedFiles_;
};

// Whether the text is a progress line of the engine: "[", digits, "]", a blank, digits, ".", digits and "%".
bool isVelmorProgressLine(const std::string& text);
