#pragma once
// An in-memory file system for tests: folders and files by Windows path (separators "\" or "/", compared exactly),
// with modes and a write counter for times. Installs itself as the process's file system for its lifetime.
// Failures set the last error and errno as the real one does; faults.h's points apply too.
#include "hostagents/platform/files.h"

#include <map>
#include <mutex>

namespace platform {

class FakeFiles : public Files {
public:
    FakeFiles();
    ~FakeFiles() override;
    FakeFiles(const FakeFiles&) = delete;
    FakeFiles& operator=(const FakeFiles&) = delete;

    bool readFile(const std::string& path, std::string& content) override;
    bool writeFileAtomically(const std::string& path, const std::string& content, uint32_t mode) override;
    std::unique_ptr<AtomicWrite> beginAtomicWrite(const std::string& path, uint32_t mode) override;
    std::unique_ptr<AppendStream> openAppend(const std::string& path, uint32_t mode) override;
    bool listFolder(const std::string& path, std::vector<FolderEntry>& entries) override;
    bool getStatus(const std::string& path, FileStatus& status, bool followLinks) override;
    bool rename(const std::string& from, const std::string& to) override;
    bool unlink(const std::string& path) override;
    bool setMode(const std::string& path, uint32_t mode) override;
    bool makeDirectories(const std::string& path, uint32_t mode) override;

    // Test set-up and inspection; a file's missing folders are made.
    void addFile(const std::string& path, const std::string& content, uint32_t mode = 0644);
    bool exists(const std::string& path);
    std::string contentOf(const std::string& path);

    // For the append streams it hands out.
    bool appendTo(const std::string& path, const void* data, size_t size);

private:
    struct Node {
        bool isDirectory = false;
        std::string content;
        uint32_t mode = 0644;
        int64_t lastWrite = 0;
    };
    static std::string normal(const std::string& path);
    static std::string parentOf(const std::string& path);
    bool isFolder(const std::string& name);
    // The file's node, or null with the last error set (missing, or a folder).
    Node* existingFile(const std::string& path);
    bool failMissing(const std::string& path); // ERROR_FILE_NOT_FOUND or ERROR_PATH_NOT_FOUND
    void makeFolders(const std::string& path, uint32_t mode);

    std::mutex mutex_;
    std::map<std::string, Node> nodes_;
    int64_t writes_ = 0;
};

} // namespace platform
