/*
 * Streams the requested files and folders as one ZIP archive, over the session or into a target
 * file. parseOptions checks the requested names and walks the folders, filling entries_ and the
 * totals, before anything is sent. Then follow the intermediate reply, the start message and the
 * entries, with progress messages in between; the central directory closes the archive, and
 * takeResponse gives the end message. Archive bytes go through sink_, XML messages through
 * sendMessage. A failed write or message stops the stream, while a file that cannot be opened is
 * skipped and counted as missing.
 */
#include "hostagents/zurozira/flr/restore_file_browse_send_file_handler.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/files.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/archive_target_file.h"
#include "hostagents/zurozira/flr/browse_entries.h"
#include "hostagents/zurozira/flr/flr_recovery_paths.h"
#include "hostagents/zurozira/flr/flr_service.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"

#include <zlib.h>

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <set>
#include <utility>
#include <vector>

namespace {

using flr_browse::BrowseEntry;
using flr_browse::EntryKind;

constexpr const char* kOp = "sendfilelist";
constexpr const char* kSend = "RestoreFileBrowseSendFileHandler";
// Size of both the read and the compressed buffer in writeFileData, hence the most file data that
// one sink write, or one session message, carries.
constexpr size_t kBufferSize = 65536;
// Taken when the command names no level or one outside 0 to 8.
constexpr int kDefaultLevel = 2;

// The elements of a browse path without empty ones: "drive_1\\a\" is drive_1\a.
std::string withSingleSeparators(const std::string& name)
{
    // A separator is dropped at the start of the name and after another separator, so a name made
    // of separators alone comes out empty, which extractsInPlace then refuses.
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] == '\\' && (out.empty() || out.back() == '\\'))
            continue;
        out += name[i];
    }
    while (!out.empty() && out.back() == '\\')
        out.pop_back();
    return out;
}

// Whether each element of the name ("\" as separator) stays where an extraction puts it.
bool extractsInPlace(const std::string& name)
{
    // A leading separator would make the name an absolute path, and a "/" inside an element would
    // act as one more separator when the archive is unpacked. "drive_1\a\..\b" is refused at its
    // third element.
    if (name.size() > flr_zip::kMaxNameLength || name.empty() || name.front() == '\\')
        return false;
    size_t start = 0;
    while (start < name.size()) {
        size_t end = name.find('\\', start);
        if (end == std::string::npos)
            end = name.size();
        const std::string element = name.substr(start, end - start);
        if (element.empty() || element == "." || element == ".." || element.find('/') != std::string::npos)
            return false;
        start = end + 1;
    }
    return true;
}

// Owns one read handle for the time a single entry is streamed. Copying is ruled out because two
// owners would close the same handle twice.
class OpenFile {
public:
    explicit OpenFile(const std::wstring& path)
        : handle_(platform::createFileW(path, platform::GENERIC_READ, platform::kShareAll, platform::OPEN_EXISTING,
                                        platform::FILE_FLAG_SEQUENTIAL_SCAN))
    {}
    ~OpenFile()
    {
        if (isOpen())
            platform::closeHandle(handle_);
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    bool isOpen() const { return handle_ != platform::INVALID_HANDLE_VALUE; }
    platform::HANDLE handle() const { return handle_; }

private:
    platform::HANDLE handle_;
};

} // namespace

// Where the archive's pieces go: each one whole, or a failure.
class RestoreFileBrowseSendFileHandler::Sink {
public:
    virtual ~Sink() = default;
    // False ends the whole stream: the callers do not retry a piece, as a gap or a repeat would
    // shift the offsets recorded in the archive.
    virtual bool write(const char* data, size_t size) = 0;
    // The archive is complete.
    virtual bool finish() { return true; }
};

namespace {

// Each piece one message with code 1 and type 0.
class SessionSink : public RestoreFileBrowseSendFileHandler::Sink {
public:
    explicit SessionSink(MevEngineMessenger* messenger) : messenger_(messenger) {}
    bool write(const char* data, size_t size) override
    {
        const uint32_t code = 1;
        const uint32_t type = 0;
        // The code and type passed here set archive pieces apart from the XML messages, for which
        // sendMessage passes null for both. Without a messenger the write fails like a broken
        // link.
        return messenger_ != nullptr && messenger_->send(data, size, &code, &type, true) == 0;
    }

private:
    MevEngineMessenger* messenger_;
};

// The archive's own file beside the target (ArchiveTargetFile).
class TargetFileSink : public RestoreFileBrowseSendFileHandler::Sink {
public:
    // Returns null when the target cannot be opened; streamArchive then fails before any entry is
    // written.
    static std::unique_ptr<TargetFileSink> open(const std::string& target)
    {
        std::unique_ptr<ArchiveTargetFile> file = ArchiveTargetFile::open(target);
        return file ? std::make_unique<TargetFileSink>(std::move(file)) : nullptr;
    }
    // Public because make_unique in open has to reach it.
    explicit TargetFileSink(std::unique_ptr<ArchiveTargetFile> file) : file_(std::move(file)) {}
    bool write(const char* data, size_t size) override { return file_->write(data, size); }
    bool finish() override { return file_->finish(); }

private:
    std::unique_ptr<ArchiveTargetFile> file_;
};

} // namespace

RestoreFileBrowseSendFileHandler::RestoreFileBrowseSendFileHandler(VolumeSets volumeSets, MevEngineMessenger* messenger,
                                                                   FLRService& service)
    : BrowseHandlerBase(kOp, std::move(volumeSets), messenger, service)
{}

RestoreFileBrowseSendFileHandler::~RestoreFileBrowseSendFileHandler() = default;

// Turns a path on a mounted volume back into the browse name that the appliance knows. The first
// drive that matches wins, and an empty result means that none did; addFolderContents then falls
// back on the requested name.
std::string RestoreFileBrowseSendFileHandler::mapToBrowsePath(const std::string& path) const
{
    for (const auto& [drive, mountPoint] : drivesInOrder()) {
        if (path.compare(0, mountPoint.size(), mountPoint) == 0)
            return drive + path.substr(mountPoint.size());
        // A mount point as a normalised path names it without its final "\".
        if (!mountPoint.empty() && path == mountPoint.substr(0, mountPoint.size() - 1))
            return drive;
    }
    return std::string();
}

// Undoes URL form encoding in one pass: "a+b%2Bc" becomes "a b+c", and "%252B" becomes "%2B", not
// "+". A "%" without two hex digits after it, as in "50%" or "%zz", stays as it is. The name is
// decoded before addRequested checks it, so an encoded ".." is refused like a plain one.
std::string RestoreFileBrowseSendFileHandler::decodeEntryName(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            // The test of i + 2 keeps both digits inside the text, and the digit tests keep stoi
            // from throwing or from accepting a sign. isxdigit is undefined for negative values,
            // hence the casts for bytes above 0x7F.
            out += ' ';
        } else if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// The order is fixed: a request that cannot be parsed fails before the appliance is told "OK", and
// the intermediate reply goes out before the first restore-stream message.
int RestoreFileBrowseSendFileHandler::execute(XmlCommand* request)
{
    if (parseOptions(request) != 0) {
        service().setErrorMsg("Failed to parse options for sendfilelist command");
        return 1;
    }
    if (sendIntermediateResponse() != 0) {
        service().setErrorMsg("Failed to send intermediate response for sendfilelist command");
        return 1;
    }
    return streamArchive() == 0 ? 0 : 1;
}

int RestoreFileBrowseSendFileHandler::parseOptions(XmlCommand* request)
{
    // Has to come first: it fails for a null request, which the lines below use without a test.
    if (const int result = parseEntryList(request))
        return result;
    std::string value;
    compressionLevel_ = kDefaultLevel;
    if (request->lookupAttribute("compression_level", value)) {
        // atoi gives 0 for text that is no number, and 0 is a valid level: zlib then stores the
        // data without compressing it. "9" is out of range and becomes 2.
        const int level = std::atoi(value.c_str());
        compressionLevel_ = level >= 0 && level <= 8 ? level : kDefaultLevel;
    }
    // The ANSI code page of this host is UTF-8: the path is taken as it came.
    request->lookupAttribute("targetfile", targetFile_);
    request->lookupAttribute("targethost", targetHost_);
    return 0;
}

// The request's first child is the list, and the children of that are the items. An item without a
// name is skipped, but a name that addRequested refuses fails the whole command, so the appliance
// does not get an archive that silently lacks something it asked for.
int RestoreFileBrowseSendFileHandler::parseEntryList(XmlCommand* request)
{
    const XmlCommand* list = request != nullptr ? request->firstChild : nullptr;
    if (list == nullptr || list->firstChild == nullptr)
        return 1;
    for (const XmlCommand* item = list->firstChild; item != nullptr; item = item->nextSibling) {
        std::string name;
        if (!item->lookupAttribute("name", name)) {
            LOG_WARN("No filename or folder name specified for this attribute. Skipping.\n");
            continue;
        }
        if (!addRequested(decodeEntryName(name)))
            return 1;
    }
    return 0;
}

// Checks one requested name and adds what it stands for. Something that is neither file nor folder
// is skipped with true, so it does not fail the command. False means that the name could not be
// tied to a volume or failed the checks below.
bool RestoreFileBrowseSendFileHandler::addRequested(const std::string& decoded)
{
    const std::string name = withSingleSeparators(decoded);
    VolumePath mapped;
    BrowseEntry entry;
    // A path that could leave its volume, or one of no known drive, names nothing this command may send.
    if (!extractsInPlace(name) || mapToVolumePath(name, mapped) != Mapping::Mapped ||
        !flr_browse::describeVolumePath(mapped.root, mapped.path, entry)) {
        LOG_WARN("Failed to locate %s", decoded);
        return false;
    }
    if (entry.kind == EntryKind::Folder) {
        if (checkFolder(name, mapped) != 0)
            return false;
        ++numFolders_;
        // The contents are named from the folder's path on the volume, while the folder's own
        // entry takes the requested name.
        addFolderContents(mapped, name);
        addEntry(name + "\\", mapped.path);
        return true;
    }
    if (entry.kind == EntryKind::Other) {
        LOG_INFO("Skipping %s which is not a file or directory", platform::toUtf8(mapped.path));
        return true;
    }
    // A file does not go through checkFolder, so the folder that holds it is tested against the
    // volume's root here.
    if (!flr_browse::folderOnVolume(mapped.root, flr_paths::folderOf(mapped.path))) {
        LOG_WARN("Failed to locate %s", decoded);
        return false;
    }
    ++numFiles_;
    addEntry(name, mapped.path);
    return true;
}

// Adds everything below the folder but not the folder itself, which addRequested does. What cannot
// be added is left out with a warning and counted, and the walk goes on, so one damaged folder
// does not cost the rest of the archive.
void RestoreFileBrowseSendFileHandler::addFolderContents(const VolumePath& top, const std::string& topName)
{
    const std::string mappedBase = mapToBrowsePath(platform::toUtf8(top.path));
    std::set<flr_browse::FolderIdentity> walked;
    flr_browse::FolderIdentity identity;
    if (flr_browse::folderIdentity(top.path, identity))
        walked.insert(identity);
    // Folders still to walk, with their names: a deep tree needs no deep recursion.
    std::vector<std::pair<std::wstring, std::string>> pending{
        {top.path, mappedBase.empty() ? topName : withSingleSeparators(mappedBase)}};
    while (!pending.empty()) {
        // Named copies, not a structured binding: the lambda below captures them, which clang 14 refuses.
        const std::wstring folder = std::move(pending.back().first);
        // Both parts are moved out before pop_back, as the callback adds to pending and may move
        // its elements in memory.
        const std::string base = std::move(pending.back().second);
        pending.pop_back();
        const bool listed = flr_browse::listVolumeFolder(top.root, folder, [&](const BrowseEntry& entry) {
            const std::string element = platform::toUtf8(entry.name);
            const std::string name = base + "\\" + element;
            // A file name may hold "\" on this host, but in an entry name it separates folders: a
            // file called "x\y" would come out as y in a folder x.
            if (element.find('\\') != std::string::npos) {
                leaveOut(entry.path, "its name holds a separator");
                return true;
            }
            if (entry.kind == EntryKind::File) {
                if (addEntry(name, entry.path))
                    ++numFiles_;
            } else if (entry.kind == EntryKind::Folder) {
                // A folder whose name is refused is not queued either, so nothing below it gets
                // into the archive without it. Returning true goes on with its neighbours.
                if (!addEntry(name + "\\", entry.path))
                    return true;
                ++numFolders_;
                // A link to a folder of the volume stands as a folder of its own; its contents are not walked.
                platform::FileStatus self;
                const bool link = platform::files().getStatus(platform::toUtf8(entry.path), self, false) && self.isLink;
                // The order of the tests matters. A link must not mark its target as walked: if
                // link L to folder D is met before D, marking D there would leave D's contents out
                // when the walk reaches D itself. An entry whose status cannot be read is treated
                // as no link, and walked still keeps it from being walked twice.
                if (!link && flr_browse::folderIdentity(entry.path, identity) && walked.insert(identity).second)
                    pending.emplace_back(entry.path, name);
            } else if (entry.statusError != 0) {
                // Listed, but what it is cannot be told (a damaged entry, or one this process may not read).
                leaveOut(entry.path, "what it is cannot be read: " +
                                         SystemError(static_cast<int32_t>(entry.statusError)).message());
            } else {
                LOG_INFO("Skipping %s which is not a file or directory", platform::toUtf8(entry.path));
            }
            return true;
        });
        // The folder's own entry stays: it is there, only (the rest of) what it holds is not.
        if (!listed) {
            const SystemError error;
            leaveOut(folder, "the folder cannot be listed (what it holds, past what was listed, is left out): " +
                                 error.message());
        }
    }
}

// A trailing "\" in the name marks a folder. It is taken off for the check and kept in the entry's
// name and key. False means that the entry was left out and already counted by leaveOut, so
// callers must not count it among the files or folders.
bool RestoreFileBrowseSendFileHandler::addEntry(const std::string& name, const std::wstring& path)
{
    const bool folder = !name.empty() && name.back() == '\\';
    if (!extractsInPlace(folder ? name.substr(0, name.size() - 1) : name)) {
        // Cut to 200 bytes, since a name may be refused for its very length.
        leaveOut(path, "its name " + name.substr(0, 200) + " could not be extracted in its place");
        return false;
    }
    std::shared_ptr<ZipfileEntryAbstract> entry = ZipfileEntryFactory::instance()->createEntry(name, path);
    totalRawSize_ += entry->getRawSize();
    // Entries are keyed by archive name, so a name added twice, say by a folder and by a file
    // requested inside it, stands in the archive once.
    entries_[name] = std::move(entry);
    return true;
}

// Counts besides warning: the count goes into the closing log line and into the total of the end
// message, which is how the appliance can tell that something is missing.
void RestoreFileBrowseSendFileHandler::leaveOut(const std::wstring& path, const std::string& why)
{
    LOG_WARN("%s: %s is left out of the archive: %s\n", kSend, platform::toUtf8(path), why);
    ++entriesLeftOut_;
}

// A missing messenger counts as a failed send, so callers have one case to handle.
bool RestoreFileBrowseSendFileHandler::sendMessage(const XmlCommand& message)
{
    return messenger() != nullptr && messenger()->send(message.serialize(), nullptr, nullptr, true) == 0;
}

int RestoreFileBrowseSendFileHandler::sendIntermediateResponse()
{
    XmlCommand reply("restore-file", true);
    // Tells the appliance the level in use, which may differ from the one it asked for.
    reply.setIntAttribute("compression_level", compressionLevel_);
    reply.setAttribute("op", kOp);
    reply.setAttribute("value", "OK");
    return sendMessage(reply) ? 0 : -1;
}

// Sent after each compressed piece and again after each entry, so the same number can go out
// several times with growing rawbytesstreamed. False tells the caller to stop, as the appliance is
// no longer there to receive the rest.
bool RestoreFileBrowseSendFileHandler::sendProgress(uint32_t number, const ZipfileEntryAbstract& entry)
{
    XmlCommand progress("restore-stream", true);
    progress.setAttribute("message", platform::toUtf8(entry.getPath()));
    progress.setUInt64Attribute("numentitiesstreamed", number);
    progress.setIntAttribute("numentitiestotal", numFiles_ + numFolders_);
    progress.setAttribute("op", "progress");
    progress.setUInt64Attribute("rawbytesstreamed", rawBytesStreamed_);
    progress.setUInt64Attribute("rawbytestotal", totalRawSize_);
    if (sendMessage(progress))
        return true;
    LOG_WARN("%s: the progress of %s could not be sent: the link is gone, the stream stops\n", kSend,
             platform::toUtf8(entry.getPath()));
    return false;
}

int RestoreFileBrowseSendFileHandler::streamArchive()
{
    LOG_DEBUG("Starting zip streaming\n");
    LOG_DEBUG("Sending restore-stream: op = start\n");
    // The totals are complete here because parseOptions walked all folders beforehand. The message
    // has to leave before the sink gets its first piece, since with a SessionSink both travel over
    // the same messenger.
    XmlCommand start("restore-stream", true);
    start.setIntAttribute("numfiles", numFiles_);
    start.setIntAttribute("numfolders", numFolders_);
    start.setAttribute("op", "start");
    start.setUInt64Attribute("totalrawsize", totalRawSize_);
    if (!sendMessage(start)) {
        LOG_INFO("Failed to send stream start xml command to restore engine.\n");
        return 1;
    }
    if (targetFile_.empty())
        sink_ = std::make_unique<SessionSink>(messenger());
    else
        sink_ = TargetFileSink::open(targetFile_);
    if (!sink_)
        return 1;

    const int streamed = streamEntries();
    // A stream that stopped lets go of the archive's temporary file at once.
    if (streamed != 0)
        sink_.reset();
    return streamed;
}

// Writes the archive in the order that ZIP asks for: header, data and descriptor of each entry,
// then one directory record per entry written, then the end record. Each failed write returns 1 at
// once.
int RestoreFileBrowseSendFileHandler::streamEntries()
{
    // Bytes of the archive written so far. If the first entry takes a header of 50 bytes, 100
    // bytes of data and a descriptor of 16, the second entry starts at offset 166.
    uint64_t offset = 0;
    uint32_t count = 0;
    auto lastLog = std::chrono::steady_clock::now();
    // The entries that really went out, in order; the directory must not name one that was
    // skipped. The pointers stay valid because entries_ does not change while streaming.
    std::vector<const ZipfileEntryAbstract*> written;
    for (const auto& [name, entry] : entries_) {
        // A file is opened before its header goes out: an entry never claims data it cannot give.
        std::unique_ptr<OpenFile> input;
        if (!entry->isFolder()) {
            input = std::make_unique<OpenFile>(entry->getPath());
            if (!input->isOpen()) {
                const SystemError error;
                LOG_WARN("Failed to open file %s error=%s\n", platform::toUtf8(entry->getPath()), error);
                continue;
            }
        }
        // The entry keeps its position now, because its directory record, written after all the
        // data, has to point back to it.
        entry->setLocalHeaderOffset(offset);
        const int64_t header = writeLocalHeader(*entry);
        if (header < 0)
            return 1;
        // Raised before the data goes out, so the progress messages of the first entry already
        // carry number 1.
        ++count;
        const int64_t data = writeFileData(count, *entry, input ? input->handle() : platform::INVALID_HANDLE_VALUE);
        if (data < 0)
            return 1;
        // Checksum and sizes are known only once writeFileData has read the file and stored them
        // in the entry, so they follow the data here.
        const int64_t descriptor = writeDataDescriptor(*entry);
        if (descriptor < 0)
            return 1;
        offset += static_cast<uint64_t>(header + data + descriptor);
        written.push_back(entry.get());
        if (!sendProgress(count, *entry))
            return 1;
        if (std::chrono::steady_clock::now() - lastLog > std::chrono::seconds(60)) {
            LOG_INFO("Sent %d of %B files (%d bytes) so far\n", count, entries_.size(), offset);
            lastLog = std::chrono::steady_clock::now();
        }
    }
    LOG_DEBUG("Streaming central directory\n");
    uint64_t directorySize = 0;
    for (const ZipfileEntryAbstract* entry : written) {
        const int64_t header = writeCentralDirectoryHeader(*entry);
        if (header < 0)
            return 1;
        directorySize += static_cast<uint64_t>(header);
    }
    // offset no longer grows after the last entry, so it is where the directory begins. finish
    // comes last, as it declares the archive complete.
    if (writeEndOfCentralDirectory(count, directorySize, offset) < 0 || !sink_->finish())
        return 1;
    LOG_DEBUG("Done streaming contents of files and central directory\n");
    // Two kinds of loss are added up: entries left out while the list was built and files that
    // could not be opened just now. With 10 entries, 8 of them sent, and 3 left out earlier, 3 + 2
    // = 5 of 13 are missing.
    const uint64_t missing = entriesLeftOut_ + (entries_.size() - count);
    if (missing != 0)
        LOG_WARN("%s: %u of %u entries are left out of the archive, each named above\n", kSend, missing,
                 entries_.size() + entriesLeftOut_);
    entriesStreamed_ = count;
    // Set at the single successful exit, so takeResponse gives an end message for a complete
    // archive and null otherwise.
    streamed_ = true;
    return 0;
}

// Returns the size written, which streamEntries adds to its offsets, or -1. Sizes are not
// negative, so one sign test tells the two apart.
int64_t RestoreFileBrowseSendFileHandler::writePiece(const std::string& piece)
{
    return sink_->write(piece.data(), piece.size()) ? static_cast<int64_t>(piece.size()) : -1;
}

int64_t RestoreFileBrowseSendFileHandler::writeLocalHeader(const ZipfileEntryAbstract& entry)
{
    return writePiece(entry.getLocalFileHeader());
}

int64_t RestoreFileBrowseSendFileHandler::writeDataDescriptor(const ZipfileEntryAbstract& entry)
{
    return writePiece(entry.getDataDescriptor());
}

int64_t RestoreFileBrowseSendFileHandler::writeCentralDirectoryHeader(const ZipfileEntryAbstract& entry)
{
    return writePiece(entry.getCentralDirectoryHeader());
}

int64_t RestoreFileBrowseSendFileHandler::writeEndOfCentralDirectory(uint64_t count, uint64_t directorySize,
                                                                     uint64_t directoryOffset)
{
    return writePiece(flr_zip::endOfCentralDirectory(count, directorySize, directoryOffset));
}

// Compresses one file into the sink and returns the number of compressed bytes, or -1. It also
// stores checksum and sizes in the entry, which the descriptor and the directory record need
// later.
int64_t RestoreFileBrowseSendFileHandler::writeFileData(uint32_t number, ZipfileEntryAbstract& entry,
                                                        platform::HANDLE input)
{
    // A stored entry (a folder, a file empty when listed) has no data, whatever the file holds by now.
    if (entry.method() == 0)
        return 0;
    const std::string path = platform::toUtf8(entry.getPath());
    z_stream stream{};
    // The negative window size gives a raw deflate stream without zlib's header and trailer, as
    // ZIP entries need it. That stream has no checksum, so the CRC is computed separately over the
    // uncompressed bytes.
    if (const int code = deflateInit2(&stream, compressionLevel_, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY)) {
        LOG_WARN("deflateInit failed: %d\n", code);
        return -1;
    }
    std::vector<unsigned char> in(kBufferSize);
    std::vector<unsigned char> out(kBufferSize);
    uLong crc = crc32(0, nullptr, 0);
    bool failed = false;
    // Failures inside leave by break and not by return, so that deflateEnd below frees zlib's
    // state in each case.
    for (bool finished = false; !finished && !failed;) {
        uint32_t read = 0;
        if (!platform::readFile(input, in.data(), kBufferSize, &read)) {
            const SystemError error;
            LOG_WARN("Failed to read %B bytes from %s: %s\n", kBufferSize, path, error);
            failed = true;
            break;
        }
        // The end of the file shows as a read of 0 bytes. That last pass feeds no input: the CRC
        // stays as it is, and deflate gets Z_FINISH to flush what it still holds.
        finished = read == 0;
        crc = crc32(crc, in.data(), read);
        rawBytesStreamed_ += read;
        stream.next_in = in.data();
        stream.avail_in = read;
        // A full output buffer means that deflate may have more to give for the same input, so it
        // is called again with an empty one. A buffer with room left means that the input is used
        // up.
        do {
            stream.next_out = out.data();
            stream.avail_out = kBufferSize;
            const int code = deflate(&stream, finished ? Z_FINISH : Z_NO_FLUSH);
            // Z_BUF_ERROR is no failure: it says that no progress was possible, for instance when
            // the previous call had filled the buffer exactly and nothing was left.
            if (code != Z_OK && code != Z_STREAM_END && code != Z_BUF_ERROR) {
                LOG_WARN("deflate failed: %d\n", code);
                failed = true;
                break;
            }
            const size_t produced = kBufferSize - stream.avail_out;
            // In a do-while loop, continue goes to the condition; with the output buffer untouched
            // that is false, so this moves on to the next read.
            if (produced == 0)
                continue;
            if (!sink_->write(reinterpret_cast<const char*>(out.data()), produced)) {
                LOG_WARN("Error sending zip stream contents\n");
                failed = true;
                break;
            }
            // Counts compressed file data, without headers, descriptors or the directory.
            compressedBytes_ += produced;
            if (!sendProgress(number, entry)) {
                failed = true;
                break;
            }
        } while (stream.avail_out == 0);
        // A file that grew past what its records can say would be cut short in them.
        if (!entry.isZip64() && (stream.total_in >= flr_zip::kMax32 || stream.total_out >= flr_zip::kMax32)) {
            LOG_WARN("%s: %s grew past 4 GiB while it was sent\n", kSend, path);
            failed = true;
        }
    }
    entry.setCrc32(static_cast<uint32_t>(crc));
    entry.setCompressedSize(stream.total_out);
    entry.setUncompressedSize(stream.total_in);
    deflateEnd(&stream);
    return failed ? -1 : static_cast<int64_t>(entry.getCompressedSize());
}

std::unique_ptr<XmlCommand> RestoreFileBrowseSendFileHandler::takeResponse()
{
    if (!streamed_)
        return nullptr;
    // Cleared so that the end message is handed over once.
    streamed_ = false;
    LOG_INFO("Sending restore-stream: op=end\n");
    auto end = std::make_unique<XmlCommand>("restore-stream", true);
    end->setUInt64Attribute("compressedbytes", compressedBytes_);
    end->setUInt64Attribute("numentitiesstreamed", entriesStreamed_);
    // Includes the entries left out, so a gap to numentitiesstreamed shows the appliance how many
    // are missing.
    end->setUInt64Attribute("numentitiestotal", entries_.size() + entriesLeftOut_);
    end->setIntAttribute("numfiles", numFiles_);
    end->setIntAttribute("numfolders", numFolders_);
    end->setAttribute("op", "end");
    end->setUInt64Attribute("rawbytesstreamed", totalRawSize_);
    end->setUInt64Attribute("rawbytestotal", totalRawSize_);
    return end;
}
