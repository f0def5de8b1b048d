#pragma once
// sendfilelist: the files and folders the appliance names (with the folders' whole contents) go back as one ZIP
// archive, onto the session piece by piece or into a target file on this host, between "restore-stream" start,
// progress and end messages. The folders are read as getdirinfo lists them: links only while they stay on the
// volume, pipes and devices passed over, never a name that would leave the extraction folder.
//
// One entry that cannot go into the archive (its name cannot be carried, its status or its folder cannot be read,
// it cannot be opened when its turn comes) costs only itself: it is named in the job's log and the archive holds the
// rest. The end message has no room for a text, so its counts say it: each entry left out is in numentitiestotal
// and not in numentitiesstreamed.
#include "hostagents/platform/handle.h"
#include "hostagents/zurozira/flr/browse_handler_base.h"
#include "hostagents/zurozira/flr/zip_entries.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

class RestoreFileBrowseSendFileHandler : public BrowseHandlerBase {
public:
    RestoreFileBrowseSendFileHandler(VolumeSets volumeSets, MevEngineMessenger* messenger, FLRService& service);
    ~RestoreFileBrowseSendFileHandler() override;

    // 0 when the archive was written whole; 1, with the service's error text when the options fail.
    int execute(XmlCommand* request) override;
    // The end message, once after a successful execute.
    std::unique_ptr<XmlCommand> takeResponse() override;

    // The browse path of a path on this host: the first drive (in the order of drivesInOrder) whose mount point
    // begins the path byte for byte, or equals it without its final "\", followed by the rest of the path; empty
    // when none does.
    std::string mapToBrowsePath(const std::string& path) const;
    // "%" and two hexadecimal digits as that byte, "+" as a blank.
    static std::string decodeEntryName(const std::string& text);

    int parseOptions(XmlCommand* request);
    int parseEntryList(XmlCommand* request);
    int sendIntermediateResponse();
    int streamArchive();

    int getCompressionLevel() const { return compressionLevel_; }

    // The writers: the bytes each added to the archive, -1 when the piece could not be written.
    int64_t writeLocalHeader(const ZipfileEntryAbstract& entry);
    // The entry's data deflated from the open input; 0 for a folder or a stored (empty) entry.
    int64_t writeFileData(uint32_t number, ZipfileEntryAbstract& entry, platform::HANDLE input);
    int64_t writeDataDescriptor(const ZipfileEntryAbstract& entry);
    int64_t writeCentralDirectoryHeader(const ZipfileEntryAbstract& entry);
    int64_t writeEndOfCentralDirectory(uint64_t count, uint64_t directorySize, uint64_t directoryOffset);

    class Sink;

private:
    using Entries = std::map<std::string, std::shared_ptr<ZipfileEntryAbstract>>;

    // Adds one requested path; false when it fails the command.
    bool addRequested(const std::string& decoded);
    // The folder's entries below it, named below base; a folder below it that cannot be listed (or not to its end)
    // is left out with what it holds (logged).
    void addFolderContents(const VolumePath& folder, const std::string& base);
    // Adds the entry unless its name could not be extracted where it belongs (left out, logged); whether it was
    // added.
    bool addEntry(const std::string& name, const std::wstring& path);
    // Names an entry found but left out of the archive, and why, in the job's log, and counts it.
    void leaveOut(const std::wstring& path, const std::string& why);
    // The entries, the central directory and the end record into the sink; 0, or 1 when the stream stopped.
    int streamEntries();
    int64_t writePiece(const std::string& piece);
    // One progress message; false when it could not be sent. The link to the appliance is then gone, and with it
    // the job: the stream stops, into a target file too, rather than going on for an appliance that will never
    // hear of it (the archive's temporary file goes when the stream stops).
    bool sendProgress(uint32_t number, const ZipfileEntryAbstract& entry);
    bool sendMessage(const XmlCommand& message);

    Entries entries_;
    int compressionLevel_ = 2;
    std::string targetFile_;
    std::string targetHost_;
    int numFiles_ = 0;
    int numFolders_ = 0;
    uint64_t totalRawSize_ = 0;
    uint64_t rawBytesStreamed_ = 0;
    uint64_t compressedBytes_ = 0;
    uint64_t entriesStreamed_ = 0;
    // Entries found but never in entries_ (their names, or their folders, could not be read or carried).
    uint64_t entriesLeftOut_ = 0;
    bool streamed_ = false;
    std::unique_ptr<Sink> sink_;
};
