// The stand-in of cmd.exe for the commands the agent gives it, on the Windows paths of the platform root
// (ZUROZIRA_PLATFORM_ROOT). It knows "cmd /c rmdir /Q /S <path>" (the switches in any order and case, "rd" for
// "rmdir"): the folder goes with everything in it, links removed and never followed, through the layer's tree
// removal, and it exits as rmdir does: 0 when removed, else the system error (2 for a folder that is not there,
// 5 where it is refused). Anything else it refuses with exit code 1, touching nothing: a stand-in that guessed at a
// command would report success for work it did not do.
#include "hostagents/platform/directory_tree.h"
#include "hostagents/platform/last_error.h"

#include <cstdio>
#include <string>
#include <strings.h>
#include <vector>

namespace {

constexpr int kUnknownCommand = 1;

bool sameWord(const std::string& word, const char* expected) { return strcasecmp(word.c_str(), expected) == 0; }

// "rmdir /Q /S <path>": the path, or empty when the words say anything else.
std::string rmdirTarget(const std::vector<std::string>& words)
{
    if (words.size() != 4 || !(sameWord(words[0], "rmdir") || sameWord(words[0], "rd")))
        return std::string();
    const bool switches = (sameWord(words[1], "/Q") && sameWord(words[2], "/S")) ||
                          (sameWord(words[1], "/S") && sameWord(words[2], "/Q"));
    return switches && !words[3].empty() && words[3][0] != '/' ? words[3] : std::string();
}

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty() || !sameWord(words[0], "/c")) {
        std::fprintf(stderr, "cmd stand-in: only \"/c <command>\" is known\n");
        return kUnknownCommand;
    }
    words.erase(words.begin());
    const std::string target = rmdirTarget(words);
    if (target.empty()) {
        std::fprintf(stderr, "cmd stand-in: unknown command\n");
        return kUnknownCommand;
    }
    if (platform::removeDirectoryTree(target))
        return 0;
    const uint32_t error = platform::getLastError();
    if (error == 2 || error == 3)
        std::fprintf(stderr, "The system cannot find the file specified.\n");
    else
        std::fprintf(stderr, "%s - error %u\n", target.c_str(), static_cast<unsigned>(error));
    return error == 0 ? kUnknownCommand : static_cast<int>(error);
}
