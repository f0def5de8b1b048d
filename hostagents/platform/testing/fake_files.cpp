/*
 * Keeps files and folders as nodes in one map keyed by normalised backslash path, so a folder's
 * children are found by comparing parent names rather than by walking a tree. The public
 * operations take the mutex, ask for an injected fault where they have a point for one, and then
 * work on the map. The private helpers expect the mutex to be held already, as it is not
 * recursive. The streams handed out keep a reference to this object and come back through its
 * public methods, so they must not outlive it. One counter, raised by each write of content,
 * stands in for file times.
 */
#include "hostagents/platform/testing/fake_files.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <cerrno>

namespace platform {

namespace {

// Returns false so that a caller can record the error and fail in one return statement.
bool failSettingErrno(uint32_t code)
{
    setLastError(code);
    errno = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND ? ENOENT : errnoFromWsa(code);
    return false;
}

// Keeps the path, not the node, so every write looks the file up again: after an unlink or a
// rename away, a write fails with ERROR_FILE_NOT_FOUND.
class FakeAppendStream : public AppendStream {
public:
    FakeAppendStream(FakeFiles& files, std::string path, uint64_t size)
        : files_(files), path_(std::move(path)), size_(size)
    {}
    bool write(const void* data, size_t size) override
    {
        // The fault is asked for first, so a write failed by it leaves both the content and size_
        // as they were.
        if (failsByFault("AppendStreamWrite") || !files_.appendTo(path_, data, size))
            return false;
        // Counts from the length at opening: a file opened at 10 bytes reports 15 after a write of
        // 5. Appends made through another stream do not show here.
        size_ += size;
        return true;
    }
    uint64_t size() const override { return size_; }
    bool close() override { return true; }

private:
    FakeFiles& files_;
    std::string path_;
    uint64_t size_;
};

// Holds what is written until the commit puts it in place as one write.
class FakeAtomicWrite : public AtomicWrite {
public:
    FakeAtomicWrite(FakeFiles& files, std::string path, uint32_t mode)
        : files_(files), path_(std::move(path)), mode_(mode)
    {}
    bool write(const void* data, size_t size) override
    {
        // Nothing reaches the file system yet, so dropping the object without a commit leaves the
        // target as it was.
        content_.append(static_cast<const char*>(data), size);
        return true;
    }
    // Asks for the WriteFileAtomically fault a second time, so a commit can fail although
    // beginAtomicWrite succeeded.
    bool commit() override { return files_.writeFileAtomically(path_, content_, mode_); }

private:
    FakeFiles& files_;
    std::string path_;
    uint32_t mode_;
    std::string content_;
};

} // namespace

FakeFiles::FakeFiles() { setFiles(this); }

FakeFiles::~FakeFiles() { setFiles(nullptr); }

// Gives the map key for a path: "C:/a//b/" becomes "C:\a\b". Letter case is kept.
std::string FakeFiles::normal(const std::string& path)
{
    std::string text;
    for (char c : path) {
        if (c == '/')
            c = '\\';
        if (c == '\\' && !text.empty() && text.back() == '\\')
            continue;
        text += c;
    }
    // The loop leaves at most one separator at the end. A path that is only a separator keeps it.
    if (text.size() > 1 && text.back() == '\\')
        text.pop_back();
    return text;
}

// Climbs one level: "C:\a\b" gives "C:\a", then "C:", then an empty string, which ends the loops
// that walk up to the root.
std::string FakeFiles::parentOf(const std::string& path)
{
    size_t slash = path.rfind('\\');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

bool FakeFiles::isFolder(const std::string& name)
{
    // A drive or share root ("C:") is always there.
    if (name.empty() || name.find('\\') == std::string::npos)
        return true;
    auto it = nodes_.find(name);
    return it != nodes_.end() && it->second.isDirectory;
}

// Picks the code by the parent: with only "C:\a" present, "C:\a\b" is a missing file but "C:\x\b"
// is a missing path. Takes a normalised path.
bool FakeFiles::failMissing(const std::string& path)
{
    return failSettingErrno(isFolder(parentOf(path)) ? ERROR_FILE_NOT_FOUND : ERROR_PATH_NOT_FOUND);
}

// Works from the deepest folder upwards and stops at the first that exists, as its own parents
// were made with it. Only folders made here get the mode.
void FakeFiles::makeFolders(const std::string& path, uint32_t mode)
{
    for (std::string folder = path; !folder.empty(); folder = parentOf(folder)) {
        auto& node = nodes_[folder];
        if (node.isDirectory)
            break;
        node.isDirectory = true;
        node.mode = mode;
    }
}

// The pointer leads into nodes_, so it may be used only while mutex_ is held and until that entry
// is erased.
FakeFiles::Node* FakeFiles::existingFile(const std::string& path)
{
    std::string name = normal(path);
    auto it = nodes_.find(name);
    if (it == nodes_.end()) {
        failMissing(name);
        return nullptr;
    }
    if (it->second.isDirectory) {
        failSettingErrno(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    return &it->second;
}

bool FakeFiles::readFile(const std::string& path, std::string& content)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failsByFault("ReadWholeFile"))
        return false;
    Node* node = existingFile(path);
    if (!node)
        return false;
    content = node->content;
    return true;
}

bool FakeFiles::writeFileAtomically(const std::string& path, const std::string& content, uint32_t mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failsByFault("WriteFileAtomically"))
        return false;
    std::string name = normal(path);
    auto it = nodes_.find(name);
    if (it != nodes_.end() && it->second.isDirectory)
        return failSettingErrno(ERROR_ACCESS_DENIED);
    // Parents made on the way get 0755, whatever mode the file itself is given.
    makeFolders(parentOf(name), 0755);
    Node& node = nodes_[name];
    node.content = content;
    node.mode = mode;
    // Raised before use, so the first write is 1, and 0 remains for nodes without a write, such as
    // folders or a file just made by openAppend.
    node.lastWrite = ++writes_;
    return true;
}

std::unique_ptr<AtomicWrite> FakeFiles::beginAtomicWrite(const std::string& path, uint32_t mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failsByFault("WriteFileAtomically"))
        return nullptr;
    std::string name = normal(path);
    auto it = nodes_.find(name);
    if (it != nodes_.end() && it->second.isDirectory) {
        failSettingErrno(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    // No node or folder is made at this point; that is left to the commit, which also normalises
    // the path.
    return std::make_unique<FakeAtomicWrite>(*this, path, mode);
}

std::unique_ptr<AppendStream> FakeFiles::openAppend(const std::string& path, uint32_t mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failsByFault("OpenAppendStream"))
        return nullptr;
    std::string name = normal(path);
    // Unlike an atomic write, an append does not make missing parent folders.
    if (!isFolder(parentOf(name))) {
        failMissing(name);
        return nullptr;
    }
    // Makes an empty file when there is none. An existing file keeps its content but takes the new
    // mode below.
    Node& node = nodes_[name];
    if (node.isDirectory) {
        failSettingErrno(ERROR_ACCESS_DENIED);
        return nullptr;
    }
    node.mode = mode;
    // Passes the normalised name because appendTo looks it up as it stands.
    return std::make_unique<FakeAppendStream>(*this, name, node.content.size());
}

bool FakeFiles::appendTo(const std::string& path, const void* data, size_t size)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(path);
    if (it == nodes_.end())
        return failSettingErrno(ERROR_FILE_NOT_FOUND);
    it->second.content.append(static_cast<const char*>(data), size);
    it->second.lastWrite = ++writes_;
    return true;
}

bool FakeFiles::listFolder(const std::string& path, std::vector<FolderEntry>& entries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before the first check, so a failed call leaves an empty list and not the previous
    // one.
    entries.clear();
    if (failsByFault("ListFolder"))
        return false;
    std::string name = normal(path);
    auto it = nodes_.find(name);
    // A root may have no node of its own; it then passes as a folder.
    if (it == nodes_.end() && !isFolder(name))
        return failMissing(name);
    if (it != nodes_.end() && !it->second.isDirectory)
        return failSettingErrno(ERROR_DIRECTORY);
    for (const auto& [child, node] : nodes_) {
        // Takes direct children only: for "C:\a" it lists "C:\a\b" but not "C:\a\b\c", whose
        // parent is "C:\a\b". The map's order makes the entries come out sorted by name.
        if (parentOf(child) != name || child == name)
            continue;
        FolderEntry entry;
        entry.name = child.substr(name.size() + 1);
        entry.isDirectory = node.isDirectory;
        entry.isRegular = !node.isDirectory;
        entries.push_back(entry);
    }
    return true;
}

// The last parameter has no effect, as this file system holds no links.
bool FakeFiles::getStatus(const std::string& path, FileStatus& status, bool)
{
    std::lock_guard<std::mutex> lock(mutex_);
    status = FileStatus{};
    if (failsByFault("GetFileStatus"))
        return false;
    std::string name = normal(path);
    auto it = nodes_.find(name);
    if (it == nodes_.end() && isFolder(name)) {
        status.isDirectory = true; // a root
        return true;
    }
    if (it == nodes_.end())
        return failMissing(name);
    status.isDirectory = it->second.isDirectory;
    status.isRegular = !it->second.isDirectory;
    status.size = it->second.content.size();
    status.mode = it->second.mode;
    status.lastWrite = it->second.lastWrite;
    // Both times come from the write counter, so setMode moves neither.
    status.statusChange = it->second.lastWrite;
    // Derived from the path: rewriting the file keeps its identity, and a rename gives it another.
    status.identity = std::hash<std::string>()(it->first);
    status.ownedByProcess = true;
    return true;
}

bool FakeFiles::rename(const std::string& from, const std::string& to)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failsByFault("RenameFile"))
        return false;
    Node* source = existingFile(from); // folders are not moved by this fake
    if (!source)
        return false;
    std::string target = normal(to);
    if (!isFolder(parentOf(target)))
        return failSettingErrno(ERROR_PATH_NOT_FOUND);
    // Copied before the erase, which ends the node that source points to. Erasing before storing
    // also lets a rename onto the same path keep the file.
    Node node = *source;
    nodes_.erase(normal(from));
    nodes_[target] = node;
    return true;
}

bool FakeFiles::unlink(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // existingFile sets the error for a missing path and refuses folders, so only files are
    // removed.
    if (failsByFault("UnlinkFile") || !existingFile(path))
        return false;
    nodes_.erase(normal(path));
    return true;
}

bool FakeFiles::setMode(const std::string& path, uint32_t mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failsByFault("SetFileMode"))
        return false;
    auto it = nodes_.find(normal(path));
    if (it == nodes_.end())
        return failMissing(normal(path));
    it->second.mode = mode;
    return true;
}

bool FakeFiles::makeDirectories(const std::string& path, uint32_t mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (failsByFault("MakeDirectories"))
        return false;
    std::string name = normal(path);
    // The whole chain is checked before anything is made, because makeFolders does not tell a file
    // from a missing folder. A failure therefore leaves no half-made path.
    for (std::string folder = name; !folder.empty(); folder = parentOf(folder)) {
        auto it = nodes_.find(folder);
        if (it != nodes_.end() && !it->second.isDirectory)
            return failSettingErrno(ERROR_DIRECTORY);
    }
    makeFolders(name, mode);
    return true;
}

// Has no fault point, so a test can still add files while faults are set.
void FakeFiles::addFile(const std::string& path, const std::string& content, uint32_t mode)
{
    std::lock_guard<std::mutex> lock(mutex_);
    std::string name = normal(path);
    makeFolders(parentOf(name), 0755);
    Node& node = nodes_[name];
    node.content = content;
    node.mode = mode;
    node.lastWrite = ++writes_;
}

// True for folders as well as files.
bool FakeFiles::exists(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nodes_.count(normal(path)) != 0;
}

// A missing path, a folder and an empty file all give an empty string; exists tells a missing one
// apart.
std::string FakeFiles::contentOf(const std::string& path)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = nodes_.find(normal(path));
    return it == nodes_.end() ? std::string() : it->second.content;
}

} // namespace platform
