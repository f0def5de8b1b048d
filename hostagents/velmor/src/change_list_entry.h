#pragma once
// One change-list entry while it is analysed and queued: its kind once known, the source and target paths with a
// File for each (not open when made) and their metadata once loaded, the entry's second path (the old path of a
// rename) and whether it names a data stream of a CIFS source.
#include "hostagents/velmor/src/file_metadata.h"

#include <cstdint>
#include <memory>
#include <string>

class File;

struct ChangeListEntry {
    enum Kind : int32_t {
        Unset = 0,
        NewFile = 1,
        NewDirectory = 2,
        NewSymlink = 3,
        Delete = 4,
        ContentChanged = 5,
        MetadataChanged = 6,
        Rename = 7,
        FullScan = 9,
    };

    // The reader knows the second field and the stream flag; the rest comes from the analysis.
    ChangeListEntry(std::wstring secondPath, bool streamFlag);
    ~ChangeListEntry();

    // Each replaces the path and gives it a fresh File that is not open.
    void setSourcePath(std::wstring path);
    void setTargetPath(std::wstring path);

    int32_t kind = Unset;
    std::wstring sourcePath;
    std::shared_ptr<File> sourceFile;
    FileMetadata sourceMetadata;
    std::wstring targetPath;
    std::wstring secondPath;
    std::shared_ptr<File> targetFile;
    FileMetadata targetMetadata;
    bool streamFlag = false;
    // The path field without the root path: begins with a separator, or is "\" when nothing is left.
    std::wstring relativePath;
};
