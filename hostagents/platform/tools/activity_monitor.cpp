// The activity monitor's side of its interface for whole-program tests: serves activity_monitor/rpc.sock under the
// platform root (ZUROZIRA_PLATFORM_ROOT) until SIGTERM or SIGINT. It writes "listening" on a line of its own once
// clients may connect, so a test can wait for that, and exits 1 when it cannot listen.
#include "hostagents/platform/activity_monitor_server.h"

#include <csignal>
#include <cstdio>
#include <pthread.h>

int main()
{
    // The signals are taken by sigwait below, so the server's threads never see them.
    sigset_t stopping;
    sigemptyset(&stopping);
    sigaddset(&stopping, SIGTERM);
    sigaddset(&stopping, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stopping, nullptr);

    platform::ActivityMonitorServer server;
    if (uint32_t status = server.start()) {
        std::fprintf(stderr, "zur-activity-monitor: cannot listen, error %u\n", status);
        return 1;
    }
    std::printf("listening\n");
    std::fflush(stdout);
    int signal = 0;
    sigwait(&stopping, &signal);
    server.stop();
    return 0;
}
