#include "hostagents/platform/faults.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <map>
#include <mutex>
#include <sstream>
#include <time.h>
#include <unordered_map>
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
    // Every use of every call is counted (a fault may name its use); entries stay once made, so that the counters
    // threads keep pointers to live as long as the table.
    std::map<std::string, std::atomic<unsigned>> uses;
    std::string loadedFrom;
    std::string loadedText;
    bool loaded = false;
    uint64_t loadedGeneration = 0;
    std::chrono::steady_clock::time_point loadedAt;
    // What a call may read without the lock: whether any fault is set at all, and when and for which root (the
    // environment's own text, which a change of the variable replaces) the file was last read.
    std::atomic<bool> armed{false};
    std::atomic<int64_t> loadedAtCoarse{0};
    std::atomic<uint64_t> checkedGeneration{~uint64_t{0}};
    std::atomic<const char*> loadedRoot{nullptr};
};

// Fault points sit on every file call of the copy engine: reading the file at each of them would cost more than the
// copy itself. Written by this process, the file is read again at once; written by another, within this time.
constexpr std::chrono::milliseconds kRereadAfter{100};

// The quiet path's clock: read on every file call, where a tick of the kernel's (a few milliseconds) is close
// enough against the time the file is kept.
int64_t coarseNanoseconds()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return int64_t{now.tv_sec} * 1000000000 + now.tv_nsec;
}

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
    t.loadedAtCoarse.store(coarseNanoseconds());
    t.checkedGeneration.store(generation);
    t.loadedRoot.store(platformRootVariable());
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
    t.armed.store(!t.faults.empty() || !t.fileFaults.empty());
}

// Whether a call may pass without the table's lock: no fault is set, and the file was read lately, for this root,
// and not written by this process since.
bool quietLately(const FaultTable& t)
{
    if (t.armed.load())
        return false;
    const int64_t window = std::chrono::nanoseconds(kRereadAfter).count();
    return coarseNanoseconds() - t.loadedAtCoarse.load() < window &&
           t.checkedGeneration.load() == atomicWriteGeneration() && t.loadedRoot.load() == platformRootVariable();
}

// The call's use counter; each thread keeps the ones it met, so that counting takes no lock.
struct CallNameHash {
    using is_transparent = void;
    size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
};

std::atomic<unsigned>& usesOf(FaultTable& t, std::string_view call)
{
    // Most calls name themselves by a literal, met again at the same address: the counters met last are found by
    // it, the bytes compared (a name made at run time may reuse a buffer), before the name is hashed.
    struct Recent {
        const char* at = nullptr; // where the caller's name was
        std::string_view name;    // the name as `known` keeps it
        std::atomic<unsigned>* counter = nullptr;
    };
    thread_local std::array<Recent, 32> recent;
    Recent& slot = recent[(reinterpret_cast<uintptr_t>(call.data()) >> 3) % recent.size()];
    if (slot.counter && slot.at == call.data() && slot.name == call)
        return *slot.counter;
    thread_local std::unordered_map<std::string, std::atomic<unsigned>*, CallNameHash, std::equal_to<>> known;
    auto found = known.find(call);
    if (found == known.end()) {
        std::lock_guard<std::mutex> lock(t.mutex);
        found = known.emplace(std::string(call), &t.uses[std::string(call)]).first;
    }
    slot = {call.data(), found->first, found->second};
    return *found->second;
}

} // namespace

std::optional<uint32_t> injectedFault(std::string_view callName)
{
    FaultTable& t = table();
    const unsigned use = ++usesOf(t, callName);
    if (quietLately(t))
        return std::nullopt;
    const std::string call(callName);
    std::lock_guard<std::mutex> lock(t.mutex);
    loadFileLocked(t);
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
    if (quietLately(t))
        return std::nullopt;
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

bool faultSetFor(const std::string& call)
{
    FaultTable& t = table();
    if (quietLately(t))
        return false;
    std::lock_guard<std::mutex> lock(t.mutex);
    loadFileLocked(t);
    return t.faults.count(call) != 0 || t.fileFaults.count(call) != 0;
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
    t.armed.store(true);
}

void clearFaults()
{
    FaultTable& t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    t.faults.clear();
    t.fileFaults.clear();
    for (auto& use : t.uses)
        use.second.store(0);
    t.loadedFrom.clear();
    t.loadedText.clear();
    t.loaded = false;
    t.armed.store(false);
    t.loadedAtCoarse.store(0);
}

} // namespace platform
