#pragma once
// A handle table made up by a test: processes with their names, handles with their access, type and object name.
// Installed for the life of the object. A name query can be held until the test releases it. Handles it did not
// give out (the process's own, a volume opened by path) are answered as the real table answers them.
#include "hostagents/platform/system_handles.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

namespace platform::testing {

class FakeSystemHandles final : public SystemHandles {
public:
    FakeSystemHandles();
    ~FakeSystemHandles() override;

    // A process listed in the snapshot (an empty name leaves it out of the snapshot).
    void addProcess(uint32_t processId, const std::wstring& exeFile);
    // A handle of a process; a process that was never added with addProcess cannot be opened.
    void addHandle(uint32_t processId, uint64_t handleValue, uint32_t grantedAccess, const std::wstring& typeName,
                   const std::wstring& objectName);
    // Name queries of this object wait until releaseHeldNames.
    void holdName(const std::wstring& objectName);
    void releaseHeldNames();
    // Blocks until a query of a held name has started.
    void waitUntilHeld();

    uint32_t handlesStatus = STATUS_SUCCESS;
    bool snapshotFails = false;

    // What the caller did.
    int processesOpened() const;
    int typeQueries() const;
    int nameQueries() const;
    // Handles given out and not closed yet (process handles and duplicates).
    size_t openHandles() const;

    uint32_t queryHandles(std::vector<SystemHandleEntry>& entries) override;
    uint32_t queryObjectName(HANDLE object, std::wstring& name) override;
    uint32_t queryObjectTypeName(HANDLE object, std::wstring& typeName) override;
    bool processSnapshot(std::vector<ProcessEntry>& processes) override;
    HANDLE openProcess(uint32_t processId) override;
    bool duplicateHandle(HANDLE process, uint64_t handleValue, HANDLE& duplicate) override;
    bool closeHandle(HANDLE handle) override;

private:
    struct Object {
        std::wstring typeName;
        std::wstring name;
    };
    uint16_t typeIndex(const std::wstring& typeName);

    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<ProcessEntry> processes_;
    std::vector<SystemHandleEntry> entries_;
    std::map<std::pair<uint32_t, uint64_t>, Object> objects_;
    std::vector<std::wstring> typeNames_;
    std::set<std::wstring> held_;
    bool holding_ = false;
    int heldQueries_ = 0;
    std::map<uintptr_t, std::pair<uint32_t, uint64_t>> given_; // handle -> (process, value); value 0 for processes
    uintptr_t next_ = 0x1000;
    int processesOpened_ = 0;
    int typeQueries_ = 0;
    int nameQueries_ = 0;
};

} // namespace platform::testing
