// Searches for files held open for writing below the given paths with OpenFiles on the platform root of
// ZUROZIRA_PLATFORM_ROOT, the given number of times; prints how many files the last search found.
//   zur-open-files-bench <runs> <Windows path>...
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/open_files.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s <runs> <path>...\n", argv[0]);
        return 2;
    }
    std::set<std::wstring> paths;
    for (int i = 2; i < argc; ++i)
        paths.insert(platform::fromUtf8(argv[i]));
    OpenFiles openFiles;
    std::vector<OpenFileInfo> found;
    for (int run = std::atoi(argv[1]); run > 0; --run) {
        found.clear();
        if (!openFiles.findOpenFiles(paths, found))
            return 1;
    }
    std::printf("%zu\n", found.size());
    return 0;
}
