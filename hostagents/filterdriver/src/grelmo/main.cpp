#include <cstdio>

// Placeholder entry until this program's own code is built: it must never pretend to have done its work.
int main(int, char**)
{
    std::fprintf(stderr, "grelmo: not available in this build\n");
    return 1;
}
