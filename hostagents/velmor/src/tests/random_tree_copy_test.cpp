// Whole copies of trees made at random: sparse files, hard links, symbolic links, named pipes, deep folders with
// long names, files changed between runs and while a run copies them, and copies killed at random moments. After
// every run that nothing disturbed, the target must equal the source: rsync finds no difference (content by
// checksum, holes aside) and every file compares equal byte for byte.
#include "hostagents/velmor/src/testing/walk_test_fixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class RandomTreeCopyTest : public WalkTestFixture {
protected:
    void SetUp() override
    {
        WalkTestFixture::SetUp();
        // Only what goes wrong is of interest here: the copies are many and the trees large.
        for (int channel = 0; channel < LogChannel::COUNT; ++channel)
            TalvoroLogger::instance()->setLevel(channel, LogLevel::WARN, true);
        src_ = hostFile("src/tree");
        fs::create_directories(src_);
    }

    // A name as a user may give one: plain, with blanks, accents, a leading dash, or long.
    std::string name(const char* stem)
    {
        static const char* const kForms[] = {"%s%u", "%s %u.txt", "-%s_%u", "\xc3\xa9t\xc3\xa9 %s%u", "%s.%u.tar.gz"};
        char text[64];
        std::snprintf(text, sizeof text, kForms[pick(5)], stem, static_cast<unsigned>(counter_++));
        std::string result = text;
        if (pick(8) == 0)
            result += std::string(180, 'L'); // long, still a valid name
        return result;
    }
    uint32_t pick(uint32_t n) { return std::uniform_int_distribution<uint32_t>(0, n - 1)(random_); }

    std::vector<fs::path> folders()
    {
        std::vector<fs::path> all{src_};
        for (auto it = fs::recursive_directory_iterator(src_); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_directory() && !it->is_symlink())
                all.push_back(it->path());
        return all;
    }
    std::vector<fs::path> regularFiles()
    {
        std::vector<fs::path> all;
        for (auto it = fs::recursive_directory_iterator(src_); it != fs::recursive_directory_iterator(); ++it)
            if (it->is_regular_file() && !it->is_symlink())
                all.push_back(it->path());
        return all;
    }
    fs::path anyFolder()
    {
        std::vector<fs::path> all = folders();
        return all[pick(static_cast<uint32_t>(all.size()))];
    }

    void writeBytes(const fs::path& file, uint64_t offset, size_t count, bool truncate)
    {
        std::string bytes(count, '\0');
        for (size_t at = 0; at < count; at += 8) {
            const uint64_t word = random_() * 0x9E3779B97F4A7C15ull + random_();
            std::memcpy(bytes.data() + at, &word, std::min<size_t>(8, count - at));
        }
        std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary | (truncate ? std::ios::trunc : std::ios::openmode()));
        if (!out.is_open())
            out.open(file, std::ios::out | std::ios::binary);
        out.seekp(static_cast<std::streamoff>(offset));
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    void makeFile(const fs::path& folder)
    {
        fs::path file = folder / name("f");
        switch (pick(4)) {
        case 0: writeBytes(file, 0, 0, true); break;
        case 1: writeBytes(file, 0, 1 + pick(9000), true); break;
        case 2: writeBytes(file, 0, 20000 + pick(60000), true); break;
        default: // sparse: data here and there in a larger length, maybe a short tail of data
            writeBytes(file, 0, 0, true);
            fs::resize_file(file, 65536 + pick(300000));
            for (uint32_t i = 0, n = 1 + pick(3); i < n; ++i)
                writeBytes(file, pick(300000), 1 + pick(10000), false);
            break;
        }
    }
    void makeEntry()
    {
        fs::path folder = anyFolder();
        std::vector<fs::path> files = regularFiles();
        switch (pick(10)) {
        case 0:
        case 1: fs::create_directory(folder / name("d")); break;
        case 2:
            if (!files.empty())
                fs::create_hard_link(files[pick(static_cast<uint32_t>(files.size()))], folder / name("h"));
            break;
        case 3: {
            // Relative links to a file, to a folder, or to nothing at all.
            std::vector<fs::path> all = folders();
            fs::path to = pick(2) && !files.empty() ? files[pick(static_cast<uint32_t>(files.size()))]
                                                    : all[pick(static_cast<uint32_t>(all.size()))];
            std::string text = pick(5) == 0 ? std::string("no such thing") : fs::relative(to, folder).string();
            fs::create_symlink(text, folder / name("l"));
            break;
        }
        case 4: ::mkfifo((folder / name("p")).c_str(), 0640); break;
        default: makeFile(folder); break;
        }
    }
    // A deep chain of folders with long names (the host's limit is not reached).
    void makeDeepChain()
    {
        fs::path folder = src_;
        for (int depth = 0; depth < 9; ++depth) {
            folder /= "deep" + std::to_string(counter_++) + std::string(200, 'x');
            fs::create_directory(folder);
        }
        makeFile(folder);
    }

    // Between runs: anything a user does to a tree.
    void changeSomething()
    {
        std::vector<fs::path> files = regularFiles();
        fs::path file = files.empty() ? fs::path() : files[pick(static_cast<uint32_t>(files.size()))];
        switch (files.empty() ? 0 : pick(12)) {
        case 0: makeEntry(); break;
        case 1: writeBytes(file, pick(static_cast<uint32_t>(fs::file_size(file) + 1)), 1 + pick(5000), false); break;
        case 2: writeBytes(file, 0, pick(70000), true); break;
        case 3: { // a new hole, in the middle or over the tail
            int fd = ::open(file.c_str(), O_WRONLY);
            ::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, pick(8) * 4096, 4096 * (1 + pick(8)));
            ::close(fd);
            break;
        }
        case 4: fs::resize_file(file, pick(400000)); break;
        case 5: fs::remove(file); break;
        case 6: fs::rename(file, anyFolder() / name("moved")); break;
        case 7: {
            fs::path folder = anyFolder();
            if (folder != src_)
                fs::remove_all(folder);
            break;
        }
        case 8: fs::remove(file); fs::create_directory(file); makeFile(file); break;
        case 9: fs::remove(file); ::mkfifo(file.c_str(), 0600); break;
        case 10: fs::permissions(file, fs::perms::owner_read | fs::perms::group_read); break;
        default: { // an older write time, nothing else
            struct timespec times[2] = {{0, UTIME_OMIT}, {1614834367, 0}};
            ::utimensat(AT_FDCWD, file.c_str(), times, 0);
            break;
        }
        }
    }

    static std::string content(const fs::path& file)
    {
        std::ifstream in(file, std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        return in.is_open() ? bytes.str() : std::string("(no such file)");
    }
    // Every regular file of the source compared byte for byte with its copy.
    void expectEqualFiles()
    {
        for (const fs::path& file : regularFiles()) {
            fs::path copy = hostFile("dst/tree") / fs::relative(file, src_);
            EXPECT_TRUE(content(file) == content(copy)) << copy;
        }
    }
    void expectEqualTrees(const char* when)
    {
        SCOPED_TRACE(when);
        EXPECT_EQ(treeDifferences(), "");
        expectEqualFiles();
    }

    // A copy while files are rewritten in place, appended to and given holes, until it ends.
    void copyWhileFilesChange()
    {
        std::vector<fs::path> files = regularFiles();
        std::atomic<bool> done{false};
        std::thread writer([&] {
            std::mt19937 random(static_cast<uint32_t>(files.size()));
            while (!done.load() && !files.empty()) {
                const fs::path& file = files[random() % files.size()];
                std::error_code ignored;
                uint64_t size = fs::file_size(file, ignored);
                std::fstream out(file, std::ios::in | std::ios::out | std::ios::binary);
                if (out.is_open()) {
                    out.seekp(static_cast<std::streamoff>(size ? random() % size : 0));
                    std::string bytes(1 + random() % 8192, static_cast<char>(random()));
                    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200 + random() % 800));
            }
        });
        runCopy();
        done = true;
        writer.join();
    }
    // A copy in a child process, killed at a random moment (or left to end, should it be that quick).
    void copyKilledAtRandom()
    {
        pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0)
            ::_exit(runCopy() & 0xff);
        std::this_thread::sleep_for(std::chrono::milliseconds(pick(400)));
        ::kill(child, SIGKILL);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
    }

    fs::path src_;
    std::mt19937 random_;
    uint64_t counter_ = 0;
};

TEST_F(RandomTreeCopyTest, EveryRunEndsWithTheTargetEqualToTheSource)
{
    for (uint32_t seed : {1u, 2u}) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        random_.seed(seed);
        fs::remove_all(src_);
        fs::remove_all(hostFile("dst/tree"));
        fs::create_directories(src_);
        makeDeepChain();
        for (int i = 0; i < 40; ++i)
            makeEntry();

        ASSERT_EQ(runCopy(), 0) << log.text();
        expectEqualTrees("first copy");
        for (int round = 0; round < 3; ++round) {
            SCOPED_TRACE("round " + std::to_string(round));
            for (int i = 0; i < 12; ++i)
                changeSomething();
            switch (round % 2) {
            case 0: copyWhileFilesChange(); break;
            default: copyKilledAtRandom(); break;
            }
            // Whatever the run before left, a run that nothing disturbs makes the target equal.
            ASSERT_EQ(runCopy(), 0) << log.text();
            expectEqualTrees("after the next quiet run");
            freshOptions();
            log.clear();
        }
    }
}

} // namespace
