/*
 * Searches the host's services for a running Oracle listener by the program in each service's
 * command line. A service list that cannot be read gives false as well, told apart only by the
 * WARN.
 */
#include "hostagents/zurozira/oracle/oracle_listener.h"

#include "hostagents/platform/command_line.h"
#include "hostagents/platform/service_control_manager.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

#include <strings.h>

bool isListenerServiceRunning()
{
    std::vector<platform::ServiceEntry> services;
    if (const uint32_t code = platform::serviceControlManager().enumServicesStatus(services)) {
        LOG_WARN("isListenerServiceRunning: the services cannot be listed (%u)", code);
        return false;
    }
    for (const platform::ServiceEntry& service : services) {
        const std::vector<std::string> words = platform::splitCommandLine(service.config.binaryPath);
        if (words.empty() || service.status.currentState != platform::SERVICE_RUNNING)
            continue;
        const std::string& program = words[0];
        // Either slash ends the folder part: a first word of C:\ora\bin\tnslsnr.exe is cut to
        // tnslsnr.exe, which matches in any case.
        const size_t slash = program.find_last_of("/\\");
        const std::string file = slash == std::string::npos ? program : program.substr(slash + 1);
        if (::strcasecmp(file.c_str(), "TNSLSNR.EXE") == 0)
            return true;
    }
    return false;
}
