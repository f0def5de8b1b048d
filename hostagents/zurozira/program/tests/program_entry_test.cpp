/*
 * Checks which entry the program's start selects for a command line and exactly which argument
 * vector that entry receives. A table of recording entries replaces the real ones; each stores its
 * call in one global record and returns a number of its own, so both the choice and the passing on
 * of the result can be checked. The dispatch helper resets the record before each run, so an empty
 * callee means that no entry was called. Two further tests cover the real fetchlunid entry and the
 * splitting of program paths.
 */
#include "hostagents/zurozira/program/program_entry.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// What the last dispatch called, and with which vector.
struct Call {
    std::string callee;
    // Stays -1 for entries that take no count, namely vhdx and diff.
    int argc = -1;
    std::vector<std::string> args;
    bool nullTerminated = false;
};
Call gCall;

// Walks the vector up to its null instead of trusting argc, so a vector shifted without adjusting
// the count is noticed.
void record(const char* callee, int argc, char** argv)
{
    gCall.callee = callee;
    gCall.argc = argc;
    gCall.args.clear();
    int i = 0;
    for (; argv[i]; ++i)
        gCall.args.push_back(argv[i]);
    // With a count, the null must stand exactly at argv[argc]. Without one, having left the loop
    // already proves that there is a null.
    gCall.nullTerminated = argc < 0 || i == argc;
}

// The initialisers follow the member order of EntryPoints. Several members share a signature, so
// the compiler would accept two swapped entries; the names and the results 10 to 19 tell them
// apart.
const EntryPoints kRecorders = {
    [](int c, char** v) {
        record("agent", c, v);
        return 10;
    },
    [](int c, char** v) {
        record("velmor", c, v);
        return 11;
    },
    [](char** v) {
        record("vhdx", -1, v);
        return 12;
    },
    [](char** v) {
        record("diff", -1, v);
        return 13;
    },
    [](int c, char** v) {
        record("scanfs", c, v);
        return 14;
    },
    [](int c, char** v) {
        record("vssrestore", c, v);
        return 15;
    },
    [](int c, char** v) {
        record("hypervtest", c, v);
        return 16;
    },
    [](int c, char** v) {
        record("upgrade", c, v);
        return 17;
    },
    [](const std::string& device) {
        // This entry gets only the device name, so the count and the null mark are filled in to
        // satisfy the checks shared by all cases.
        gCall = Call{"fetchlunid", 1, {device}, true};
        return 18;
    },
    [](int c, char** v) {
        record("dd", c, v);
        return 19;
    },
};

int dispatch(std::vector<std::string> args)
{
    gCall = Call{};
    std::vector<char*> argv;
    for (auto& s : args)
        argv.push_back(s.data());
    argv.push_back(nullptr);
    return agentMain(kRecorders, static_cast<int>(args.size()), argv.data());
}

TEST(ProgramEntry, DispatchTable)
{
    // The handed vector tells how an entry was chosen. Selection by file name keeps the vector
    // whole, while selection by word drops the program path: "ZurOzira.exe VELMOR -a" arrives as
    // "VELMOR -a" with a count of 2. Upgrade keeps the whole vector although a word selects it,
    // and an unknown word leaves everything to the agent. The file name velmor needs at least one
    // argument to count; scanfs does not, and it also matches as the beginning of a longer name.
    struct Case {
        std::vector<std::string> args;
        std::string callee;
        int result;
        std::vector<std::string> handed;
    } cases[] = {
        {{"C:\\x\\ZurOzira.exe"}, "agent", 10, {"C:\\x\\ZurOzira.exe"}},
        {{"C:\\x\\velmor.exe"}, "agent", 10, {"C:\\x\\velmor.exe"}},
        {{"C:\\x\\VelMor.EXE", "-a", "b"}, "velmor", 11, {"C:\\x\\VelMor.EXE", "-a", "b"}},
        {{"C:\\x\\ZurOzira.exe", "VELMOR", "-a"}, "velmor", 11, {"VELMOR", "-a"}},
        {{"ZurOzira", "Velmor"}, "velmor", 11, {"Velmor"}},
        {{"C:\\x\\velmor.exe", "diff", "a", "b"}, "velmor", 11, {"C:\\x\\velmor.exe", "diff", "a", "b"}},
        {{"ZurOzira", "vhdx", "v2p", "f", "1"}, "vhdx", 12, {"vhdx", "v2p", "f", "1"}},
        {{"ZurOzira", "VHD", "p2v"}, "vhdx", 12, {"VHD", "p2v"}},
        {{"ZurOzira", "diff", "a", "b"}, "diff", 13, {"diff", "a", "b"}},
        // The stem test for scanfs comes after the words vhd, vhdx and diff.
        {{"/opt/scanfs", "diff", "a"}, "diff", 13, {"diff", "a"}},
        {{"/opt/scanfs.bin", "-x"}, "scanfs", 14, {"/opt/scanfs.bin", "-x"}},
        {{"/opt/ScanFS-x", "-x"}, "scanfs", 14, {"/opt/ScanFS-x", "-x"}},
        {{"/opt/scanfs-x"}, "scanfs", 14, {"/opt/scanfs-x"}},
        {{"/opt/myscanfs", "-x"}, "agent", 10, {"/opt/myscanfs", "-x"}},
        {{"ZurOzira", "scanfs", "-x"}, "scanfs", 14, {"scanfs", "-x"}},
        {{"ZurOzira", "vssrestore", "--appname", "a"}, "vssrestore", 15, {"vssrestore", "--appname", "a"}},
        {{"ZurOzira", "hypervtest", "--testname", "t"}, "hypervtest", 16, {"hypervtest", "--testname", "t"}},
        {{"ZurOzira", "upgrade", "a", "b", "c"}, "upgrade", 17, {"ZurOzira", "upgrade", "a", "b", "c"}},
        {{"ZurOzira", "decode", "install"}, "agent", 10, {"decode", "install"}},
        {{"ZurOzira", "fetchlunid", "\\\\.\\PhysicalDrive1"}, "fetchlunid", 18, {"\\\\.\\PhysicalDrive1"}},
        {{"ZurOzira", "dd", "if=x"}, "dd", 19, {"dd", "if=x"}},
        {{"ZurOzira", "install"}, "agent", 10, {"ZurOzira", "install"}},
        {{"ZurOzira", "bogus"}, "agent", 10, {"ZurOzira", "bogus"}},
        {{"ZurOzira", "velmorx"}, "agent", 10, {"ZurOzira", "velmorx"}},
    };
    for (const auto& c : cases) {
        std::string label = c.args.size() > 1 ? c.args[0] + " " + c.args[1] : c.args[0];
        EXPECT_EQ(dispatch(c.args), c.result) << label;
        EXPECT_EQ(gCall.callee, c.callee) << label;
        EXPECT_EQ(gCall.args, c.handed) << label;
        EXPECT_TRUE(gCall.nullTerminated) << label;
        // A recorded -1 means that the entry was given no count, so there is nothing to compare.
        if (gCall.argc >= 0) {
            EXPECT_EQ(gCall.argc, static_cast<int>(c.handed.size())) << label;
        }
    }
}

TEST(ProgramEntry, FetchLunIdUsageErrors)
{
    // Exactly one device name is accepted. None or two end with result 1 before the entry is
    // called, with the usage on standard output and the reason on standard error.
    struct {
        std::vector<std::string> args;
        std::string logged;
    } cases[] = {
        {{"ZurOzira", "fetchlunid"}, "Device name is missing."},
        {{"ZurOzira", "fetchlunid", "a", "b"}, "Incorrect usage."},
    };
    for (const auto& c : cases) {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int rc = dispatch(c.args);
        std::string out = testing::internal::GetCapturedStdout();
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(rc, 1);
        EXPECT_EQ(gCall.callee, "");
        EXPECT_EQ(out, "Usage: fetchlunid <device_name>\n");
        EXPECT_NE(err.find(c.logged), std::string::npos) << err;
    }
}

// This platform reads no LUN identifier by device name: the sub-command succeeds and prints nothing.
TEST(ProgramEntry, RealFetchLunIdSucceedsWithoutAnIdentifier)
{
    // argv needs writable characters, so the words are held in strings rather than passed as
    // literals.
    std::string a0 = "ZurOzira", a1 = "fetchlunid", a2 = "\\\\.\\PhysicalDrive0";
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_EQ(agentMain(defaultEntryPoints(), 3, argv), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(ProgramEntry, ProgramStem)
{
    // Only the last extension goes, so "velmor.tar.gz" keeps ".tar". The names "." and ".." stay
    // whole, while ".hidden" counts as nothing but an extension and gives an empty stem, as does a
    // path that ends in a separator.
    struct {
        const char* path;
        const char* stem;
    } cases[] = {
        {"C:\\Program Files\\Talvoro\\ZurOzira.exe", "ZurOzira"},
        {"C:\\x\\\\\\velmor.EXE", "velmor"},
        {"/usr/bin/scanfs", "scanfs"},
        {"velmor.tar.gz", "velmor.tar"},
        {"..", ".."},
        {"C:\\x\\.", "."},
        {".hidden", ""},
        {"C:\\x\\", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(programStem(c.path), c.stem) << c.path;
}

} // namespace
