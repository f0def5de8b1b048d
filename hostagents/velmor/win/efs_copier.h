#pragma once
// Copies an encrypted file without decrypting it: the source's raw form is exported on the calling thread into an
// anonymous pipe and imported from it into the target on a thread of its own, so the file never sits in memory
// whole. Either side failing ends the other: a failed export closes the pipe's write end (the import then sees the
// end of the data), and an import that ends closes the read end (a further export write then fails instead of
// waiting on a full pipe). The first error of the two is the copy's result.
#include "hostagents/platform/encrypted_file_raw.h"
#include "hostagents/platform/handle.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

// Counters the copy adds to: the raw bytes read from the pipe to examined, those bytes times the weight to copied.
struct EfsProgress {
    std::atomic<uint64_t>* examinedBytes = nullptr;
    std::atomic<uint64_t>* totalBytes = nullptr; // left alone by the copy
    std::atomic<uint64_t>* copiedBytes = nullptr;
    double weight = 1.0;
};

class EfsCopier {
public:
    static constexpr uint32_t kPipeSize = 131072;

    // Creates the pipe and opens both raw contexts (the target is created); raises after closing what it opened:
    // VL_ExcT<1> "CreatePipe", VL_ExcT<2> "OpenEncryptedFileRaw(backup)" / "OpenEncryptedFileRaw(restore)".
    EfsCopier(const std::wstring& sourcePath, const std::wstring& targetPath, EfsProgress* progress);
    // Closes the pipe ends, waits for an import still running and closes both contexts.
    ~EfsCopier();
    EfsCopier(const EfsCopier&) = delete;
    EfsCopier& operator=(const EfsCopier&) = delete;

    // 0, or the first Win32 error that the export or the import reported.
    int32_t copy();

    // Writes the whole block into the pipe: 0 or the write's error (which ends the export).
    uint32_t exportCallback(const uint8_t* block, uint32_t length);
    // Reads up to *length bytes from the pipe: 0 bytes at the end of the data.
    uint32_t importCallback(uint8_t* buffer, uint32_t* length);

private:
    void runImport();
    void keepFirstError(uint32_t code);
    void closePipeRead();
    void closePipeWrite();
    void closeAll();

    std::wstring sourcePath_;
    std::wstring targetPath_;
    EfsProgress* progress_;
    platform::RawEncryptionContext exportContext_ = nullptr;
    platform::RawEncryptionContext importContext_ = nullptr;
    std::mutex pipeLock_;
    platform::HANDLE pipeRead_ = nullptr;
    platform::HANDLE pipeWrite_ = nullptr;
    std::atomic<int32_t> result_{0};
    std::thread importThread_;
};
