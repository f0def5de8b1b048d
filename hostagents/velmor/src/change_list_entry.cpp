/*
 * Keeps the paths and Files of an entry in step: setting a path replaces its File, so a handle
 * opened for the old path is not reused.
 */
#include "hostagents/velmor/src/change_list_entry.h"

#include "hostagents/velmor/src/file.h"

ChangeListEntry::ChangeListEntry(std::wstring second, bool stream) : secondPath(std::move(second)), streamFlag(stream)
{}

ChangeListEntry::~ChangeListEntry() = default;

void ChangeListEntry::setSourcePath(std::wstring path)
{
    sourcePath = std::move(path);
    // Uses the member because path has been moved from.
    sourceFile = std::make_shared<File>(sourcePath);
}

void ChangeListEntry::setTargetPath(std::wstring path)
{
    targetPath = std::move(path);
    targetFile = std::make_shared<File>(targetPath);
}
