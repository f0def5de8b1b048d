// Writes an index file through IndexFileIo on the platform root of ZUROZIRA_PLATFORM_ROOT, from one or more
// threads, and prints the seconds it took, the uncompressed bytes and the process's peak resident size.
//   zur-index-file-bench write <entries> <threads> <Windows path of the index>
//   zur-index-file-bench text <entries>          the same text on standard output (for gzip)
#include "hostagents/velmor/src/index_file_io.h"
#include "hostagents/zurozira/flr/index_file_format.h"
#include "rux/common/utils/encoding.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Entry n: a file in one of 1000 folders, with a size and times that vary.
std::wstring entryPath(uint64_t n)
{
    return L"C:\\Users\\someone\\Documents\\project " + std::to_wstring(n % 1000) + L"\\report-" + std::to_wstring(n) +
           L".docx";
}

int64_t entrySize(uint64_t n) { return static_cast<int64_t>((n * 7919) % 10000000); }
int64_t entryTime(uint64_t n) { return 1600000000000LL + static_cast<int64_t>(n * 1237); }

} // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "text") {
        uint64_t entries = std::strtoull(argv[2], nullptr, 10);
        std::string text = std::string(kIndexStartLine) + kIndexFullLine + kIndexColumnLine;
        std::fwrite(text.data(), 1, text.size(), stdout);
        for (uint64_t n = 0; n < entries; ++n) {
            std::string line = indexEntryPrefix('C', entrySize(n), entryTime(n), entryTime(n) + 5, 'F') +
                               indexPathText(wideToUtf8(entryPath(n))) + "\n";
            std::fwrite(line.data(), 1, line.size(), stdout);
        }
        std::fputs(kIndexEndLine, stdout);
        return 0;
    }
    if (argc != 5 || std::string(argv[1]) != "write") {
        std::fprintf(stderr, "usage: %s write <entries> <threads> <index path> | text <entries>\n", argv[0]);
        return 2;
    }
    uint64_t entries = std::strtoull(argv[2], nullptr, 10);
    unsigned threads = static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10));
    IndexFileIo index(utf8ToWide(argv[4]), UINT64_MAX, L"C:\\", L"E:\\stage", L"");
    auto begin = std::chrono::steady_clock::now();
    index.start(true, IndexFileIo::kNoPreviousTime);
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            for (uint64_t n = t; n < entries; n += threads)
                index.addEntry('C', 'F', entryPath(n), entrySize(n), entryTime(n), entryTime(n) + 5);
        });
    }
    for (auto& worker : workers)
        worker.join();
    index.finish();
    index.close();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld\n", seconds, usage.ru_maxrss);
    return 0;
}
