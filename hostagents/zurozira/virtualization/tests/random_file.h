#pragma once
// A file of seeded random bytes, its folders made: the contents of a backed-up disk that a copy must reproduce.
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace virtualization_testing {

inline void writeRandomFile(const std::filesystem::path& path, size_t size, unsigned seed)
{
    std::filesystem::create_directories(path.parent_path());
    std::mt19937 random(seed);
    std::string bytes(size, '\0');
    for (char& c : bytes)
        c = static_cast<char>(random());
    std::ofstream(path, std::ios::binary) << bytes;
}

} // namespace virtualization_testing
