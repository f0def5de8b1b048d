/*
 * Declares the stateless implementation that files() returns when no replacement is installed;
 * having no fields, one instance serves all callers.
 */
#pragma once
// The machine's own file system behind Files: Linux calls on the paths path_mapping.h gives.
#include "hostagents/platform/files.h"

namespace platform {

class HostFiles : public Files {
public:
    bool readFile(const std::string& path, std::string& content) override;
    bool writeFileAtomically(const std::string& path, const std::string& content, uint32_t mode) override;
    std::unique_ptr<AtomicWrite> beginAtomicWrite(const std::string& path, uint32_t mode) override;
    std::unique_ptr<AppendStream> openAppend(const std::string& path, uint32_t mode) override;
    bool listFolder(const std::string& path, std::vector<FolderEntry>& entries) override;
    // The default for followLinks stands only in Files. A call made through a HostFiles object
    // must pass it; one through Files& gets true.
    bool getStatus(const std::string& path, FileStatus& status, bool followLinks) override;
    bool rename(const std::string& from, const std::string& to) override;
    bool unlink(const std::string& path) override;
    bool setMode(const std::string& path, uint32_t mode) override;
    bool makeDirectories(const std::string& path, uint32_t mode) override;
};

} // namespace platform
