#pragma once
// The handle table over /proc: the handles of a process are the descriptors in /proc/<pid>/fd; a descriptor opened
// for writing (its fdinfo flags) has FILE_GENERIC_WRITE, one for reading FILE_GENERIC_READ. A descriptor of a path
// is a "File", its name the path as the volumes give it (\Device\HarddiskVolumeN\...); pipes, sockets and
// anonymous inodes have types of their own ("Pipe", "Socket", "eventfd" ...). Process names are the executables'
// (/proc/<pid>/exe) with ".exe" added; OpenProcess is a pidfd and DuplicateHandle pidfd_getfd.
#include "hostagents/platform/system_handles.h"

namespace platform {

class SystemHandlesImpl final : public SystemHandles {
public:
    uint32_t queryHandles(std::vector<SystemHandleEntry>& entries) override;
    uint32_t queryObjectName(HANDLE object, std::wstring& name) override;
    uint32_t queryObjectTypeName(HANDLE object, std::wstring& typeName) override;
    bool processSnapshot(std::vector<ProcessEntry>& processes) override;
    HANDLE openProcess(uint32_t processId) override;
    bool duplicateHandle(HANDLE process, uint64_t handleValue, HANDLE& duplicate) override;
    bool closeHandle(HANDLE handle) override;

    // The type index of a descriptor's link text ("/x/y", "pipe:[1]", "anon_inode:[eventfd]") and back.
    static uint16_t typeIndexOfLink(const char* link, size_t length);
    static std::wstring typeName(uint16_t index);
};

} // namespace platform
