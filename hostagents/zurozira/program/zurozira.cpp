/*
 * Turns the command line into one action and hands service work to the daemonizer. run() first
 * gives the daemonizer the service names and two callbacks, then parses the arguments and takes
 * the first matching branch. The callbacks lead back to start() and requestStop() on the same
 * object, so service and foreground runs share one start-up path.
 */
#include "hostagents/zurozira/program/zurozira.h"

#include "hostagents/platform/signal_relay.h"
#include "hostagents/zurozira/program/arg_parser.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/program/signal_handler.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/program/win_process_daemonizer.h"
#include "zurozira/version.h"

#include <ace/Mutex.h>
#include <ace/OS_NS_stdlib.h>
#include <ace/Reactor.h>
#include <ace/Reactor_Impl.h>
#include <ace/Singleton.h>

#include <cerrno>
#include <csignal>
#include <cstdio>

ZurOzira::ZurOzira() = default;

ZurOzira::~ZurOzira() = default;

ZurOzira* ZurOzira::instance() { return ACE_Singleton<ZurOzira, ACE_Mutex>::instance(); }

const char* ZurOzira::versionText() { return ZUROZIRA_VERSION; }

// The context must be the ZurOzira pointer that run() registered, since the cast from void* checks
// nothing.
int ZurOzira::startCallback(void* agent) { return static_cast<ZurOzira*>(agent)->start(); }

int ZurOzira::stopCallback(void* agent) { return static_cast<ZurOzira*>(agent)->requestStop(); }

int ZurOzira::run(int argc, char** argv)
{
    // Set up before any branch, because stop, install, remove, start and the dispatcher all go
    // through this one object.
    WinProcessDaemonizer* daemonizer = WinProcessDaemonizer::instance();
    daemonizer->setNames(kServiceName, kServiceDisplayName, kServiceDescription);
    daemonizer->setStartCallback(&ZurOzira::startCallback, this);
    daemonizer->setStopCallback(&ZurOzira::stopCallback, this);

    ArgParser parser;
    parser.parse(argc, argv);

    const char* program = argc > 0 && argv[0] ? argv[0] : "";
    InstallationPaths::instance()->executablePath = program;

    // The order of these tests is the precedence: with both stop and install set, the program only
    // stops the service.
    if (parser.help) {
        std::fputs(ArgParser::kUsage, stderr);
        std::fflush(stderr);
        std::fflush(stdout);
        ACE_OS::exit(0);
    }
    if (parser.version) {
        std::printf("%s version %s\n", kProgramName, versionText());
        return 0;
    }
    if (parser.stop) {
        std::printf("Stopping daemon %s\n", program);
        std::fflush(stdout);
        return daemonizer->stop();
    }
    if (parser.install) {
        std::printf("Installing the server %s\n", program);
        std::fflush(stdout);
        return daemonizer->install();
    }
    if (parser.remove)
        return daemonizer->remove();
    if (parser.start) {
        std::printf("Starting %s as a daemon\n", program);
        std::fflush(stdout);
        return daemonizer->start();
    }
    // Blocks until the agent has stopped; the result of start() becomes the exit code.
    if (parser.foreground)
        return start();

    // With no option set the program runs as the service; a dispatcher failure is only logged, and
    // the exit code is 0 either way.
    if (daemonizer->runDispatcher() != 0)
        LOG_WARN("Couldn't start service %s, exiting\n", program);
    return 0;
}

int ZurOzira::setupSignalHandler()
{
    // A repeated call reuses the first handler.
    if (!signalHandler_)
        signalHandler_ = new SignalHandler(this);
    // The lambda copies this pointer rather than this, so it relies on the handler never being
    // deleted.
    SignalHandler* handler = signalHandler_;
    // The handler runs on the relay's thread, not inside the signal: it logs and wakes the reactor.
    platform::relaySignal(SIGTERM, [handler](int signum) { handler->handle_signal(signum); });
    return 0;
}

std::string ZurOzira::executablePath() const { return InstallationPaths::instance()->executablePath; }
