#include "zurozira/version.h"

#include <cstdio>
#include <cstring>

// Program entry. The sub-command dispatch and the agent object take over this file as they are built; until then
// the program answers its version and refuses everything else.
int main(int argc, char** argv)
{
    if (argc > 1 && (std::strcmp(argv[1], "-v") == 0 || std::strcmp(argv[1], "--version") == 0)) {
        std::printf("ZurOzira version %s\n", ZUROZIRA_VERSION);
        return 0;
    }
    std::fprintf(stderr, "ZurOzira: the agent is not available in this build yet\n");
    return 1;
}
