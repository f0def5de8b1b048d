#include "hostagents/velmor/src/dd_command.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/process_token.h"
#include "hostagents/platform/signal_relay.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/src/dd_copier.h"
#include "hostagents/velmor/src/dd_options.h"
#include "hostagents/velmor/src/dd_snapshot.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <csignal>
#include <exception>
#include <string>
#include <vector>

namespace {

// False with the last error when any of the privileges a raw copy needs cannot be held.
bool enableDdPrivileges()
{
    const std::vector<std::string> privileges = {"SeRestorePrivilege", "SeBackupPrivilege", "SeSecurityPrivilege",
                                                 "SeManageVolumePrivilege"};
    if (!platform::openProcessToken())
        return false;
    for (const auto& name : privileges)
        if (!platform::lookupPrivilegeValue(name))
            return false;
    if (!platform::adjustTokenPrivileges(privileges))
        return false;
    // The call succeeds when only some were granted; the copy needs them all.
    return platform::getLastError() != platform::ERROR_NOT_ALL_ASSIGNED;
}

} // namespace

int runDd(int argc, char** argv, FILE* err, std::atomic<bool>& cancelled)
{
    // The tool's lines belong on the console, not in the agent's log.
    TalvoroLogger::instance()->setStream(stdout);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP})
        platform::relaySignal(signalNumber, [&cancelled](int) { cancelled = true; });

    DdOptions options;
    if (int code = parseDdArguments(argc, argv, options, err))
        return code;
    if (!enableDdPrivileges()) {
        SystemError error;
        std::fprintf(err, "Error: could not acquire required privileges: %s\n", error.text());
        return 10;
    }
    applyDerivedDdFlags(options);
    DdSnapshot snapshot; // outlives the copy: the snapshot goes when the run ends
    if (options.has(DdConversion::kVss)) {
        std::wstring inside;
        int32_t result = snapshot.create(platform::fromUtf8(options.input), inside, err);
        if (result != 0) {
            std::fprintf(err, "Error: failed to create VSS snapshot for volume containing %s: %s\n",
                         options.input.c_str(), SystemError(result).text());
            return 11;
        }
        options.input = platform::toUtf8(inside);
    }
    DdCopier copier(options, cancelled, err);
    return copier.run();
}

int runDdCommand(int argc, char** argv)
{
    static std::atomic<bool> cancelled{false};
    try {
        return runDd(argc, argv, stderr, cancelled);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
    } catch (...) {
        std::fputs("Unexpected exception\n", stderr);
    }
    return 1;
}
