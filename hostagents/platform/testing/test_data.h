#pragma once
// The folder of a test program's data files (its tests/data), given at run time by CTest in ZUR_TEST_DATA_DIR so
// that no absolute path is compiled into the test objects and a clone in another folder reuses the compiler cache.
#include <cstdio>
#include <cstdlib>
#include <string>

inline std::string testDataDir()
{
    const char* dir = std::getenv("ZUR_TEST_DATA_DIR");
    if (dir == nullptr || *dir == '\0') {
        std::fprintf(stderr, "ZUR_TEST_DATA_DIR is not set: run the test through ctest or set it to its tests/data\n");
        std::abort();
    }
    return dir;
}
