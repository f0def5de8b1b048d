// The owner and access list of the files prepared for a virtual machine, and of their folders, so that the
// hypervisor can open them for the new machine.
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"

#include "hostagents/platform/computer_name.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/object_security.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

namespace {

constexpr const char* kPermissionStep = "setPermissionOnFiles";

bool isPermissionSeparator(char c) { return c == '\\' || c == '/'; }

// The folder that holds a path: runs of separators made one, a trailing one dropped unless after a drive root, then
// the last element removed. Empty when the path has no folder.
std::string folderOfPreparedFile(const std::string& path)
{
    std::string text;
    for (char c : path) {
        if (isPermissionSeparator(c) && !text.empty() && isPermissionSeparator(text.back()))
            continue;
        text += c;
    }
    const bool driveRoot = text.size() == 3 && text[1] == ':' && isPermissionSeparator(text[2]);
    if (!driveRoot && text.size() > 1 && isPermissionSeparator(text.back()))
        text.pop_back();
    const size_t last = text.find_last_of("\\/");
    if (last == std::string::npos)
        return std::string();
    // A file right below a drive root keeps the root's separator ("C:\").
    const bool belowRoot = last == 2 && text[1] == ':';
    return text.substr(0, belowRoot ? last + 1 : last);
}

// An identity the access list names, with the name its log lines give it.
struct PreparedFileAccount {
    platform::Sid sid;
    std::string name;
};

} // namespace

std::string HypervMountService::accountNameOfSid(const platform::Sid& sid)
{
    std::string name, domain;
    if (!platform::lookupAccountSid(sid, name, domain)) {
        SystemError error;
        return "<unknown:" + error.message() + ">";
    }
    return domain.empty() ? name : domain + "\\" + name;
}

void HypervMountService::setPermissionOnFiles(const std::vector<std::string>& files)
{
    if (files.empty())
        return;
    LOG_INFO("HypervMountService::setPermissionOnFiles: Updating permissions on %d files", files.size());

    // The agent's own account owns what it prepared; the host's administrators and the computer's account (where
    // this host has one) may use it too. Nobody else is granted anything: the disks hold a whole machine's data.
    PreparedFileAccount owner{platform::tokenUserSid(), std::string()};
    owner.name = accountNameOfSid(owner.sid);
    PreparedFileAccount administrators;
    platform::convertStringSidToSid(platform::kAdministratorsSid, administrators.sid);
    std::string computerName;
    if (!platform::computerNameNetBios(computerName)) {
        SystemError error;
        LOG_WARN("%s: GetComputerNameW failed: %s", kPermissionStep, error);
    }
    PreparedFileAccount computer{platform::Sid(), computerName + "$"};
    if (!platform::lookupAccountName(computer.name, computer.sid)) {
        SystemError error;
        LOG_WARN("%s: LookupAccountName(%s) failed: %s", kPermissionStep, computer.name, error);
        computer.sid.clear();
    }

    std::vector<platform::Ace> entries;
    for (const auto& [account, label] :
         {std::pair<const PreparedFileAccount*, const char*>{&administrators, "Administrators"},
          {&owner, "Owner"},
          {&computer, "Computer"}}) {
        if (account->sid.empty()) {
            LOG_WARN("%s: AddAccessAllowedAce(%s) failed: %s", kPermissionStep, label,
                     SystemError(static_cast<int32_t>(platform::ERROR_INVALID_SID)));
            continue;
        }
        entries.push_back({platform::ACCESS_ALLOWED_ACE_TYPE, 0, platform::GENERIC_ALL, account->sid});
    }
    const std::vector<uint8_t> acl = platform::buildAcl(entries);

    for (const std::string& file : files) {
        for (const std::string& object : {file, folderOfPreparedFile(file)}) {
            const std::wstring path = platform::fromUtf8(object);
            if (!platform::setNamedSecurityInfo(path, platform::OWNER_SECURITY_INFORMATION, owner.sid, nullptr)) {
                SystemError error;
                const PreparedFileAccount* tried = &owner;
                bool failed = true;
                if (error.code() == static_cast<int32_t>(platform::ERROR_INVALID_OWNER) && !computer.sid.empty()) {
                    tried = &computer;
                    failed = !platform::setNamedSecurityInfo(path, platform::OWNER_SECURITY_INFORMATION, computer.sid,
                                                             nullptr);
                    if (failed)
                        error = SystemError();
                } else if (error.code() == static_cast<int32_t>(platform::ERROR_INVALID_OWNER)) {
                    tried = &computer;
                }
                if (failed)
                    LOG_WARN("%s: SetNamedSecurityInfoA(Owner, %s, %s) failed: %s", kPermissionStep, object,
                             tried->name, error);
            }
            if (!platform::setNamedSecurityInfo(path, platform::DACL_SECURITY_INFORMATION, platform::Sid(), &acl)) {
                SystemError error;
                LOG_WARN("%s: SetNamedSecurityInfoA(ACL, %s) failed: %s", kPermissionStep, object, error);
            }
        }
    }
}
