// The activity monitor's console client: one command per run, each a few calls of the service's interface over
// one binding. The exit code is the command's status (the process keeps its low byte).
#include "hostagents/filterdriver/src/service/cbt_folders.h"
#include "hostagents/filterdriver/src/service/console_text.h"
#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/platform/activity_monitor_client.h"
#include "hostagents/platform/file_information.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_time.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/system_error.h"

#include <cstdint>
#include <cwchar>
#include <string>
#include <vector>

namespace {

using ebr::ConsoleText;
using Words = std::vector<std::wstring>;

constexpr uint32_t kInvalidParameter = 87;
constexpr uint32_t kWriteFault = 29;
constexpr uint32_t kNoMoreItems = 259;
// The characters a listed name may have, its terminating zero among them.
constexpr uint32_t kNameCharacters = 32767;
constexpr uint32_t kTrackQueryCharacters = 32768;
constexpr uint32_t kDefaultBlockSize = 4096;
// A call not answered within this time fails, as the agent's own binding does, rather than holding the console.
constexpr uint32_t kCallTimeoutMs = 1800000;

platform::ActivityMonitorClient gBinding;

// Binds to the service's endpoint on this host and sets packet-integrity authentication, which checks the two ends.
uint32_t BindToService()
{
    std::wstring stringBinding;
    if (uint32_t status = platform::ActivityMonitorClient::composeBinding(stringBinding)) {
        ConsoleText("RpcStringBindingCompose failed %d\n", status);
        return status;
    }
    if (uint32_t status = gBinding.bind(stringBinding)) {
        ConsoleText("RpcBindingFromStringBinding failed %d (0x%x)\n", status, status);
        return status;
    }
    if (uint32_t status = gBinding.setAuthInfo()) {
        ConsoleText("RpcBindingSetAuthInfo failed %d (0x%x)\n", status, status);
        gBinding.close();
        return status;
    }
    gBinding.setCallTimeout(kCallTimeoutMs);
    return 0;
}

uint32_t FreeBinding()
{
    gBinding.close();
    return 0;
}

// Binds: 0, or the status the command ends with after the line printed here.
uint32_t Connect()
{
    const uint32_t status = BindToService();
    if (status != 0)
        ConsoleText("Cannot connect\n");
    return status;
}

// Binds, then pings: 0, or the status the command ends with after the line printed here.
uint32_t ConnectAndPing()
{
    if (uint32_t status = Connect())
        return status;
    if (uint32_t status = gBinding.ping()) {
        ConsoleText("service not running\n");
        return status;
    }
    return 0;
}

// Whether `name`, without case, begins `word`.
bool NameBegins(const wchar_t* name, const std::wstring& word)
{
    const size_t length = std::wcslen(name);
    return word.size() >= length && ::wcsncasecmp(name, word.c_str(), length) == 0;
}

// A FileId or BitmapId: hexadecimal, read as far as its digits go.
uint64_t HexWord(const std::wstring& word) { return std::wcstoull(word.c_str(), nullptr, 16); }

// The path's length in bytes as the interface's 16-bit counted strings hold it, with its terminating zero.
uint16_t Utf16Bytes(const std::wstring& path)
{
    size_t units = 1;
    for (wchar_t c : path)
        units += static_cast<uint32_t>(c) > 0xFFFF ? 2 : 1;
    return static_cast<uint16_t>(units * 2);
}

// The volume GUID and FileId of a path, found as the service finds them.
uint32_t GetFileIdentifiers(const std::wstring& path, uint64_t& fileId, GUID& volumeGuid)
{
    if (uint32_t status = ebr::GetVolumeGuidForPath(path, volumeGuid))
        return status;
    if (uint32_t status = ebr::GetFileIdAndSize(path, &fileId, nullptr)) {
        SystemError error(static_cast<int32_t>(status));
        ebr::LogMessage(ebr::kGeneralError, "GetFileIdByHandle(%s) failed: %hs\n", path, error);
        return static_cast<uint32_t>(error.code());
    }
    return 0;
}

uint32_t Help(int count, const Words& words);
uint32_t Copy(int count, const Words& words);
uint32_t DeleteBitmap(int count, const Words& words);
uint32_t GetFid(int count, const Words& words);
uint32_t ListBitmaps(int count, const Words& words);
uint32_t ListFiles(int count, const Words& words);
uint32_t Ping(int count, const Words& words);
uint32_t Sync(int count, const Words& words);
uint32_t Track(int count, const Words& words);
uint32_t Info(int count, const Words& words);

struct ClientCommand {
    const wchar_t* name;
    const char* usage;
    const char* description;
    int minCount; // command-line words from the command word on
    int maxCount;
    uint32_t (*handler)(int count, const Words& words);
};

const ClientCommand kCommands[] = {
    {L"copy", "copy <bitmapid> <filename>",
     "copies the specified bitmap to a local destination (must be a fully qualified path name)", 3, 3, Copy},
    {L"deletebitmap", "deletebitmap <bitmapid>", "deletes the specified bitmap", 2, 2, DeleteBitmap},
    {L"getfid", "getfid <filename>",
     "retrieves the volume GUID and file ID for the specified file (must be a fully qualified path name)", 2, 2,
     GetFid},
    {L"help", "help [<command>]", "this provides a summary, or detailed syntax listings of commands", 1, 2, Help},
    {L"listbitmaps", "listbitmaps <volume guid> <file id>", "this lists bitmaps for the given volume/file combination",
     2, 3, ListBitmaps},
    {L"listfiles", "listfiles [<volume guid>]",
     "this lists tracked files, for the given volume if provided a volume guid", 1, 2, ListFiles},
    {L"ping", "ping <no arguments>", "checks to see if service is running", 0, 1, Ping},
    {L"sync", "sync <no arguments>", "synchronizes the kernel driver message queue", 0, 1, Sync},
    {L"track", "track [query|start|stop] r<filename>",
     "checks, enables, or disables tracking on the specific file (filename must be a fully qualified path name)", 3, 5,
     Track},
    {L"info", "info <no arguments>", "dumps driver info into the log", 0, 1, Info},
};

// With exactly one word after the first, the usage of the commands whose names begin it; otherwise the summary.
uint32_t Help(int count, const Words& words)
{
    if (count == 2) {
        for (const ClientCommand& command : kCommands)
            if (NameBegins(command.name, words[1]))
                ConsoleText("%s", command.usage);
        return 0;
    }
    ConsoleText("available commands are:\n");
    for (const ClientCommand& command : kCommands)
        ConsoleText("\t%s - %s\n", command.name, command.description);
    return 0;
}

// One call on a new binding; a failure is printed with the command's name for it.
template <typename Call>
uint32_t CallOnce(const char* failure, const Call& call)
{
    if (uint32_t status = Connect())
        return status;
    if (uint32_t status = call()) {
        ConsoleText("%s failed %d (0x%x)\n", failure, status, status);
        return status;
    }
    return FreeBinding();
}

uint32_t Ping(int, const Words&)
{
    return CallOnce("Ping", [] { return gBinding.ping(); });
}

uint32_t Sync(int, const Words&)
{
    return CallOnce("Sync", [] { return gBinding.synchronize(platform::getSystemTimeAsFileTime()); });
}

uint32_t Info(int, const Words&)
{
    if (uint32_t status = Connect())
        return status;
    if (uint32_t status = gBinding.dumpDriverInfo()) {
        SystemError error(static_cast<int32_t>(status));
        ConsoleText("EBR_DumpDriverInfo failed:%hs\n", error);
        return status;
    }
    return FreeBinding();
}

uint32_t ListFiles(int count, const Words& words)
{
    GUID filter{};
    const bool filtered = count == 2;
    if (filtered) {
        if (int32_t status = platform::uuidFromString(words[1], filter)) {
            ConsoleText("%s is not a valid volume GUID\n", words[1]);
            return static_cast<uint32_t>(status);
        }
    }
    if (uint32_t status = ConnectAndPing())
        return status;
    uint64_t context = 0;
    bool printed = false;
    for (;;) {
        uint64_t fileId = 0;
        GUID volumeGuid{};
        std::wstring name;
        uint32_t status = gBinding.listFiles(context, fileId, volumeGuid, kNameCharacters, name);
        if (status == kNoMoreItems)
            break;
        if (status != 0) {
            ConsoleText("ListFiles failed %d (0x%x)\n", status, status);
            return status;
        }
        if (!filtered) {
            ConsoleText("%s: File ID 0x%16.16I64x, Volume Guid %s\n", name, fileId, platform::uuidToString(volumeGuid));
            printed = true;
        } else if (volumeGuid == filter) {
            ConsoleText("%s: File ID 0x%16.16I64x\n", name, fileId);
            printed = true;
        }
    }
    if (!printed)
        ConsoleText("no tracked files found\n");
    return FreeBinding();
}

// The bitmaps of one file, by volume GUID and FileId or by its path.
uint32_t ListBitmapsOf(int count, const Words& words)
{
    if (uint32_t status = gBinding.ping()) {
        ConsoleText("service not running\n");
        return status;
    }
    GUID volumeGuid{};
    uint64_t fileId = 0;
    if (count == 3) {
        if (int32_t status = platform::uuidFromString(words[1], volumeGuid)) {
            ConsoleText("invalid volume guid\n");
            return static_cast<uint32_t>(status);
        }
        fileId = HexWord(words[2]);
        if (fileId == 0) {
            ConsoleText("invalid file ID\n");
            return kInvalidParameter;
        }
    } else if (uint32_t status = GetFileIdentifiers(words[1], fileId, volumeGuid)) {
        return status;
    }
    uint64_t context = 0;
    for (bool first = true;; first = false) {
        platform::BitmapInfo info;
        std::wstring path;
        uint32_t status = gBinding.listBitmaps(volumeGuid, fileId, context, info, kNameCharacters, path);
        if (status != 0) {
            if (first)
                ConsoleText("No bitmaps available (%d)\n", status);
            return status;
        }
        ConsoleText("Bitmap 0x%16.16I64x:\n", info.bitmapId);
        ConsoleText("\t         Name: %s\n", path);
        ConsoleText("\t CreationDate: 0x%16.16I64x\n", info.creationDate);
        ConsoleText("\t    BlockSize: 0x%x\n", info.blockSize);
        ConsoleText("\t         Size: 0x%x\n\n", info.size);
    }
}

uint32_t ListBitmaps(int count, const Words& words)
{
    if (uint32_t status = Connect())
        return status;
    const uint32_t status = ListBitmapsOf(count, words);
    // The end of the list is success; a file that cannot be found or a word that names nothing is a failure, and
    // the exit code says so.
    if (status == 0 || status == 18 || status == kNoMoreItems)
        return FreeBinding();
    if (status == 2)
        ConsoleText("no bitmaps found\n");
    else
        ConsoleText("listbitmaps terminated with %d (0x%x)\n", status, status);
    return status;
}

uint32_t GetFid(int, const Words& words)
{
    if (uint32_t status = ConnectAndPing())
        return status;
    uint64_t fileId = 0;
    GUID volumeGuid{};
    if (uint32_t status = GetFileIdentifiers(words[1], fileId, volumeGuid))
        return status;
    ConsoleText("%s: FID = 0x%16.16I64x, Volume GUID = %s\n", words[1], fileId, platform::uuidToString(volumeGuid));
    return FreeBinding();
}

uint32_t DeleteBitmap(int, const Words& words)
{
    if (uint32_t status = ConnectAndPing())
        return status;
    const uint64_t bitmapId = HexWord(words[1]);
    ConsoleText("request to delete bitmap 0x%16.16I64x\n", bitmapId);
    if (uint32_t status = gBinding.deleteBitmap(bitmapId)) {
        ConsoleText("deletebitmap failed with status with %d (0x%x)\n", status, status);
        return status;
    }
    return FreeBinding();
}

// Opens a file of the copy for writing: 0, or the error. The open waits for no named pipe's reader, and a final
// link is not followed: it would write wherever the link points; either fails with ERROR_ACCESS_DENIED. A file that
// another program holds open without sharing write access (the service's own bitmap) gives the sharing error.
uint32_t OpenCopyFile(const std::wstring& path, uint32_t disposition, platform::HANDLE& file)
{
    file = platform::createFileW(path, platform::GENERIC_WRITE, 0, disposition,
                                 platform::FILE_ATTRIBUTE_NORMAL | platform::FILE_FLAG_OPEN_REPARSE_POINT);
    if (file == platform::INVALID_HANDLE_VALUE)
        return platform::getLastError();
    platform::ByHandleFileInformation information;
    uint32_t error = 0;
    if (!platform::getFileInformationByHandle(file, information))
        error = platform::getLastError();
    else if ((information.attributes & platform::FILE_ATTRIBUTE_REPARSE_POINT) != 0)
        error = platform::ERROR_ACCESS_DENIED;
    if (error != 0) {
        platform::closeHandle(file);
        file = platform::INVALID_HANDLE_VALUE;
    }
    return error;
}

// Whether the target may be replaced: a missing one may, an existing one when it could be opened for writing.
uint32_t CheckCopyTarget(const std::wstring& target)
{
    if (platform::getFileAttributesW(target) == platform::INVALID_FILE_ATTRIBUTES) {
        const uint32_t error = platform::getLastError();
        return error == platform::ERROR_FILE_NOT_FOUND ? 0 : error;
    }
    platform::HANDLE file = platform::INVALID_HANDLE_VALUE;
    const uint32_t error = OpenCopyFile(target, platform::OPEN_EXISTING, file);
    if (error == 0)
        platform::closeHandle(file);
    return error;
}

// The file beside the target that a copy writes first: the same for every copy to the target, so that one left by
// a client that was killed is found again. Its name keeps within every file system's limit whatever the target's
// length: at most kPartialPrefix characters of the target's name (whose bytes are at most four times as many),
// then a hash of the whole name, so that targets whose names begin alike have copies of their own.
std::wstring PartialCopyName(const std::wstring& target)
{
    constexpr size_t kPartialPrefix = 32;
    const size_t folderEnd = target.find_last_of(L"\\/:") + 1; // npos + 1 is 0: a name in the current folder
    const std::wstring name = target.substr(folderEnd);
    uint64_t hash = 0xcbf29ce484222325ull; // FNV-1a over the name's characters
    for (wchar_t c : name) {
        hash ^= static_cast<uint32_t>(c);
        hash *= 0x100000001b3ull;
    }
    wchar_t digits[17];
    std::swprintf(digits, 17, L"%016llx", static_cast<unsigned long long>(hash));
    return target.substr(0, folderEnd) + name.substr(0, kPartialPrefix) + L"." + digits + L".partial";
}

// A new file beside the target, which takes the target's name only once the copy is whole. What a killed copy
// left there goes first. Another copy to the target that is still running holds its file open without sharing
// its deletion: then this one is refused (32) and that one goes on.
uint32_t CreatePartialCopy(const std::wstring& target, std::wstring& partial, platform::HANDLE& file)
{
    partial = PartialCopyName(target);
    if (!platform::deleteFileW(partial) && platform::getLastError() != platform::ERROR_FILE_NOT_FOUND)
        return platform::getLastError();
    return OpenCopyFile(partial, platform::CREATE_NEW, file);
}

// The bitmap's file image into a local file. The image is written to a new file that replaces the target once it
// is whole: a copy that fails for any reason (a write, the service, a target that cannot be replaced) leaves the
// target as it was and no partial image behind.
uint32_t Copy(int, const Words& words)
{
    if (uint32_t status = ConnectAndPing())
        return status;
    const uint64_t bitmapId = HexWord(words[1]);
    if (bitmapId == 0) {
        ConsoleText("invalid file ID\n");
        return kInvalidParameter;
    }
    const std::wstring& target = words[2];
    std::wstring partial;
    platform::HANDLE file = platform::INVALID_HANDLE_VALUE;
    uint32_t opened = CheckCopyTarget(target);
    if (opened == 0)
        opened = CreatePartialCopy(target, partial, file);
    if (opened != 0) {
        ConsoleText("Could not open target file %s (%u)\n", target, opened);
        return opened;
    }
    // Pieces arrive at most activity_monitor_wire::kMaxPieceBytes at a time and are written as they come.
    uint32_t writeError = 0;
    const uint32_t status = gBinding.copyBitmap(bitmapId, [&](const uint8_t* bytes, size_t size) {
        if (writeError != 0)
            return;
        uint32_t written = 0;
        if (platform::writeFile(file, bytes, static_cast<uint32_t>(size), &written) && written == size)
            return;
        writeError = platform::getLastError();
        if (writeError == 0)
            writeError = kWriteFault;
        ConsoleText("Copy encountered an error writing %u\n", writeError);
    });
    platform::closeHandle(file);
    uint32_t moveError = 0;
    if (status == 0 && writeError == 0 &&
        !platform::moveFileExW(partial, target, platform::MOVEFILE_REPLACE_EXISTING)) {
        moveError = platform::getLastError();
        ConsoleText("Could not replace target file %s (%u)\n", target, moveError);
    }
    if (status != 0 || writeError != 0 || moveError != 0)
        platform::deleteFileW(partial);
    if (status != 0) {
        ConsoleText("Copy failed %d (0x%x)\n", status, status);
        return status;
    }
    if (writeError != 0)
        return writeError;
    if (moveError != 0)
        return moveError;
    return FreeBinding();
}

uint32_t Track(int count, const Words& words)
{
    if (uint32_t status = BindToService()) {
        ConsoleText("connect failed %d\n", status);
        return status;
    }
    if (count != 3 && count != 4) {
        ConsoleText("Usage error\n");
        Help(count, words);
        return kInvalidParameter;
    }
    const std::wstring& command = words[1];
    const std::wstring& path = words[2];
    ConsoleText("command = %s file = %s\n", command, path);
    const bool query = NameBegins(L"query", command);
    const bool start = !query && NameBegins(L"start", command);
    const bool stop = !query && !start && NameBegins(L"stop", command);
    if (!query && !start && !stop)
        return kInvalidParameter;
    if (start)
        ConsoleText("track start\n");
    if (stop)
        ConsoleText("track stop\n");
    if (uint32_t status = gBinding.ping()) {
        ConsoleText("service not running\n");
        return status;
    }
    ConsoleText("service running\n");
    if (stop) {
        ConsoleText("track stop file %s\n", path);
        const uint32_t status = gBinding.stopTracking(path);
        if (status != 0)
            ConsoleText("%s: tracking was not stopped, error %d\n", path, status);
        return status;
    }
    ConsoleText("file name is %s\n", path);
    ConsoleText("length is %u\n", Utf16Bytes(path));
    if (start) {
        const uint32_t blockSize =
            count == 4 ? static_cast<uint32_t>(std::wcstoul(words[3].c_str(), nullptr, 10)) : kDefaultBlockSize;
        platform::BitmapInfo info;
        if (uint32_t status = gBinding.startTracking(path, blockSize, info)) {
            ConsoleText("%s: tracking was not started, error %d\n", path, status);
            return status;
        }
        ConsoleText("%s (Volume GUID %s, FID = 0x%16.16I64x): tracking started, bitmap ID is 0x%16.16I64x\n", path,
                    platform::uuidToString(info.volumeGuid), info.fileId, info.bitmapId);
        return 0;
    }
    // Without the file's identifiers there is nothing to ask the service about.
    uint64_t fileId = 0;
    GUID volumeGuid{};
    if (uint32_t status = GetFileIdentifiers(path, fileId, volumeGuid)) {
        ConsoleText("GetFileIdentifiers failed: %u\n", status);
        return status;
    }
    uint64_t context = 0;
    uint32_t bitmaps = 0;
    uint32_t status = 0;
    for (;;) {
        platform::BitmapInfo info;
        std::wstring name;
        status = gBinding.listBitmaps(volumeGuid, fileId, context, info, kTrackQueryCharacters, name);
        if (status != 0)
            break;
        ++bitmaps;
    }
    if (status != kNoMoreItems) {
        ConsoleText("EBR_ListBitmaps failed: %u\n", status);
        return status;
    }
    if (bitmaps != 0)
        ConsoleText("File %s has %u bitmaps\n", path, bitmaps);
    else
        ConsoleText("File %s is not tracked\n", path);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    Words all;
    for (int i = 0; i < argc; ++i)
        all.push_back(platform::fromUtf8(argv[i]));
    if (all.empty())
        all.push_back(L"client");
    if (all.size() < 2) {
        ConsoleText("%s: usage <command> [parameters]\n", all[0]);
        return -1;
    }
    const Words words(all.begin() + 1, all.end());
    const int count = static_cast<int>(words.size());
    for (const ClientCommand& command : kCommands) {
        if (!NameBegins(command.name, words[0]))
            continue;
        if (count < command.minCount || count > command.maxCount) {
            ConsoleText("Command Usage Error\n");
            ConsoleText("%s\n", command.usage);
            return kInvalidParameter;
        }
        return static_cast<int>(command.handler(count, words));
    }
    ConsoleText("Invalid Arguments\n");
    Help(static_cast<int>(all.size()), all);
    return kInvalidParameter;
}
