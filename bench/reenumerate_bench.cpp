// One reenumeration of the disk manager (disks and volumes, through WMI's answers from the disk images) over the
// platform root of ZUROZIRA_PLATFORM_ROOT, the given number of times; prints the disks and volumes found, the
// seconds of the best run and the process's peak resident memory in KiB.
//   zur-reenumerate-bench <runs>
#include "hostagents/platform/com.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sys/resource.h>

int main(int argc, char** argv)
{
    int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    platform::coInitializeEx(0);
    OsdepVdsManager manager;
    double best = 0;
    for (int run = 0; run < runs; ++run) {
        auto start = std::chrono::steady_clock::now();
        if (manager.reenumerate(true, true, true, false) != 0)
            return 1;
        double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (run == 0 || seconds < best)
            best = seconds;
    }
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%zu %zu %.3f %ld\n", manager.cachedDisks().size(), manager.cachedVolumes().size(), best,
                usage.ru_maxrss);
    platform::coUninitialize();
    return 0;
}
