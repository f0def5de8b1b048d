/*
 * Reads the SMB settings of a share from name/value properties and renders them as mount option
 * text. Three tables tie property names to members by type (text, number, flag), so that one loop
 * can apply the properties in request order. Values that may not be used are still stored, but the
 * first such property is remembered and makes the read report a refusal. Rendering does not look
 * at that mark, so the caller has to check the result of the read before using the text.
 */
#include "hostagents/zurozira/jobs/backup/records/smb_mount_req.h"

#include "hostagents/zurozira/jobs/backup/records/mount_prop_value.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"

#include <utility>

bool SMBMountReq::readMountProps(const NasMountReq& request)
{
    *this = SMBMountReq();
    sharePath_ = request.getSharePath();
    serverName_ = request.getServerName();
    userName_ = request.getUserName();
    password_ = request.getPassword();
    // Pointers to members, not to one object's fields, so the static table serves every instance.
    // A name found in none of the three tables is ignored without an error.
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
    // Sizes and the port are unsigned: a negative one is no value the share can mean.
    static const int64_t SMBMountReq::*const unsignedNumbers[] = {&SMBMountReq::rsize_, &SMBMountReq::wsize_,
                                                                  &SMBMountReq::port_};
    for (const NasMountProp& prop : request.getMountProps()) {
        for (const auto& text : texts) {
            if (prop.propName != text.name)
                continue;
            this->*text.field = prop.propValue;
            // The second argument is true only for "opaqueoptions", whose value is a whole option
            // text and not the value of a single option.
            if (!mountPropTextAcceptable(prop.propValue, text.field == &SMBMountReq::opaqueOptions_))
                refuse(prop.propName);
        }
        for (const auto& number : numbers) {
            if (prop.propName != number.name)
                continue;
            this->*number.field = mountPropNumber(prop.propValue);
            // Compares member pointers to see whether the number just stored is one of the
            // unsigned ones: "rsize" of -5 is refused, while "uid" of -1 passes and means not set.
            for (const auto field : unsignedNumbers)
                if (field == number.field && this->*field < 0)
                    refuse(prop.propName);
        }
        for (const auto& flag : flags)
            if (prop.propName == flag.name)
                this->*flag.field = mountPropFlag(prop.propValue);
    }
    // A refusal sticks: a later acceptable value for the same property replaces the field but does
    // not clear the name.
    return !refusedProp_.empty();
}

void SMBMountReq::refuse(const std::string& name)
{
    // Keeps the first name, so that the report points at the earliest offending property.
    if (refusedProp_.empty())
        refusedProp_ = name;
}

std::string SMBMountReq::getMountOptionsStr() const
{
    // Returned as given, with no comma added and without even the "ro" or "rw" word.
    if (!opaqueOptions_.empty())
        return opaqueOptions_;
    std::string options;
    // Appends one word for a flag; a null pointer means that this state has no word and adds
    // nothing.
    auto word = [&options](bool on, const char* set, const char* cleared) {
        if (on && set)
            options += std::string(set) + ",";
        else if (!on && cleared)
            options += std::string(cleared) + ",";
    };
    // With every field at its default the flags give
    // "ro,soft,perm,nomapchars,serverino,nouser_xattr,posixpaths,".
    word(readOnly_, "ro", "rw");
    word(hard_, "hard", "soft");
    word(forceGid_, "forcegid", nullptr);
    word(forceUid_, "forceuid", nullptr);
    word(guest_, "guest", nullptr);
    word(perm_, "perm", "noperm");
    word(mapChars_, "mapchars", "nomapchars");
    word(noAcl_, "noacl", nullptr);
    word(cifsAcl_, "cifsacl", nullptr);
    word(ignoreCase_, "ignorecase", nullptr);
    // Like "unix" below, this one is on by default and speaks up only when cleared, as "nobrl".
    word(brl_, nullptr, "nobrl");
    word(serverIno_, "serverino", "noserverino");
    word(unix_, nullptr, "nounix");
    word(userXattr_, "user_xattr", "nouser_xattr");
    word(fsc_, "fsc", nullptr);
    word(multiUser_, "multiuser", nullptr);
    word(posixPaths_, "posixpaths", "noposixpaths");
    const std::pair<const char*, const std::string*> texts[] = {
        {"sec=", &sec_},   {"dir_mode=", &dirMode_},          {"file_mode=", &fileMode_}, {"domain=", &domain_},
        {"ip=", &ip_},     {"servernetbiosname=", &serverNetbiosName_}, {"iocharset=", &ioCharset_},
        {"cache=", &cache_}};
    // An empty text counts as not given; a domain of "corp" adds "domain=corp,".
    for (const auto& [name, value] : texts)
        if (!value->empty())
            options += name + *value + ",";
    // Sizes and the port only when set; the ids and the cache time also when 0.
    const std::pair<const char*, int64_t> sizes[] = {{"rsize=", rsize_}, {"wsize=", wsize_}, {"port=", port_}};
    for (const auto& [name, value] : sizes)
        if (value != 0)
            options += name + std::to_string(static_cast<uint64_t>(value)) + ",";
    // Here -1 is the unset mark, because 0 is a real value: a uid of 0 adds "uid=0,", a uid of -1
    // adds nothing.
    const std::pair<const char*, int64_t> ids[] = {{"actimeo=", acTimeo_}, {"uid=", uid_}, {"gid=", gid_}};
    for (const auto& [name, value] : ids)
        if (value >= 0)
            options += name + std::to_string(value) + ",";
    return options;
}
