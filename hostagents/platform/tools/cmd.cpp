// The stand-in of cmd.exe for the commands the agent gives it, on the Windows paths of the platform root
// (ZUROZIRA_PLATFORM_ROOT). It knows two:
//
//   cmd /c rmdir /Q /S <path> (the switches in any order and case, "rd" for "rmdir"): the folder goes with everything
//     in it, links removed and never followed, through the layer's tree removal, and it exits as rmdir does: 0 when
//     removed, else the system error (2 for a folder that is not there, 5 where it is refused).
//   cmd /c <file>.bat|.cmd: the batch files the agent writes (the process layer starts a batch file this way, as
//     CreateProcess does). Their lines, after %NAME% (variables, case ignored; undefined ones empty), %ERRORLEVEL%
//     and %% are replaced: "@echo off"; "rem" and "::" comments; "set NAME=value"; a program named by its path
//     (words in double quotes kept whole), started with the batch's variables in its environment (PATH aside: the
//     batch's PATH is Windows text, so the program keeps the host's); "if errorlevel <n> exit [/b] <code>"; and
//     "exit [/b] [<code>]". The batch ends with the last program's exit code.
//
// Anything else it refuses with exit code 1, touching nothing (a batch line at that point, with what ran before it
// done): a stand-in that guessed at a command would report success for work it did not do.
#include "hostagents/platform/directory_tree.h"
#include "hostagents/platform/command_line.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/process_launcher.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <regex>
#include <string>
#include <strings.h>
#include <optional>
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

bool endsWithIgnoringCase(const std::string& text, const char* suffix)
{
    const size_t length = std::strlen(suffix);
    return text.size() >= length && strcasecmp(text.c_str() + text.size() - length, suffix) == 0;
}

std::string upperName(std::string name)
{
    for (char& c : name)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return name;
}

class Batch {
public:
    // The exit code of the batch file, or kUnknownCommand at its first line the stand-in does not know.
    int run(const std::string& file)
    {
        std::ifstream in(platform::launchPath(file), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "The system cannot find the path specified.\n");
            return 1;
        }
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        size_t begin = 0;
        while (begin < text.size()) {
            size_t end = text.find('\n', begin);
            if (end == std::string::npos)
                end = text.size();
            std::string line = text.substr(begin, end - begin);
            begin = end + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (std::optional<int> exit = runLine(expanded(line)))
                return *exit;
        }
        return errorLevel_;
    }

private:
    std::string value(const std::string& name) const
    {
        const std::string key = upperName(name);
        const auto found = variables_.find(key);
        if (found != variables_.end())
            return found->second;
        if (key == "ERRORLEVEL")
            return std::to_string(errorLevel_);
        const char* inherited = std::getenv(name.c_str());
        return inherited ? inherited : "";
    }

    std::string expanded(const std::string& line) const
    {
        std::string out;
        for (size_t at = 0; at < line.size(); ++at) {
            if (line[at] != '%') {
                out += line[at];
                continue;
            }
            const size_t close = line.find('%', at + 1);
            if (close == std::string::npos) {
                out += line.substr(at);
                break;
            }
            out += close == at + 1 ? "%" : value(line.substr(at + 1, close - at - 1));
            at = close;
        }
        return out;
    }

    // nullopt to go on; else the batch's exit code.
    std::optional<int> runLine(const std::string& raw)
    {
        static const std::regex blank("\\s*");
        static const std::regex echoOff("\\s*@?echo off\\s*", std::regex::icase);
        static const std::regex comment("\\s*(?:@?rem(?:\\s.*)?|::.*)", std::regex::icase);
        static const std::regex set("\\s*set ([A-Za-z_][A-Za-z0-9_]*)=(.*)", std::regex::icase);
        static const std::regex ifErrorLevel("\\s*if errorlevel ([0-9]+) exit(?: /b)? (-?[0-9]+)\\s*",
                                             std::regex::icase);
        static const std::regex exitLine("\\s*exit(?: /b)?(?: (-?[0-9]+))?\\s*", std::regex::icase);
        std::smatch match;
        if (std::regex_match(raw, blank) || std::regex_match(raw, echoOff) || std::regex_match(raw, comment))
            return std::nullopt;
        if (std::regex_match(raw, match, set)) {
            variables_[upperName(match[1].str())] = match[2].str();
            return std::nullopt;
        }
        if (std::regex_match(raw, match, ifErrorLevel)) {
            if (errorLevel_ >= std::stoi(match[1].str()))
                return std::stoi(match[2].str());
            return std::nullopt;
        }
        if (std::regex_match(raw, match, exitLine))
            return match[1].matched ? std::stoi(match[1].str()) : errorLevel_;
        const std::vector<std::string> words = platform::splitCommandLine(raw);
        // Only programs named by their path: a bare word may be a built-in command the stand-in does not know.
        if (words.empty() || words[0].find_first_of("\\/") == std::string::npos) {
            std::fprintf(stderr, "cmd stand-in: unknown batch line: %s\n", raw.c_str());
            return kUnknownCommand;
        }
        errorLevel_ = runProgram(words);
        return std::nullopt;
    }

    int runProgram(std::vector<std::string> words)
    {
        platform::LaunchRequest request;
        words[0] = platform::launchPath(words[0]);
        request.argv = words;
        for (const auto& [name, value] : variables_)
            if (name != "PATH")
                request.extraEnvironment.push_back(name + "=" + value);
        request.stdinFd = 0;
        request.stdoutFd = 1;
        request.stderrFd = 2;
        std::fflush(stdout);
        int error = 0;
        std::shared_ptr<platform::LaunchedProcess> process = platform::launchProcess(request, error);
        if (!process) {
            std::fprintf(stderr,
                         "'%s' is not recognized as an internal or external command,\noperable program or "
                         "batch file.\n",
                         words[0].c_str());
            return kNotRecognised;
        }
        int exitCode = 0;
        if (process->wait(exitCode) != 0)
            return kUnknownCommand;
        return exitCode;
    }

    static constexpr int kNotRecognised = 9009;
    std::map<std::string, std::string> variables_;
    int errorLevel_ = 0;
};

} // namespace

int main(int argc, char** argv)
{
    std::vector<std::string> words(argv + 1, argv + argc);
    if (words.empty() || !sameWord(words[0], "/c")) {
        std::fprintf(stderr, "cmd stand-in: only \"/c <command>\" is known\n");
        return kUnknownCommand;
    }
    words.erase(words.begin());
    if (!words.empty() && (endsWithIgnoringCase(words[0], ".bat") || endsWithIgnoringCase(words[0], ".cmd")))
        return Batch().run(words[0]);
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
