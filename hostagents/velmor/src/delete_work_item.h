#pragma once
// Deletes a target entry: a file, a link (never what it names) or a whole directory tree, children before their
// parents. Each removal clears a read-only attribute when that is what refused it. With an incremental index, each
// removed entry gets a delete entry.
#include "hostagents/velmor/src/work_item.h"

#include <cstdint>
#include <memory>
#include <string>

class IndexEntryWriter;

class DeleteWorkItem : public WorkItem {
public:
    // Bit 0 of the flags: a missing path counts as deleted.
    static constexpr uint32_t kMissingOk = 1;

    // What a path is, by its own status (links are not followed).
    enum class EntryKind { Missing, File, Directory, Link, ReparseFile, Unknown };

    DeleteWorkItem(const std::wstring& path, uint32_t flags);

    void execute() override;

    // Breadth first: a directory without subdirectories goes as soon as it is listed, the others after all their
    // descendants. The counts include the path itself.
    void removeTree(const std::wstring& path, uint64_t& files, uint64_t& directories);
    void removeDirectory(const std::wstring& path);
    void removeFile(const std::wstring& path, EntryKind kind);

    const std::wstring& path() const { return path_; }
    // The path's own status; a failure other than a missing path or a sharing violation is raised.
    static EntryKind entryKindOf(const std::wstring& path);

private:
    void addIndexEntry(char type, const std::wstring& path);

    std::wstring path_;
    bool missingOk_;
    std::shared_ptr<IndexEntryWriter> indexWriter_;
};
