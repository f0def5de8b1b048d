#pragma once
// A whole file's text as the tests compare it; empty when the file cannot be read.
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace storage_testing {

inline std::string fileText(const std::filesystem::path& file)
{
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

} // namespace storage_testing
