/*
 * Turns a command line into a list of volumes, walks them one after another and sends what it
 * finds to an index file and a text report. scanfsMain sets the order: logging first, then
 * parseArguments fills a Settings, gatherVolumes appends the volumes that --all or --disk stand
 * for, and scanVolumes does the rest. That Settings object is the only state passed between the
 * steps; scanVolumes still writes the snapshot devices into it. Each step reports failure through
 * its result, which becomes the exit code, and once the scan loop has been reached a failure also
 * deletes both output files.
 */
#include "hostagents/zurozira/flr/scanfs/scanfs_command.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/file_system.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/process_heap.h"
#include "hostagents/zurozira/core/file_utils.h"
#include "hostagents/zurozira/core/path_utils.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/flr/scanfs/filesystem_scanner.h"
#include "hostagents/zurozira/flr/scanfs/index_file.h"
#include "hostagents/zurozira/flr/scanfs/mft_scanner.h"
#include "hostagents/zurozira/flr/scanfs/scan_snapshots.h"
#include "hostagents/zurozira/core/stopwatch.h"
#include "rux/common/utils/encoding.h"
#include "rux/common/utils/string_split.h"
#include "rux/common/utils/string_utils.h"
#include "zurozira/version.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <optional>
#include <vector>

namespace {

// Logged by --help and by each error that goes through failWithUsage. The option words themselves
// are matched in parseArguments, so a new option needs an edit in both places.
const char* const kUsage =
    "Usage: scanfs [--disk HCTL [HCTL...]] [--volume VOLUME [REPLACEMENT] [--volume VOLUME [REPLACEMENT]]...|--all] "
    "[--no-mft] --out FILENAME\n"
    "Scan the specified volume or volumes for files and put the resulting\n"
    "list into the filename specified by the --out parameter\n"
    "\n"
    "  --help          show this help information\n"
    "\n"
    "  --version       print the version number\n"
    "\n"
    "  --disk          the list of disks whose volumes should be scanned\n"
    "                  each HCTL is one of:\n"
    "                      SCSI:bus:lun:slot\n"
    "                      IDE:bus:lun:slot\n"
    "                      SATA:bus:lun:slot\n"
    "                      NVME:bus:lun:slot\n"
    "                  where multiple values can be space separated\n"
    "                  if --disk is specified, --all and --volume may not be used\n"
    "\n"
    "  --volume        the volume that VOLUME is located on will be scanned\n"
    "                  more than one --volume option can be given\n"
    "                  if REPLACEMENT is specified, any files found on VOLUME\n"
    "                  will be reported as if they were on REPLACEMENT instead\n"
    "                  if --all-volumes is specified, --volume may not be used\n"
    "\n"
    "  --all           scan all volumes on the system\n"
    "\n"
    "  --no-mft        never try to directly scan the MFT on NTFS volumes\n"
    "\n"
    "  --out           the results are written to FILENAME; if FILENAME ends\n"
    "   -o             with .gz, the file will be compressed as it is written\n"
    "\n"
    "  --max-size-mb   the maximum size of uncompressed output, in megabytes\n"
    "                  before the scan fails with an exit code of 100\n";

const wchar_t* const kDebugHoldFile = L"C:\\Brastel.hang";
// The two warnings in holdWhileDebugFileExists spell out this limit as "10 minutes" and have to
// change with it.
constexpr auto kDebugHoldLimit = std::chrono::minutes(10);
constexpr uint64_t kBytesPerMiB = 1048576;

// One volume to scan.
struct VolumeSpec {
    std::wstring volume;       // what the scanner opens and identifies
    std::wstring reportedAs;   // the volume name in front of every path in the index
    std::wstring snapshotPath; // the device of its snapshot; empty to read the live volume
};

// Filled by parseArguments, extended by gatherVolumes and completed with snapshot devices by
// scanVolumes.
struct Settings {
    // In scan order: those named by --volume first, then those found for --all; with --disk only
    // those of the disks.
    std::vector<VolumeSpec> volumes;
    std::vector<DiskIdentifier> disks;
    bool allVolumes = false;
    bool noMft = false;
    // The value "-" is special: it is never deleted as a file, and the report then goes to the
    // current folder.
    std::wstring output;
    uint64_t maxSizeMiB = 0; // 0: no limit
};

// kExit covers success and failure alike (--version ends with 0, a bad option with 1); the exit
// code tells them apart.
enum class Parsed { kGoOn, kExit };

void logUsage(int level) { TalvoroLogger::instance()->log(LogChannel::GENERIC, level, "%s", kUsage); }

// Returns 1, the general failure code, so that a caller can log and leave in one statement.
int failWithUsage(const std::string& message)
{
    LOG_WARN("%s", message);
    logUsage(LogLevel::WARN);
    return 1;
}

// Compares whole words without regard to case, so -O works as -o does, but an abbreviation such as
// --vol matches nothing.
bool isOption(const char* argument, std::initializer_list<const char*> words)
{
    for (const char* word : words)
        if (equalsNoCase(argument, word))
            return true;
    return false;
}

// An unsigned decimal number as the C library's strtoul family reads it: leading blanks, then an optional sign and
// at least one digit; what follows the digits is ignored; a minus sign negates modulo 2^bits. Empty when there is no
// number or its magnitude needs more than `bits` bits, with the reason in the words of the conversion's exception,
// which the appliance's people know from its logs.
std::optional<uint64_t> readUnsigned(const std::string& text, unsigned bits, const char** reason)
{
    // Shifting a 64-bit value by 64 is undefined in C++, so the full width gets its maximum
    // directly. For 32 bits this gives 4294967295.
    const uint64_t max = bits == 64 ? UINT64_MAX : (1ull << bits) - 1;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    // Rejects an empty text, a lone sign and anything that does not start with a digit, such as a
    // GUID in braces; parseDiskIdentifier relies on the last.
    if (i == text.size() || text[i] < '0' || text[i] > '9') {
        *reason = "invalid stoul argument";
        return std::nullopt;
    }
    uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const uint64_t digit = static_cast<uint64_t>(text[i] - '0');
        // Tests before multiplying, so value * 10 + digit can never wrap. With 32 bits and value
        // 429496729, a next digit of 5 passes (4294967290 / 10 = 429496729), while 6 is refused
        // (4294967289 / 10 = 429496728).
        if (value > (max - digit) / 10) {
            *reason = "stoul argument out of range";
            return std::nullopt;
        }
        value = value * 10 + digit;
    }
    // With 32 bits "-1" gives 4294967295, and with 64 bits UINT64_MAX; a caller that wants to
    // treat negative input differently has to look at the high bit.
    return negative ? (0 - value) & max : value;
}

// The wide form of a path argument (UTF-8 here), normalised.
std::wstring pathArgument(const char* argument) { return normalizePath(utf8ToWide(argument)); }

// The volume name as the index writes it: a drive root without its separator (E:\ -> E:), the writer taking no
// volume that ends in one.
std::wstring indexVolumeName(std::wstring name)
{
    // Takes off one separator at most and leaves an empty name alone, on which back() would be
    // undefined.
    if (!name.empty() && (name.back() == L'\\' || name.back() == L'/'))
        name.pop_back();
    return name;
}

// An empty argument counts as a value, since its first character is the terminator. A lone "-"
// counts as an option here, yet --out accepts it because that branch takes its argument without
// this test.
bool startsWithDash(const char* argument) { return argument[0] == '-'; }

// "--disk" and the identifiers after it; *next is left on the last argument taken.
int parseDiskArguments(int argc, char** argv, int* next, Settings& settings)
{
    int i = *next + 1;
    if (i >= argc)
        return failWithUsage("No disk identifier name was specified\n");
    // Only the first identifier is checked for its prefix here, which earns a wrong one the usage
    // text. Later ones are judged by parseDiskIdentifier alone, which logs one line without the
    // usage.
    const std::string first = argv[i];
    if (!startsWithNoCase(first, "SCSI:") && !startsWithNoCase(first, "IDE:") && !startsWithNoCase(first, "SATA:") &&
        !startsWithNoCase(first, "NVME:"))
        return failWithUsage("Invalid disk identifier: " + first);
    for (; i < argc && !startsWithDash(argv[i]); ++i) {
        // Several identifiers may arrive as one quoted argument, so an argument that holds blanks
        // is split into its parts; one without blanks is taken whole.
        std::vector<std::string> texts{argv[i]};
        if (texts[0].find_first_of(" \t") != std::string::npos) {
            texts.clear();
            const std::string argument = argv[i];
            size_t start = 0;
            while (true) {
                const size_t blank = argument.find_first_of(" \t", start);
                // Without a further blank the count is huge and substr stops at the end of the
                // text. For "SCSI:0:0:1 IDE:0:1:0" the first pass finds the blank at 10 and cuts
                // ten characters, the second starts at 11 and takes the rest.
                texts.push_back(argument.substr(start, blank - start));
                if (blank == std::string::npos)
                    break;
                start = argument.find_first_not_of(" \t", blank);
                if (start == std::string::npos) {
                    // The empty text fails in parseDiskIdentifier, so an argument with trailing
                    // blanks is refused as a whole.
                    texts.emplace_back(); // blanks at the end
                    break;
                }
            }
        }
        for (const std::string& text : texts) {
            DiskIdentifier identifier;
            if (parseDiskIdentifier(text, identifier) != 0)
                return 1;
            settings.disks.push_back(identifier);
        }
    }
    *next = i - 1;
    return 0;
}

// The options; kExit with *exitCode set when the command ends here.
Parsed parseArguments(int argc, char** argv, Settings& settings, int* exitCode)
{
    // Lets each early return set the exit code and yield kExit in one expression.
    auto exitWith = [exitCode](int code) {
        *exitCode = code;
        return Parsed::kExit;
    };
    for (int i = 1; i < argc; ++i) {
        const char* argument = argv[i];
        if (isOption(argument, {"--help", "-h", "-?"})) {
            // Help ends with 1, the same code as an argument error, so a parent process cannot
            // take it for a finished scan.
            logUsage(LogLevel::INFO);
            return exitWith(1);
        }
        if (isOption(argument, {"--version", "-version", "version"})) {
            // Goes to standard output, not to the log as the usage does. Arguments are handled
            // from left to right, so this ends the command before later ones are read or conflicts
            // are checked.
            std::printf("scanfs version %s\n", ZUROZIRA_VERSION);
            std::fflush(stdout);
            return exitWith(0);
        }
        if (isOption(argument, {"--all-volumes", "--all"})) {
            settings.allVolumes = true;
        } else if (isOption(argument, {"--debug", "--trace"})) {
            // Takes effect at once, on every channel, and overrides the INFO level that scanfsMain
            // set before parsing.
            const int level = equalsNoCase(argument, "--debug") ? LogLevel::DEBUG : LogLevel::TRACE;
            for (int channel = 0; channel < LogChannel::COUNT; ++channel)
                TalvoroLogger::instance()->setLevel(channel, level, true);
        } else if (isOption(argument, {"--volume"})) {
            if (i + 1 >= argc)
                return exitWith(failWithUsage("No volume name was specified\n"));
            VolumeSpec spec;
            spec.volume = pathArgument(argv[++i]);
            spec.reportedAs = spec.volume;
            // The next argument is a replacement unless it looks like an option: "--volume D: E:
            // --all" scans D: and reports it as E:, while "--volume D: --all" keeps D: for both.
            if (i + 1 < argc && !startsWithDash(argv[i + 1]))
                spec.reportedAs = pathArgument(argv[++i]);
            settings.volumes.push_back(spec);
        } else if (isOption(argument, {"--disk"})) {
            // parseDiskArguments leaves i on the last identifier it took, so the loop's own
            // increment lands on the next option.
            if (int result = parseDiskArguments(argc, argv, &i, settings); result != 0)
                return exitWith(result);
        } else if (isOption(argument, {"--out", "-o"})) {
            if (i + 1 >= argc)
                return exitWith(failWithUsage("No output file name was specified\n"));
            settings.output = pathArgument(argv[++i]);
        } else if (isOption(argument, {"--no-mft"})) {
            settings.noMft = true;
        } else if (isOption(argument, {"--max-size-mb"})) {
            if (i + 1 >= argc)
                return exitWith(failWithUsage("No max size was specified\n"));
            const char* reason = nullptr;
            std::optional<uint64_t> value = readUnsigned(argv[++i], 64, &reason);
            if (!value) {
                LOG_WARN("Invalid parameter to --max-size-mb: %s\n", argv[i]);
                return exitWith(1);
            }
            // A value with its top bit set, such as the one "-1" is read as, turns into 0 and so
            // means no limit.
            settings.maxSizeMiB = static_cast<int64_t>(*value) < 0 ? 0 : *value;
        } else {
            return exitWith(failWithUsage(std::string("Unrecognized command line argument: ") + argument));
        }
    }
    // Checked after the loop because options may come in any order. The first condition that holds
    // picks the message, so a command with neither volumes nor output hears about the volumes.
    const char* conflict = nullptr;
    if (settings.volumes.empty() && !settings.allVolumes && settings.disks.empty())
        conflict = "No volumes or disks were specified\n";
    else if (settings.output.empty())
        conflict = "No --out option was specified\n";
    else if (settings.allVolumes && !settings.disks.empty())
        conflict = "--all cannot be used with --disk\n";
    else if (!settings.volumes.empty() && !settings.disks.empty())
        conflict = "--volume cannot be used with --disk\n";
    if (conflict != nullptr)
        return exitWith(failWithUsage(conflict));
    return Parsed::kGoOn;
}

// The volumes of "--all" and "--disk" after those named; false (logged) when there is none or the inventory failed.
bool gatherVolumes(Settings& settings)
{
    // The emptiness test covers the whole list: volumes named by --volume are enough to go on even
    // if no fixed volume was found.
    if (settings.allVolumes) {
        for (const std::wstring& path : listFixedVolumes())
            settings.volumes.push_back({path, path, L""});
        if (settings.volumes.empty()) {
            LOG_WARN("No volumes were found\n");
            return false;
        }
    }
    // parseArguments has refused --disk together with --all or --volume, so the list is still
    // empty here and ends up holding the disks' volumes alone.
    if (!settings.disks.empty()) {
        std::vector<DiskIdentifier> identifiers = settings.disks;
        std::vector<std::wstring> paths;
        if (!getVolumes(identifiers, paths))
            return false;
        if (paths.empty()) {
            LOG_WARN("No volumes were found\n");
            return false;
        }
        for (const std::wstring& path : paths)
            settings.volumes.push_back({path, path, L""});
    }
    return true;
}

// scanfs.txt in the output's folder, or in the current folder when the output names none (or is "-").
std::wstring reportPathFor(const std::wstring& output)
{
    // Either kind of slash ends the folder: C:\out\index.gz gives C:\out\scanfs.txt, and index.gz
    // gives scanfs.txt.
    const size_t separator = output.find_last_of(L"\\/");
    if (output == L"-" || separator == std::wstring::npos)
        return L"scanfs.txt";
    return output.substr(0, separator + 1) + L"scanfs.txt";
}

// Saturates instead of wrapping: above 17592186044415 MiB the product would not fit in 64 bits and
// could become a tiny limit. 0 stays 0, which stands for no limit.
uint64_t limitInBytes(uint64_t mebibytes)
{
    return mebibytes > UINT64_MAX / kBytesPerMiB ? UINT64_MAX : mebibytes * kBytesPerMiB;
}

// A deletion that fails is only logged; the exit code stays that of the failure which led here.
void removeOutputFile(const std::wstring& path)
{
    if (path != L"-" && !removePath(path, kRemoveAsFile | kRemoveMissingIsSuccess))
        LOG_WARN("Failed to delete %W: %s\n", path, SystemError());
}

// Steps 4 on: the volumes are known.
int scanVolumes(Settings& settings)
{
    std::unique_ptr<FilesystemScanner> scanner =
        settings.noMft ? std::make_unique<FilesystemScanner>() : std::make_unique<MftScanner>();

    const std::wstring reportPath = reportPathFor(settings.output);
    FILE* report = platform::openFileStream(toNarrowString(reportPath), "wb");
    if (report == nullptr) {
        SystemError error;
        LOG_WARN("Failed to open output file %s: %s\n", toNarrowString(reportPath), error);
        return 1;
    }
    // Stays false once a line has failed. It is tested last in the expression below, so later
    // lines are still attempted after a failure.
    bool reportWritten = true;
    auto writeReportLine = [&](const std::string& line) {
        reportWritten = std::fputs(line.c_str(), report) >= 0 && std::fputc('\n', report) != EOF && reportWritten;
    };

    const uint64_t maxSize = limitInBytes(settings.maxSizeMiB);
    IndexFile index(settings.output, maxSize);
    if (index.open() != 0) {
        // The report is closed before it is deleted, because an open file can block its own
        // deletion on Windows.
        std::fclose(report);
        removeOutputFile(reportPath);
        return 1;
    }

    // Built in the order of settings.volumes, since createFsSnapshots returns its devices in the
    // order of the names and they are matched by index below.
    std::vector<std::wstring> names;
    for (const VolumeSpec& spec : settings.volumes)
        names.push_back(spec.volume);
    std::vector<std::wstring> devices;
    std::shared_ptr<platform::VssBackupComponents> snapshotSet;
    // A failed snapshot set does not end the scan: the snapshot paths stay empty and the live
    // volumes are read instead.
    if (createFsSnapshots(names, devices, snapshotSet)) {
        for (size_t i = 0; i < settings.volumes.size() && i < devices.size(); ++i)
            settings.volumes[i].snapshotPath = devices[i];
    }

    // Comes after the snapshots are made, so they exist for as long as the hold lasts.
    holdWhileDebugFileExists();

    // Atomic so that scanner threads can call writeEntry at the same time. It counts entries
    // before they are written, including those the index then leaves out.
    std::atomic<uint64_t> entries{0};
    int result = 0;
    for (const VolumeSpec& spec : settings.volumes) {
        const std::wstring indexName = indexVolumeName(spec.reportedAs);
        auto writeEntry = [&](const std::wstring& path, const FilesystemScanner::Entry& entry) {
            entries.fetch_add(1);
            return index.writeEntry(indexName, path, entry.size, entry.creationTime, entry.modificationTime,
                                    entry.type);
        };
        int64_t start = 0;
        readPerformanceCounter(start);
        // The index keeps one running total for all volumes, so the difference to this value is
        // the number for the current volume.
        const uint64_t leftOutBefore = index.entriesLeftOut();
        // The first volume that fails stops the loop; the rest are not tried, as the output is
        // deleted anyway.
        result = scanner->scan(spec.volume, spec.snapshotPath, writeEntry, writeReportLine);
        if (result != 0)
            break;
        if (const uint64_t leftOut = index.entriesLeftOut() - leftOutBefore)
            writeReportLine("WARNING: " + std::to_string(leftOut) + " entries of " + toNarrowString(spec.reportedAs) +
                            " are left out of the index: their paths hold a line break (named in the log)");
        writeReportLine("PERFORMANCE: Scanning " + toNarrowString(spec.reportedAs) + " took " +
                        std::to_string(elapsedPerformanceCounter(start) / 1000) + "ms");
    }

    // A cut index or report must not pass for a whole one: the appliance trusts the exit code.
    const bool indexFinished = index.finish() == 0;
    // finish, close and fclose each run whatever came before, even after a failed scan, so that
    // both files are closed before the deletion below. Their failures turn the result into 1 only
    // if it was still 0.
    const bool indexClosed = index.close() == 0;
    const bool reportClosed = std::fclose(report) == 0 && reportWritten;
    if (result == 0 && (!indexFinished || !indexClosed))
        result = 1;
    if (result == 0 && !reportClosed) {
        LOG_WARN("Failed to write the report %s\n", toNarrowString(reportPath));
        result = 1;
    }
    // With --all, finding nothing at all counts as a failure; an empty volume chosen by --volume
    // or --disk does not.
    if (settings.allVolumes && entries.load() == 0) {
        LOG_WARN("No file entries were found, %u volumes were found\n", settings.volumes.size());
        result = 1;
    }
    if (result != 0) {
        removeOutputFile(settings.output);
        removeOutputFile(reportPath);
        // Replaces whatever code the failure had, so that the caller can tell a size overrun from
        // other errors.
        if (index.sizeExceeded()) {
            LOG_WARN("Scanning failed because the scan file exceeded the maximum allowed size of %u MiB\n",
                     settings.maxSizeMiB);
            result = kScanfsSizeExceeded;
        }
    }
    // The scanner goes before the snapshot set, so that nothing it may still hold on a snapshot
    // device outlives the snapshots.
    scanner.reset();
    snapshotSet.reset();
    return result;
}

} // namespace

// Builds the result in a local object and copies it out at the end, so the caller's identifier is
// unchanged on failure.
int parseDiskIdentifier(const std::string& text, DiskIdentifier& identifier)
{
    // The colon is part of each prefix, so a longer word such as SCSIX: matches none and the type
    // stays 0, which marks it as unknown.
    static const std::pair<const char*, int32_t> kTypes[] = {{"SCSI:", DiskBusType::SCSI},
                                                             {"SATA:", DiskBusType::SATA},
                                                             {"IDE:", DiskBusType::IDE},
                                                             {"NVME:", DiskBusType::NVME}};
    int32_t type = 0;
    for (const auto& [prefix, value] : kTypes)
        if (startsWithNoCase(text, prefix)) {
            type = value;
            break;
        }
    // The type is itself the first field, hence four in all. A controller GUID contains no colon
    // and so stays within one field.
    const std::vector<std::string> fields = tokenize(text, ':', kTokenizePlain);
    if (type == 0 || fields.size() != 4) {
        LOG_WARN("Invalid disk identifier: %s\n", text);
        return 1;
    }
    DiskIdentifier parsed;
    parsed.busType = type;
    const char* reason = nullptr;
    // The bus is tried as a number first. It is kept modulo 65536, so 65537 becomes 1.
    if (std::optional<uint64_t> bus = readUnsigned(fields[1], 32, &reason)) {
        parsed.bus = static_cast<int32_t>(*bus % 65536);
    } else {
        // Not a number, so it has to be a GUID. If that fails too, the reason logged is still the
        // one from the number attempt.
        GUID guid{};
        if (platform::clsidFromString(utf8ToWide(fields[1]), guid) != platform::S_OK) {
            LOG_WARN(" CLSIDFromString %s failed %x\n", fields[1], platform::getLastError());
            LOG_WARN("Invalid disk identifier %s: %s\n", text, reason);
            return 1;
        }
        parsed.controllerGuid = fields[1];
    }
    // The LUN and the slot are numbers only. Text after the digits is ignored, and values wrap at
    // 16 bits: "3x" gives 3 and "-1" gives 65535.
    for (auto [field, target] : {std::pair{&fields[2], &parsed.lun}, std::pair{&fields[3], &parsed.slot}}) {
        std::optional<uint64_t> value = readUnsigned(*field, 32, &reason);
        if (!value) {
            LOG_WARN("Invalid disk identifier %s: %s\n", text, reason);
            return 1;
        }
        *target = static_cast<uint16_t>(*value % 65536);
    }
    parsed.text = text;
    identifier = parsed;
    return 0;
}

void holdWhileDebugFileExists()
{
    // Whatever has this name counts, a folder included, since only the existence of attributes is
    // tested.
    auto holdFileExists = [] {
        return platform::getFileAttributesW(kDebugHoldFile) != platform::INVALID_FILE_ATTRIBUTES;
    };
    if (!holdFileExists())
        return;
    // Anyone who can write to C:\ can make this file: the hold must end by itself.
    LOG_WARN("%W exists: the scan waits while it does, for at most 10 minutes\n", kDebugHoldFile);
    // Measured on the steady clock, so setting the system time neither shortens nor prolongs the
    // hold. The limit is tested between sleeps of one second and can be overrun by about that
    // much.
    const auto limit = platform::clock().steadyNow() + kDebugHoldLimit;
    while (holdFileExists()) {
        if (platform::clock().steadyNow() >= limit) {
            LOG_WARN("%W still exists after 10 minutes: the scan goes on\n", kDebugHoldFile);
            return;
        }
        platform::sleepMs(1000);
    }
}

int scanfsMain(int argc, char** argv)
{
    // The walk's threads each list folders into buffers of their own, as the copy engine's do.
    platform::keepLargeBlocksApart();
    // The logger is set up before the arguments are parsed, so that their errors are logged and
    // --debug or --trace can still change the level.
    TalvoroLogger* logger = TalvoroLogger::instance();
    logger->linePrefixEnabled = false;
    logger->setLevel(LogChannel::GENERIC, LogLevel::INFO, true);

    Settings settings;
    int exitCode = 0;
    if (parseArguments(argc, argv, settings, &exitCode) == Parsed::kExit)
        return exitCode;
    // Asked for only after the arguments are accepted, so --help, --version and usage errors work
    // without the privilege; it comes before volumes are looked up or output files created.
    if (!enableBackupPrivilege())
        return kScanfsNoBackupPrivilege;
    if (!gatherVolumes(settings))
        return 1;
    return scanVolumes(settings);
}
