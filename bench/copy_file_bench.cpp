// Copies one file with copyFile (flag 1) on the platform root of ZUROZIRA_PLATFORM_ROOT; exit code 0 on success.
//   zur-copy-file-bench <source Windows path> <destination Windows path>
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/common/file_copy.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <source> <destination>\n", argv[0]);
        return 2;
    }
    return copyFile(platform::fromUtf8(argv[1]), platform::fromUtf8(argv[2]), kCopyFileOverwrite) ? 0 : 1;
}
