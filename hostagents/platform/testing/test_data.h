#pragma once
// The folder of a test program's data files (its tests/data), given at run time by CTest in ZUR_TEST_DATA_DIR so
// that no absolute path is compiled into the test objects and a clone in another folder reuses the compiler cache.
// Without it the test fails by an exception, not by ending the program: its fixture's TearDown still runs and
// takes down what its SetUp made (loop devices, mounts).
#include <cstdlib>
#include <stdexcept>
#include <string>

inline std::string testDataDir()
{
    const char* dir = std::getenv("ZUR_TEST_DATA_DIR");
    if (dir == nullptr || *dir == '\0')
        throw std::runtime_error("ZUR_TEST_DATA_DIR is not set: run the test through ctest or set it to its tests/data");
    return dir;
}
