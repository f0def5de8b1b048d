#include "hostagents/platform/crt_file_streams.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

TEST(CloseOnExecModeTest, PutsTheFlagAmongTheFlagLetters)
{
    struct Case {
        const char* mode;
        const char* expected; // nullptr: does not fit
    } cases[] = {
        {"r", "re"},
        {"rb", "rbe"},
        {"w+", "w+e"},
        {"re", "re"}, // already there: unchanged
        {"rbe", "rbe"},
        {"rn", "rne"},
        {"a,ccs=UTF-8", "ae,ccs=UTF-8"}, // before the character-set part, which the C library reads whole
        {"r+bmxc", "r+bmxce"},           // the flag then stands at the last index the C library reads
        {"r+bmxcb", nullptr},            // would stand beyond it
        {"", ""},
    };
    for (const Case& c : cases) {
        char buffer[64];
        const char* result = platform::closeOnExecMode(c.mode, buffer, sizeof(buffer));
        if (!c.expected)
            EXPECT_EQ(result, nullptr) << c.mode;
        else
            EXPECT_STREQ(result, c.expected) << c.mode;
    }
}

TEST(CloseOnExecModeTest, CopiesWithinTheBuffer)
{
    std::string longMode = "r," + std::string(70, 'x');
    char buffer[64];
    EXPECT_EQ(platform::closeOnExecMode(longMode.c_str(), buffer, sizeof(buffer)), nullptr);
    std::string exact = "r," + std::string(60, 'x'); // 62 characters, "e" and the NUL fill 64
    ASSERT_NE(platform::closeOnExecMode(exact.c_str(), buffer, sizeof(buffer)), nullptr);
    EXPECT_EQ(std::string(buffer), "re," + std::string(60, 'x'));
    std::string tooLong = exact + "x";
    EXPECT_EQ(platform::closeOnExecMode(tooLong.c_str(), buffer, sizeof(buffer)), nullptr);
}

bool isCloseOnExec(FILE* stream)
{
    int flags = ::fcntl(::fileno(stream), F_GETFD);
    return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// Whether a child started by the shell sees the descriptor.
bool childSeesDescriptor(int fd)
{
    std::string command = "[ -e /proc/self/fd/" + std::to_string(fd) + " ]";
    int status = std::system(command.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class CrtStreamsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_EQ(platform::closeCrtStreamsOnExec(), 0);
        ASSERT_TRUE(platform::crtStreamsCloseOnExec());
        dir_ = std::filesystem::temp_directory_path() / ("crt_streams_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir_);
        file_ = (dir_ / "data.txt").string();
        std::ofstream(file_) << "content\n";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
    std::string file_;
};

TEST_F(CrtStreamsTest, EveryOpeningFunctionGivesACloseOnExecStream)
{
    FILE* a = std::fopen(file_.c_str(), "r");
    ASSERT_NE(a, nullptr);
    EXPECT_TRUE(isCloseOnExec(a));
    EXPECT_FALSE(childSeesDescriptor(::fileno(a)));

    FILE* b = fopen64(file_.c_str(), "rb");
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(isCloseOnExec(b));

    // A mode whose flag part is too long for the added letter still ends close-on-exec, after the open.
    FILE* c = std::fopen(file_.c_str(), "r+bmxcb");
    if (c) { // the C library may refuse the letters; what it opens must not be inherited
        EXPECT_TRUE(isCloseOnExec(c));
        std::fclose(c);
    }

    FILE* d = std::freopen(file_.c_str(), "r", a);
    ASSERT_NE(d, nullptr);
    EXPECT_TRUE(isCloseOnExec(d));

    int fd = ::open(file_.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(childSeesDescriptor(fd)); // a plain descriptor is inherited ...
    FILE* e = ::fdopen(fd, "r");
    ASSERT_NE(e, nullptr);
    EXPECT_TRUE(isCloseOnExec(e)); // ... until it becomes a stream of the C runtime
    EXPECT_FALSE(childSeesDescriptor(fd));

    std::fclose(d);
    std::fclose(b);
    std::fclose(e);
}

TEST_F(CrtStreamsTest, SharedLibrariesOpenThroughTheProgramsDefinitions)
{
    // The C++ library opens its file streams with fopen64 from its own shared object.
    std::ifstream in(file_);
    ASSERT_TRUE(in.is_open());
    bool found = false;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(entry.path(), ec);
        if (ec || target != std::filesystem::path(file_))
            continue;
        int fd = std::stoi(entry.path().filename().string());
        found = true;
        int flags = ::fcntl(fd, F_GETFD);
        EXPECT_TRUE(flags >= 0 && (flags & FD_CLOEXEC)) << "descriptor " << fd;
    }
    EXPECT_TRUE(found);
}

TEST_F(CrtStreamsTest, StandardStreamsStayInheritable)
{
    // Reopening a standard stream keeps it for children: they are given the standard streams on purpose.
    int saved = ::dup(2);
    ASSERT_GE(saved, 0);
    ASSERT_NE(std::freopen(file_.c_str(), "a", stderr), nullptr);
    int flags = ::fcntl(2, F_GETFD);
    EXPECT_EQ(flags & FD_CLOEXEC, 0);
    std::fflush(stderr);
    ::dup2(saved, 2);
    ::close(saved);
}

} // namespace
