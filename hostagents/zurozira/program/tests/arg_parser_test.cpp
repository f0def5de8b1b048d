/*
 * Runs whole command lines through the argument parser and checks which flags they set or how they
 * are rejected. The parser ends the process on a bad command line, so a subclass turns that exit
 * into an exception that the helper catches and converts to a plain number. Standard error is
 * captured around each parse, because the usage text and the reason for a rejection are written
 * there.
 */
#include "hostagents/zurozira/program/arg_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct ProcessExit {
    int code;
};

class TestArgParser : public ArgParser {
protected:
    // Throwing leaves parse at once, as a real exit would, so nothing after the rejection runs and
    // the test process survives.
    void exitProcess(int exitCode) override { throw ProcessExit{exitCode}; }
};

struct ParseCase {
    std::vector<std::string> args;
    int exitCode;      // -1: parse returns normally
    std::string flags; // letters of the flags set: i r f s t v h
};

// Letters come out in this fixed order, not in command-line order, so both "install -f" and "-f
// install" give "if".
std::string flagsOf(const ArgParser& p)
{
    std::string s;
    if (p.install)
        s += 'i';
    if (p.remove)
        s += 'r';
    if (p.foreground)
        s += 'f';
    if (p.start)
        s += 's';
    if (p.stop)
        s += 't';
    if (p.version)
        s += 'v';
    if (p.help)
        s += 'h';
    return s;
}

// Returns the exit code of a rejected line, or -1 when parse came back by itself; in that case its
// result must also be 0.
int parseArgs(const std::vector<std::string>& args, TestArgParser& parser)
{
    std::vector<std::string> storage = {"ZurOzira.exe"};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // The loop takes references because argv must point into the strings of storage; storage may
    // not grow after this point.
    for (auto& s : storage)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    try {
        EXPECT_EQ(parser.parse(static_cast<int>(storage.size()), argv.data()), 0);
    } catch (const ProcessExit& e) {
        return e.code;
    }
    return -1;
}

TEST(ArgParser, CommandLines)
{
    const ParseCase cases[] = {
        {{}, -1, ""},
        {{"-v"}, -1, "v"},
        {{"--version"}, -1, "v"},
        {{"-version"}, -1, "v"},
        {{"--vers"}, -1, "v"},
        {{"version"}, -1, "v"},
        {{"-h"}, -1, "h"},
        {{"--help"}, -1, "h"},
        {{"help"}, -1, "h"},
        {{"-f"}, -1, "f"},
        {{"--foreground"}, -1, "f"},
        {{"install"}, -1, "i"},
        {{"remove"}, -1, "r"},
        {{"start"}, -1, "s"},
        {{"stop"}, -1, "t"},
        {{"install", "-f"}, -1, "if"},
        {{"-f", "install"}, -1, "if"},
        {{"-h", "-v"}, 1, ""},
        {{"help", "-v"}, 1, ""},
        {{"Install"}, 1, ""},
        {{"install", "remove"}, 1, ""},
        {{"install", "bogus"}, 1, ""},
        {{"-x"}, 1, ""},
        {{"--bogus"}, 1, ""},
    };
    for (const auto& c : cases) {
        TestArgParser parser;
        std::string label;
        for (auto& a : c.args)
            label += a + " ";
        testing::internal::CaptureStderr();
        int code = parseArgs(c.args, parser);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(code, c.exitCode) << label;
        // Flags are compared only for accepted lines. A rejected line may have set some before it
        // failed, so there only the usage text is checked.
        if (c.exitCode < 0)
            EXPECT_EQ(flagsOf(parser), c.flags) << label;
        else
            EXPECT_NE(err.find(ArgParser::kUsage), std::string::npos) << label;
    }
}

TEST(ArgParser, RejectionsNameTheWords)
{
    struct {
        std::vector<std::string> args;
        std::string message;
    } cases[] = {
        {{"install", "remove"}, "Please specify either \"install\" or \"remove\". "},
        {{"Install"}, "Found an unknown non-option argument(Install) we couldn't handle."},
        {{"-h", "-v"}, "No other argument is allowed along with \"version\" argument."},
        {{"--bogus"}, "Found an unknown option (bogus) we couldn't handle"},
    };
    for (const auto& c : cases) {
        // The exit code is ignored here; only the wording on standard error matters.
        TestArgParser parser;
        testing::internal::CaptureStderr();
        parseArgs(c.args, parser);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
}

} // namespace
