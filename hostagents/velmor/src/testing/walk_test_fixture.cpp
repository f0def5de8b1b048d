#include "hostagents/velmor/src/testing/walk_test_fixture.h"

#include "hostagents/velmor/src/filesystem_processor.h"
#include "hostagents/velmor/src/hardlink_map.h"
#include "hostagents/velmor/src/in_flight_items.h"
#include "hostagents/velmor/src/listing_index.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/velmor/src/work_runner.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

void WalkTestFixture::SetUp()
{
    CopyTestFixture::SetUp();
    std::filesystem::create_directories(hostFile("src"));
    std::filesystem::create_directories(hostFile("dst"));
    freshOptions();
}

void WalkTestFixture::freshOptions()
{
    VelmorOptions::release();
    options = VelmorOptions::instance();
    statistics = &options->statistics;
    options->sourcePath = L"C:\\data\\src";
    options->targetPath = L"C:\\data\\dst";
    options->fileSet.sourceRoot = options->sourcePath;
    options->fileSet.targetRoot = options->targetPath;
    options->directIoThreshold = std::numeric_limits<uint64_t>::max();
    options->chunkSize = uint64_t(1) << 30;
    options->minSplitSize = uint64_t(1) << 30;
    options->scanThreads = 3;
    options->statThreads = 3;
    options->ioThreads = 3;
}

int32_t WalkTestFixture::runCopy()
{
    // As a job does: the listings of the target that the run before kept, kept again for the next run. The file
    // lies beside the two trees, so that comparing them never meets it.
    const std::wstring indexFile = L"C:\\data\\listing_index";
    auto index = std::make_shared<ListingIndex>();
    index->load(indexFile, options->targetPath);
    options->listingIndex = index;
    WorkRunner runner;
    const int32_t result = runner.run();
    index->save();
    return result;
}

int32_t WalkTestFixture::runCopyWithin(int seconds)
{
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(runCopy() & 0xff);
    int status = 0;
    for (int polls = 0; polls < seconds * 100; ++polls) {
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        ::usleep(10000);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return -1;
}

int32_t WalkTestFixture::walkWithoutWorkers()
{
    HardlinkMap::discard();
    queue = std::make_shared<WorkQueue>();
    walk = std::make_shared<FilesystemProcessor>(options->sourcePath, options->targetPath, queue);
    return walk->run();
}

uint64_t WalkTestFixture::itemsMadeByCopy(int32_t& result)
{
    // Ids are handed out in order and never reused: the ids used up between two markers are the items made.
    uint64_t before = InFlightItems::nextId();
    result = runCopy();
    return InFlightItems::nextId() - before - 1;
}

std::string WalkTestFixture::treeDifferences(const std::string& tree)
{
    return rsyncDifferences("", hostFile("src/" + tree), hostFile("dst/" + tree));
}

std::string WalkTestFixture::rootDifferences()
{
    return rsyncDifferences("--exclude=/.talvoro ", hostFile("src"), hostFile("dst"));
}

std::string WalkTestFixture::rsyncDifferences(const std::string& options, const std::string& from,
                                              const std::string& to)
{
    // The platform keeps what Windows has and Linux lacks (creation times, attribute bits, short names) in its own
    // user.zurozira.* attributes of the target; every other extended attribute is compared.
    std::string command =
        "rsync -naHAXci --delete --filter='-x user.zurozira.*' " + options + "'" + from + "/' '" + to + "/' 2>&1";
    std::string output;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "rsync could not start";
    std::array<char, 4096> buffer{};
    size_t got = 0;
    while ((got = std::fread(buffer.data(), 1, buffer.size(), pipe)) != 0)
        output.append(buffer.data(), got);
    int status = ::pclose(pipe);
    if (status != 0)
        output += "rsync ended with status " + std::to_string(status);
    return output;
}

int WalkTestFixture::shell(const std::string& command)
{
    std::string full = "cd '" + hostFile("") + "' && " + command;
    return std::system(full.c_str());
}
