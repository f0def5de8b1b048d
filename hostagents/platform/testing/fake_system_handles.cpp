/*
 * Plays the system's handle table from lists that a test fills in. The handles it gives out are
 * plain numbers: openProcess and duplicateHandle record in given_ which process and handle value
 * each stands for, the object queries follow that record to the object, and closeHandle removes
 * it. Object queries on other handles go to SystemHandlesImpl, while duplicateHandle and
 * closeHandle refuse them. One mutex guards the tables and counters, and one condition variable
 * serves both a held name query and the test waiting for it.
 */
#include "hostagents/platform/testing/fake_system_handles.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/system_handles_impl.h"
#include "hostagents/platform/win32_errors.h"

#include <algorithm>

namespace platform::testing {

namespace {

// Marks a process handle in given_, in the place of a handle value, so a test must not add a
// handle with this value.
constexpr uint64_t kProcessHandle = ~0ull;

} // namespace

FakeSystemHandles::FakeSystemHandles() { setSystemHandles(this); }

FakeSystemHandles::~FakeSystemHandles()
{
    // Wakes held queries but does not wait for them to return; their threads must be finished with
    // this object before it goes.
    releaseHeldNames();
    setSystemHandles(nullptr);
}

void FakeSystemHandles::addProcess(uint32_t processId, const std::wstring& exeFile)
{
    std::lock_guard<std::mutex> lock(mutex_);
    processes_.push_back({processId, exeFile});
}

// Numbers types from 1 in order of first use: "File", "Event", "File" give 1, 2, 1. Expects mutex_
// to be held.
uint16_t FakeSystemHandles::typeIndex(const std::wstring& typeName)
{
    auto found = std::find(typeNames_.begin(), typeNames_.end(), typeName);
    if (found != typeNames_.end())
        return static_cast<uint16_t>(found - typeNames_.begin() + 1);
    typeNames_.push_back(typeName);
    return static_cast<uint16_t>(typeNames_.size());
}

void FakeSystemHandles::addHandle(uint32_t processId, uint64_t handleValue, uint32_t grantedAccess,
                                  const std::wstring& typeName, const std::wstring& objectName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.push_back({processId, handleValue, grantedAccess, typeIndex(typeName)});
    // Adding the same process and value twice lists two entries, but the later type and object
    // name replace the earlier ones.
    objects_[{processId, handleValue}] = {typeName, objectName};
}

void FakeSystemHandles::holdName(const std::wstring& objectName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    held_.insert(objectName);
    holding_ = true;
}

void FakeSystemHandles::releaseHeldNames()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // The names stay in held_, so a later holdName of any name holds these again too.
    holding_ = false;
    changed_.notify_all();
}

void FakeSystemHandles::waitUntilHeld()
{
    std::unique_lock<std::mutex> lock(mutex_);
    // heldQueries_ only grows, so once one query has been held this returns at once, even after a
    // release.
    changed_.wait(lock, [&] { return heldQueries_ > 0; });
}

int FakeSystemHandles::processesOpened() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return processesOpened_;
}

int FakeSystemHandles::typeQueries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return typeQueries_;
}

int FakeSystemHandles::nameQueries() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return nameQueries_;
}

size_t FakeSystemHandles::openHandles() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return given_.size();
}

uint32_t FakeSystemHandles::queryHandles(std::vector<SystemHandleEntry>& entries)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // On a failing status the caller's list is left untouched.
    if (handlesStatus != STATUS_SUCCESS)
        return handlesStatus;
    entries = entries_;
    return STATUS_SUCCESS;
}

uint32_t FakeSystemHandles::queryObjectName(HANDLE object, std::wstring& name)
{
    std::unique_lock<std::mutex> lock(mutex_);
    ++nameQueries_;
    auto given = given_.find(reinterpret_cast<uintptr_t>(object));
    if (given == given_.end()) {
        // Unlocked first, so a slow query of a real handle does not keep other threads out of the
        // fake.
        lock.unlock();
        return SystemHandlesImpl().queryObjectName(object, name); // one of the process's own, a volume say
    }
    // Nothing is erased from objects_, so this reference outlasts the wait below, during which the
    // mutex is free and the handle may be closed. A process handle finds no object and gets an
    // empty name.
    const Object& found = objects_[given->second];
    if (holding_ && held_.count(found.name)) {
        // Counted before waiting, so the test in waitUntilHeld can go on. The condition is checked
        // again on each wake-up because this notification reaches other held queries as well.
        ++heldQueries_;
        changed_.notify_all();
        changed_.wait(lock, [&] { return !holding_; });
    }
    name = found.name;
    return STATUS_SUCCESS;
}

uint32_t FakeSystemHandles::queryObjectTypeName(HANDLE object, std::wstring& typeName)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ++typeQueries_;
    auto given = given_.find(reinterpret_cast<uintptr_t>(object));
    if (given == given_.end())
        return SystemHandlesImpl().queryObjectTypeName(object, typeName);
    typeName = objects_[given->second].typeName;
    return STATUS_SUCCESS;
}

bool FakeSystemHandles::processSnapshot(std::vector<ProcessEntry>& processes)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (snapshotFails) {
        setLastError(ERROR_ACCESS_DENIED);
        return false;
    }
    processes.clear();
    // A process left out here for its empty name can still be opened by openProcess.
    for (const auto& process : processes_)
        if (!process.exeFile.empty())
            processes.push_back(process);
    return true;
}

HANDLE FakeSystemHandles::openProcess(uint32_t processId)
{
    std::lock_guard<std::mutex> lock(mutex_);
    bool known = std::any_of(processes_.begin(), processes_.end(),
                             [&](const ProcessEntry& process) { return process.processId == processId; });
    if (!known) {
        setLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    ++processesOpened_;
    // Numbers are not used again, so a closed handle stays unknown.
    uintptr_t handle = next_++;
    given_[handle] = {processId, kProcessHandle};
    return reinterpret_cast<HANDLE>(handle);
}

bool FakeSystemHandles::duplicateHandle(HANDLE process, uint64_t handleValue, HANDLE& duplicate)
{
    std::lock_guard<std::mutex> lock(mutex_);
    auto owner = given_.find(reinterpret_cast<uintptr_t>(process));
    // The handle must have been given out here, stand for a process and not a duplicate, and that
    // process must own the value.
    if (owner == given_.end() || owner->second.second != kProcessHandle ||
        !objects_.count({owner->second.first, handleValue})) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    uintptr_t handle = next_++;
    // For process 7 owning 0x44, a first openProcess gives 0x1000 and the duplicate is 0x1001,
    // recorded as (7, 0x44).
    given_[handle] = {owner->second.first, handleValue};
    duplicate = reinterpret_cast<HANDLE>(handle);
    return true;
}

bool FakeSystemHandles::closeHandle(HANDLE handle)
{
    std::lock_guard<std::mutex> lock(mutex_);
    // Nothing erased means the handle was not given out or is already closed, so a second close
    // fails.
    if (given_.erase(reinterpret_cast<uintptr_t>(handle)) == 0) {
        setLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    return true;
}

} // namespace platform::testing
