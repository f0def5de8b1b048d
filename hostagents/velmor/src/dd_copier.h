#pragma once
// The dd tool's copy: opens the input and the output, runs one of four loops (synchronous, asynchronous, and their
// low-splash forms, which read the output too and write only the blocks that differ) and reports what it moved.
// Error lines and the progress go to the given stream; the rest goes through the logger.
#include "hostagents/velmor/src/dd_file.h"
#include "hostagents/velmor/src/dd_options.h"

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <random>
#include <string>

class AlignedBuffer;

class DdCopier {
public:
    // A run that was cancelled ends with this code: it is no success.
    static constexpr int kCancelledExitCode = 130;

    // The options with their derived flags applied; `cancelled` is read between passes.
    DdCopier(const DdOptions& options, const std::atomic<bool>& cancelled, FILE* err);
    ~DdCopier();
    DdCopier(const DdCopier&) = delete;
    DdCopier& operator=(const DdCopier&) = delete;

    // The whole copy: the checks of the pseudo paths, opening, the loop, the statistics. The exit code.
    int run();

    uint64_t bytesCopied() const { return bytesCopied_; }
    uint64_t bytesSkipped() const { return bytesSkipped_; }

private:
    enum class Pseudo { None, Random, Zero, One };

    int checkPseudoPaths() const;
    int openFiles();
    int synchronousLoop();
    int asynchronousLoop();
    int lowSplashLoop();
    int asyncLowSplashLoop();
    void finish();

    // One block from the input into buffer; false after printing the read error.
    bool readBlock(uint8_t* buffer, uint32_t& count);
    void fillRandom(uint8_t* buffer);
    // Whether a pass that read nothing goes on from the skip point (iflag repeat), which it does once per end.
    bool rewindAtEnd(bool& rewound);
    void progress();
    // Prints "Error: <what> <path>: <the system's last error>" and gives the code back.
    int fail(int code, const char* what, const std::wstring& path);

    bool lowSplash() const { return options_.has(DdConversion::kLowSplash); }
    uint32_t blockSize() const { return static_cast<uint32_t>(options_.blockSize); }

    DdOptions options_;
    const std::atomic<bool>& cancelled_;
    FILE* err_;
    Pseudo pseudo_ = Pseudo::None;
    bool nullOutput_ = false;
    DdFile input_;
    DdFile output_;
    DdFile outputReader_;
    uint64_t inputStart_ = 0;  // skip point
    uint64_t outputStart_ = 0; // seek point, or the end of the output with append
    std::unique_ptr<AlignedBuffer> buffers_[3];
    std::mt19937 random_;
    uint64_t bytesCopied_ = 0;
    uint64_t bytesSkipped_ = 0;
    int64_t startTicks_ = 0;
    int64_t lastProgressSecond_ = -1;
};
