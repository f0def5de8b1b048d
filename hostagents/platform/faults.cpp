#include "hostagents/platform/faults.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"

#include <cerrno>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace platform {

namespace {

struct Fault {
    uint32_t code;
    unsigned use; // 0: every use
};

struct FaultTable {
    std::mutex mutex;
    std::map<std::string, std::vector<Fault>> faults;     // set by the test interface
    std::map<std::string, std::vector<Fault>> fileFaults; // read from faults.txt
    std::map<std::string, unsigned> uses;
    std::string loadedFrom;
    std::string loadedText;
};

FaultTable& table()
{
    // Never destroyed: calls made while the program's statics are torn down (the logger's last writes) still count.
    static FaultTable* t = new FaultTable;
    return *t;
}

// The file is read on each use so that a whole-program test can change faults while the program runs;
// its parsed form is kept while the text stays the same.
void loadFileLocked(FaultTable& t)
{
    std::string path = platformPath("faults.txt");
    std::string text;
    if (!readWholeFile(path, text))
        text.clear();
    if (path == t.loadedFrom && text == t.loadedText)
        return;
    t.fileFaults.clear();
    t.loadedFrom = path;
    t.loadedText = text;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string call;
        uint64_t code = 0;
        unsigned use = 0;
        if (!(words >> call) || call[0] == '#' || !(words >> code))
            continue;
        words >> use;
        t.fileFaults[call].push_back({static_cast<uint32_t>(code), use});
    }
}

} // namespace

std::optional<uint32_t> injectedFault(const std::string& call)
{
    FaultTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    loadFileLocked(t);
    unsigned use = ++t.uses[call];
    for (const auto* faults : {&t.faults, &t.fileFaults}) {
        auto it = faults->find(call);
        if (it == faults->end())
            continue;
        for (const Fault& f : it->second)
            if (f.use == 0 || f.use == use)
                return f.code;
    }
    return std::nullopt;
}

bool failsByFault(const std::string& call)
{
    auto code = injectedFault(call);
    if (!code)
        return false;
    setLastError(*code);
    errno = errnoFromWsa(*code);
    return true;
}

void setFault(const std::string& call, uint32_t code, unsigned use)
{
    FaultTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.faults[call].push_back({code, use});
}

void clearFaults()
{
    FaultTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.faults.clear();
    t.fileFaults.clear();
    t.uses.clear();
    t.loadedFrom.clear();
    t.loadedText.clear();
}

} // namespace platform
