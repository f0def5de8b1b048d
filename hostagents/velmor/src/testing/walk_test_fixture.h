#pragma once
// Trees under a fresh platform root for the tests of the file-system walk: the source root C:\data\src and the
// target root C:\data\dst, options for a walk of both (small pools), the whole copy job run through the work runner
// with the producer the factory picks, and the two trees compared by rsync.
#include "hostagents/velmor/src/testing/copy_test_fixture.h"

#include <cstdint>
#include <memory>
#include <string>

class FilesystemProcessor;
class WorkQueue;

class WalkTestFixture : public CopyTestFixture {
protected:
    void SetUp() override;
    // Fresh options for a walk of the two roots (the trees stay as they are).
    void freshOptions();

    // One attempt of the copy job; its exit code.
    int32_t runCopy();
    // The same in a child process, given at most the seconds: its exit code, or -1 when it had to be killed (a
    // copy that hangs fails the test instead of holding it). The child's log is not caught.
    int32_t runCopyWithin(int seconds);
    // The walk alone on the test's thread, on a queue that nobody drains (small trees only); its result. The queue
    // and the walk stay for the test to look at.
    int32_t walkWithoutWorkers();
    // Runs the job and answers how many work items it made.
    uint64_t itemsMadeByCopy(int32_t& result);
    // The itemised lines of `rsync -naHAXci --delete src/<tree>/ dst/<tree>/` (the platform's own attributes
    // aside): empty when the trees are equal.
    std::string treeDifferences(const std::string& tree = "tree");
    // The same from root to root (src/ and dst/, the roots' own metadata compared too), the target's engine folder
    // .talvoro left out.
    std::string rootDifferences();
    // Runs a shell command with the host folder of C:\data as the working directory; its exit status.
    int shell(const std::string& command);
    // How many times the text is in the log.
    size_t count(const std::string& text) { return logCount(text); }

    std::shared_ptr<WorkQueue> queue;
    std::shared_ptr<FilesystemProcessor> walk;

private:
    std::string rsyncDifferences(const std::string& options, const std::string& from, const std::string& to);
};
