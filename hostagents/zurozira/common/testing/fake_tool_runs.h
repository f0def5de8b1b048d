#pragma once
// What a fake tool of a test recorded: each run writes a marker line ("[powershell]", say) and then its argument
// vector, one element a line, to one file.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace common_testing {

// Each run's argument vector, in the order of the runs; none when the file is missing.
inline std::vector<std::vector<std::string>> recordedToolRuns(const std::filesystem::path& file,
                                                              const std::string& marker)
{
    std::vector<std::vector<std::string>> runs;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line == marker)
            runs.emplace_back();
        else if (!runs.empty())
            runs.back().push_back(line);
    }
    return runs;
}

} // namespace common_testing
