/*
 * Swaps a file's owner and DACL for ones that give the calling user full access, and puts the old
 * ones back from the destructor. The old descriptor is copied into the guard before the new one is
 * written, and the pointer to that copy doubles as the sign that something is left to restore.
 * Each direction opens its own handle from the stored path.
 */
#include "hostagents/velmor/src/security_reset_guard.h"

#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {

constexpr uint32_t kSavedSize = 65536;
using platform::kShareAll;
// Backup semantics lets directories be opened too; the reparse flag opens a link itself and not
// its target.
constexpr uint32_t kFlags =
    platform::FILE_FLAG_BACKUP_SEMANTICS | platform::FILE_FLAG_OPEN_REPARSE_POINT | platform::FILE_FLAG_OPEN_NO_RECALL;
constexpr uint32_t kOwnerAndDacl = platform::OWNER_SECURITY_INFORMATION | platform::DACL_SECURITY_INFORMATION;

struct HandleCloser {
    platform::HANDLE handle;
    ~HandleCloser()
    {
        if (handle != platform::INVALID_HANDLE_VALUE) {
            // The close must not replace the last error that the caller reads after a false
            // return.
            platform::ErrorPreserver keep;
            platform::closeHandle(handle);
        }
    }
};

} // namespace

SecurityResetGuard::~SecurityResetGuard() { restore(); }

bool SecurityResetGuard::setDefaultSecurityDescriptor(const std::wstring& path)
{
    // Set before anything can fail, so used() reports the attempt even when nothing was saved.
    path_ = path;
    platform::Sid caller = platform::tokenUserSid();
    HandleCloser file{platform::createFileW(path, platform::WRITE_OWNER | platform::WRITE_DAC | platform::READ_CONTROL,
                                            kShareAll, platform::OPEN_EXISTING, kFlags)};
    if (file.handle == platform::INVALID_HANDLE_VALUE)
        return false;
    std::vector<uint8_t> saved(kSavedSize);
    uint32_t needed = 0;
    if (!platform::getUserObjectSecurity(file.handle, kOwnerAndDacl, saved.data(), kSavedSize, &needed))
        return false;
    saved.resize(needed);
    // Stored before the write below, so restore() also runs when that write fails.
    saved_ = std::move(saved);
    savedOwnerAndDacl_ = saved_.data();

    platform::SecurityDescriptorParts temporary;
    temporary.owner = caller;
    // Without this bit the descriptor would count as having no DACL.
    temporary.control = platform::SE_DACL_PRESENT;
    platform::Ace everything;
    everything.mask = platform::GENERIC_ALL;
    everything.sid = caller;
    temporary.dacl = platform::buildAcl({everything});
    std::vector<uint8_t> bytes = platform::buildSecurityDescriptor(temporary);
    return platform::setUserObjectSecurity(file.handle, kOwnerAndDacl, bytes.data(), bytes.size());
}

void SecurityResetGuard::restore()
{
    if (path_.empty() || savedOwnerAndDacl_ == nullptr)
        return;
    platform::ErrorPreserver keep;
    HandleCloser file{platform::createFileW(path_, platform::WRITE_OWNER | platform::WRITE_DAC, kShareAll,
                                            platform::OPEN_EXISTING, kFlags)};
    if (file.handle == platform::INVALID_HANDLE_VALUE ||
        !platform::setUserObjectSecurity(file.handle, kOwnerAndDacl, savedOwnerAndDacl_, saved_.size())) {
        SystemError error;
        LOG_WARN("Failed to reset owner and DACL for %W: %s\n", path_, error);
    }
    // Cleared after a failure too: restoring is tried once.
    savedOwnerAndDacl_ = nullptr;
}
