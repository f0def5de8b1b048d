#include "hostagents/zurozira/jobs/backup/records/smb_mount_req.h"

#include "hostagents/zurozira/jobs/backup/records/mount_prop_value.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"

bool SMBMountReq::readMountProps(const NasMountReq& request)
{
    *this = SMBMountReq();
    sharePath_ = request.getSharePath();
    serverName_ = request.getServerName();
    userName_ = request.getUserName();
    password_ = request.getPassword();
    static const struct {
        const char* name;
        std::string SMBMountReq::*field;
    } texts[] = {{"sec", &SMBMountReq::sec_},
                 {"dir_mode", &SMBMountReq::dirMode_},
                 {"file_mode", &SMBMountReq::fileMode_},
                 {"domain", &SMBMountReq::domain_},
                 {"ip", &SMBMountReq::ip_},
                 {"servernetbiosname", &SMBMountReq::serverNetbiosName_},
                 {"iocharset", &SMBMountReq::ioCharset_},
                 {"cache", &SMBMountReq::cache_},
                 {"opaqueoptions", &SMBMountReq::opaqueOptions_}};
    static const struct {
        const char* name;
        int64_t SMBMountReq::*field;
    } numbers[] = {{"rsize", &SMBMountReq::rsize_}, {"wsize", &SMBMountReq::wsize_},
                   {"uid", &SMBMountReq::uid_},     {"gid", &SMBMountReq::gid_},
                   {"port", &SMBMountReq::port_},   {"actimeo", &SMBMountReq::acTimeo_}};
    static const struct {
        const char* name;
        bool SMBMountReq::*field;
    } flags[] = {{"ro", &SMBMountReq::readOnly_},
                 {"hard", &SMBMountReq::hard_},
                 {"forceuid", &SMBMountReq::forceUid_},
                 {"forcegid", &SMBMountReq::forceGid_},
                 {"guest", &SMBMountReq::guest_},
                 {"setuids", &SMBMountReq::setUids_},
                 {"perm", &SMBMountReq::perm_},
                 {"mapchars", &SMBMountReq::mapChars_},
                 {"noacl", &SMBMountReq::noAcl_},
                 {"cifsacl", &SMBMountReq::cifsAcl_},
                 {"ignorecase", &SMBMountReq::ignoreCase_},
                 {"brl", &SMBMountReq::brl_},
                 {"serverino", &SMBMountReq::serverIno_},
                 {"unix", &SMBMountReq::unix_},
                 {"user_xattr", &SMBMountReq::userXattr_},
                 {"fsc", &SMBMountReq::fsc_},
                 {"multiuser", &SMBMountReq::multiUser_},
                 {"posixpaths", &SMBMountReq::posixPaths_}};
    for (const NasMountProp& prop : request.getMountProps()) {
        for (const auto& text : texts)
            if (prop.propName == text.name)
                this->*text.field = prop.propValue;
        for (const auto& number : numbers)
            if (prop.propName == number.name)
                this->*number.field = mountPropNumber(prop.propValue);
        for (const auto& flag : flags)
            if (prop.propName == flag.name)
                this->*flag.field = mountPropFlag(prop.propValue);
    }
    return false;
}
