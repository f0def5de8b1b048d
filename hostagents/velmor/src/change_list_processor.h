#pragma once
// The producer that copies what a change list says has changed since the previous backup instead of walking the
// whole tree. In order: deletes the start paths removed since then, creates and walks the ones added, queues the
// work of each entry of the list (honouring its barriers), waits for it, and retries the files that failed on the
// previous backup.
//
// The change list comes from outside the system. The whole list is checked before anything changes on the target,
// so a malformed list (bad header, summary or footer, a bad line, a wrong count, or a path that could reach
// outside the copy's roots) ends the run with 51 and leaves the target as it was.
//
// The file: "DOC_START 4", one entry a line ("<type>TAB<second field>TAB<path field>"), the summary "total: T
// create: C delete: D content: X metadata: M rename: R fullscan: F", "DOC_END". Fields are "/"-separated paths with
// backslash escapes that begin with the rootpath option, optionally after "/" characters. Types: '=' wait for all
// queued work (and stop waiting on every entry), '*' toggle waiting on every entry, 'D' delete, 'C' create, 'R'
// rename (second field to path field), 'M' content change, 'P' metadata change, 'F' full scan of a directory.
#include "hostagents/velmor/src/change_list_entry.h"
#include "hostagents/velmor/src/file_set.h"
#include "hostagents/velmor/src/plain_folder_check.h"
#include "hostagents/velmor/src/work_producer.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class ChangeListFile;
class VelmorOptions;
class WorkQueue;

class ChangeListProcessor : public WorkProducer {
public:
    static constexpr int32_t kMalformed = 51;
    static constexpr int32_t kInternalError = 46;

    // Where a path field lies.
    enum class Placement {
        Inside,          // below the root path; rel holds the rest
        OutsideRootPath, // another part of the namespace: the entry is not this copy's
        Unsafe,          // a form that could reach outside the copy's roots
    };

    // Opens nothing.
    ChangeListProcessor(std::wstring sourceRoot, std::wstring targetRoot, std::wstring changeListPath,
                        std::shared_ptr<WorkQueue> queue, const std::string& rootPath);
    ~ChangeListProcessor() override;

    int32_t run() override;

    // 0 queue the entry, -1 skip it, 46 (or 51 for a path outside the roots) the run fails. The entry is fresh
    // except for its second path and stream flag.
    int32_t analyzeEntry(ChangeListEntry& entry, char type, const std::wstring& path);
    // Queues the entry's items, the first one after dep (InFlightItems::kNoItem for none); lastId becomes the id of
    // the last item queued, kNoItem when none was, and stays as it was when a source could not be opened. 0, -1
    // when the queue refused the items, or the failure of a full scan's walk.
    int32_t enqueueWorkItem(ChangeListEntry& entry, uint64_t dep, uint64_t& lastId);

    int32_t queueNewStartPaths();
    bool isInNewStartPath(const std::wstring& relativeKey) const;
    bool failedFilesContain(const std::wstring& path) const;
    void failedFilesErase(const std::wstring& path);
    // Where a decoded path field lies, and its part below the root path.
    Placement placePath(const std::wstring& path, std::wstring& rel) const;

    const std::wstring& sourceRoot() const { return sourceRoot_; }
    const std::wstring& targetRoot() const { return targetRoot_; }
    const std::wstring& changeListPath() const { return changeListPath_; }
    const std::wstring& rootPath() const { return rootPath_; }

private:
    // The whole list checked, the reading position left at the first entry: 0 or 51.
    int32_t checkList(ChangeListFile& file, uint64_t& entriesStart);
    int32_t processEntries(ChangeListFile& file);
    int32_t retryFailedFiles(uint64_t& lastId);
    // Once every entry's items are done, the target root takes the source root's metadata (target_root_update.h).
    int32_t closeRoot();
    void loadFailedFiles();
    // The source path of a key: through the volume map when one covers it, else below the source root.
    std::wstring sourcePathOf(const std::wstring& key, const std::wstring& rel, std::wstring* base) const;
    // The part of a failed-file path that failedFiles holds: the path itself, or its rest below "/" + rootPath.
    bool failedFileKey(const std::wstring& path, std::wstring& key) const;
    // True (logged, and recorded as an ignored error) when the entry's paths lead through a link or mount point of
    // either tree: such an entry is refused.
    bool leadsThroughLink(const ChangeListEntry& entry, char type, const std::wstring& key, const std::wstring& rel,
                          const std::wstring& path);
    // A path of the previous job's failed-file list, which lies below the root path, as the change list names it.
    std::wstring changeListPathOf(const std::wstring& failedPath) const;

    std::wstring sourceRoot_;
    std::wstring targetRoot_;
    std::wstring changeListPath_;
    std::shared_ptr<WorkQueue> queue_;
    std::wstring rootPath_;
    // Paths that failed on the previous backup and are still to be retried, by their key (compared element by
    // element, without leading separators), each with its path as the list of failures spelled it.
    std::map<std::wstring, std::wstring, PathLessNoCase> failedFiles_;
    VelmorOptions* options_;
    PlainFolderCheck plainFolders_;
};

// Every ':' of a path below the roots replaced by U+00EE U+00B4 U+00BA (how a file server's name with a colon is
// stored here), tidied.
std::wstring replaceColons(const std::wstring& path);
// A path field decoded: every escape form, the file functions' code page, a run of leading "/" as one, tidied.
// std::runtime_error("unescapeFilename: invalid escape sequence found") for a bad escape.
std::wstring decodeChangeListPath(const std::string& field);
// The key of a path below the root path: "\" for the root itself, "\" as separator, tidied.
std::wstring changeListKey(const std::wstring& rel);
// Whether a decoded path stays a plain relative name: no NUL, no "." or ".." element, and neither a drive ("C:",
// "C:/..."), UNC nor device form after its leading "/" characters.
bool isPlainChangeListPath(const std::wstring& path);
