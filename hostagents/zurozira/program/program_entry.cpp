/*
 * Chooses which tool of the program runs, from the name it was started under and its first
 * argument, and returns that tool's result. The choice goes through a table of function pointers,
 * so the same dispatch works with another set of entries. The small adapters here build the
 * options and services some tools need and stop at the first nonzero result. Whatever matches no
 * tool goes to the agent with its arguments untouched.
 */
#include "hostagents/zurozira/program/program_entry.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/dd_command.h"
#include "hostagents/velmor/src/velmor_command.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/zurozira/program/diff_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/program/vhdx_command.h"
#include "hostagents/zurozira/program/zurozira.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/flr/scanfs/scanfs_command.h"
#include "hostagents/zurozira/hyperv/hypervtest.h"
#include "hostagents/zurozira/jobs/aux/upgrade_job.h"
#include "hostagents/zurozira/disk/disk_vss_services.h"
#include "hostagents/zurozira/sqlserver/vss_restore_command.h"
#include "hostagents/zurozira/vss/applications/application_vss_requestor.h"
#include "rux/common/utils/string_utils.h"

#include <cstdio>
#include <memory>

namespace {

int runAgent(int argc, char** argv) { return ZurOzira::instance()->run(argc, argv); }

// The options singleton also holds the statistics the command works on. A nonzero result from init
// skips run and is returned as it is.
int runVelmor(int argc, char** argv)
{
    VelmorOptions* options = VelmorOptions::instance();
    auto command = std::make_unique<VelmorCommand>(options, &options->statistics);
    int result = command->init(argc, argv);
    if (result == 0)
        result = command->run();
    return result;
}

int runVssRestoreTool(int argc, char** argv)
{
    auto options = std::make_unique<VssRestoreOptions>();
    int result = parseVssRestoreOptions(*options, argc, argv);
    if (result != 0)
        return result; // the parser has printed its usage text
    // The requestor the agent itself uses: the writers' applications, with the disk manager's answers on volumes.
    VssRestoreServices services;
    // The factory captures nothing, so it stays valid wherever services is passed; each call
    // builds a new requestor and hands its ownership to the caller.
    services.makeRequestor = []() -> std::unique_ptr<VssRequestor> {
        std::unique_ptr<ApplicationVssRequestor> requestor = createApplicationVssRequestor();
        requestor->setDiskServices(diskManagerVssServices());
        return requestor;
    };
    return runVssRestore(*options, services);
}

int runUpgradeTool(int argc, char** argv)
{
    auto options = std::make_unique<UpgradeOptions>();
    int result = runUpgrade(*options, argc, argv);
    if (result != 0)
        return result;
    // Reached only when runUpgrade returned 0; the options it was given then drive the installer.
    return launchInstaller(*options);
}

int fetchLunIdOf(const std::string& deviceName)
{
    std::string lunId;
    return getVdsManager()->fetchLunId(deviceName, lunId);
}

} // namespace

const EntryPoints& defaultEntryPoints()
{
    // The initializers are matched to the members of EntryPoints by position, so both orders must
    // change together.
    static const EntryPoints entries = {
        &runAgent,          &runVelmor,      &runVhdxCommand, &runDiffCommand, &scanfsMain,
        &runVssRestoreTool, &hypervtestMain, &runUpgradeTool, &fetchLunIdOf,   &runDdCommand,
    };
    return entries;
}

// Yields the last path element without its last extension: "C:\tools\scanfs.exe" gives "scanfs",
// and "scanfs.v2.exe" gives "scanfs.v2". A null path or one ending in a separator gives an empty
// text.
std::string programStem(const char* programPath)
{
    std::wstring path = platform::fromUtf8(programPath ? programPath : "");
    size_t end = path.size();
    while (end > 0 && (path[end - 1] == L'\\' || path[end - 1] == L'/'))
        --end; // a trailing separator leaves an empty last element
    if (end < path.size())
        return {};
    size_t start = path.find_last_of(L"\\/");
    std::wstring element = start == std::wstring::npos ? path : path.substr(start + 1);
    // The dots of "." and ".." are the name itself and not the start of an extension.
    if (element != L"." && element != L"..") {
        size_t dot = element.rfind(L'.');
        if (dot != std::wstring::npos)
            element.erase(dot);
    }
    return platform::toUtf8(element);
}

int agentMain(int argc, char** argv) { return agentMain(defaultEntryPoints(), argc, argv); }

int agentMain(const EntryPoints& entries, int argc, char** argv)
{
    // The path library's first narrow-to-wide conversion sets up its conversion facet; doing it here, on the main
    // thread before any other thread exists, keeps that set-up free of races.
    platform::preparePathConversion();

    const std::string stem = programStem(argc > 0 ? argv[0] : nullptr);
    // A copy or link of the program named scanfs... is the scanner, also without arguments (it then says what is
    // missing).
    const bool scanfsProgram = startsWithNoCase(stem, "scanfs");
    // Has to come before argv[1] is made into a string, as that entry is null when there are no
    // arguments.
    if (argc < 2)
        return scanfsProgram ? entries.runScanfs(argc, argv) : entries.runAgent(argc, argv);

    const std::string word = argv[1];
    const int shiftedCount = argc - 1;
    // Moves the tool's word into the place of the program name. The entries that take no count
    // rely on the null that ends argv.
    char** const shifted = argv + 1;

    if (equalsNoCase(stem, "velmor"))
        return entries.runVelmor(argc, argv);
    if (equalsNoCase(word, "velmor"))
        return entries.runVelmor(shiftedCount, shifted);
    if (equalsNoCase(word, "vhd") || equalsNoCase(word, "vhdx"))
        return entries.runVhdx(shifted);
    if (equalsNoCase(word, "diff"))
        return entries.runDiff(shifted);
    // The order decides here: a program named scanfs still obeys the words velmor, vhd, vhdx and
    // diff tested above, while any later word, such as upgrade, is left to the scanner as an
    // argument.
    if (scanfsProgram)
        return entries.runScanfs(argc, argv);
    if (equalsNoCase(word, "scanfs"))
        return entries.runScanfs(shiftedCount, shifted);
    if (equalsNoCase(word, "vssrestore"))
        return entries.runVssRestore(shiftedCount, shifted);
    if (equalsNoCase(word, "hypervtest"))
        return entries.runHypervTest(shiftedCount, shifted);
    // Unlike its neighbours, this tool gets the full argument list, with the word upgrade still at
    // argv[1].
    if (equalsNoCase(word, "upgrade"))
        return entries.runUpgrade(argc, argv);
    // The agent sees decode in the place of the program name, so its first argument is the one
    // after that word.
    if (equalsNoCase(word, "decode"))
        return entries.runAgent(shiftedCount, shifted);
    if (equalsNoCase(word, "fetchlunid")) {
        // Exactly one device name is accepted; fewer or more arguments end in the usage text and
        // 1.
        if (argc == 3)
            return entries.fetchLunId(argv[2]);
        TAL_LOG(LogChannel::GENERIC, LogLevel::WARN, argc < 3 ? "Device name is missing.\n" : "Incorrect usage.\n");
        std::printf("Usage: fetchlunid <device_name>\n");
        std::fflush(stdout);
        return 1;
    }
    if (equalsNoCase(word, "dd"))
        return entries.runDd(shiftedCount, shifted);
    return entries.runAgent(argc, argv);
}
