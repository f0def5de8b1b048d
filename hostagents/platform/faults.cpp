#include "hostagents/platform/faults.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"

#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <vector>

namespace platform {

namespace {

struct Fault {
    uint32_t code;
    unsigned use;       // 0: every use
    std::string object; // empty: whatever the call works on
};

struct FaultTable {
    std::mutex mutex;
    std::map<std::string, std::vector<Fault>> faults;     // set by the test interface
    std::map<std::string, std::vector<Fault>> fileFaults; // read from faults.txt
    std::map<std::string, unsigned> uses;
    std::string loadedFrom;
    std::string loadedText;
    bool loaded = false;
    uint64_t loadedGeneration = 0;
    std::chrono::steady_clock::time_point loadedAt;
};

// Fault points sit on every file call of the copy engine: reading the file at each of them would cost more than the
// copy itself. Written by this process, the file is read again at once; written by another, within this time.
constexpr std::chrono::milliseconds kRereadAfter{100};

FaultTable& table()
{
    // Never destroyed: calls made while the program's statics are torn down (the logger's last writes) still count.
    static FaultTable* t = new FaultTable;
    return *t;
}

// The file is read again while the program runs so that a whole-program test can change faults; its parsed form is
// kept while the text stays the same.
void loadFileLocked(FaultTable& t)
{
    std::string path = platformPath("faults.txt");
    auto now = std::chrono::steady_clock::now();
    uint64_t generation = atomicWriteGeneration();
    if (t.loaded && path == t.loadedFrom && generation == t.loadedGeneration && now - t.loadedAt < kRereadAfter)
        return;
    t.loaded = true;
    t.loadedGeneration = generation;
    t.loadedAt = now;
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
        std::string object;
        std::getline(words >> std::ws, object);
        t.fileFaults[call].push_back({static_cast<uint32_t>(code), use, object});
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
            if (f.object.empty() && (f.use == 0 || f.use == use))
                return f.code;
    }
    return std::nullopt;
}

std::optional<uint32_t> injectedFaultOn(const std::string& call, const std::string& object)
{
    FaultTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    loadFileLocked(t);
    auto it = t.fileFaults.find(call);
    if (it == t.fileFaults.end())
        return std::nullopt;
    // Uses are counted only for objects that have a fault: a copy opens millions of files.
    std::optional<unsigned> use;
    for (const Fault& f : it->second) {
        if (f.object != object)
            continue;
        if (!use)
            use = ++t.uses[call + '\n' + object];
        if (f.use == 0 || f.use == *use)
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
    t.faults[call].push_back({code, use, {}});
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
    t.loaded = false;
}

} // namespace platform
