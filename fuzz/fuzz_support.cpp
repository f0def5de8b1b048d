#include "fuzz/fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace fuzz {

const std::string& privatePlatformRoot()
{
    // Never destroyed, so that the removal at exit can still read it.
    static const std::string& root = *new std::string([] {
        // In memory where the machine offers it: the targets write files on every input, and the atomic writes
        // of the code under test flush them to disk.
        const char* tmp = std::getenv("TMPDIR");
        std::string folder = tmp && *tmp ? tmp : std::filesystem::is_directory("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string pattern = folder + "/zur-fuzz-XXXXXX";
        if (::mkdtemp(pattern.data()) == nullptr) {
            std::perror("mkdtemp");
            std::abort();
        }
        ::setenv("ZUROZIRA_PLATFORM_ROOT", pattern.c_str(), 1);
        // Removed when the process ends normally; a crash leaves it for the post-mortem.
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(privatePlatformRoot(), ignored);
        });
        return pattern;
    }());
    return root;
}

std::string nextField(const std::string& input, size_t& position)
{
    size_t end = input.find('\0', position);
    if (end == std::string::npos)
        end = input.size();
    std::string text = input.substr(position, end - position);
    position = end < input.size() ? end + 1 : end;
    return text;
}

void require(bool holds, const char* property)
{
    if (holds)
        return;
    std::fprintf(stderr, "property broken: %s\n", property);
    std::abort();
}

} // namespace fuzz
