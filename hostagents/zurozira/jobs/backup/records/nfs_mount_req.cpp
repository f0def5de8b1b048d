/*
 * Translates the name/value properties of a NAS share into typed NFS settings and then into one
 * comma-separated mount option text. readMountProps comes first: it resets the record, looks each
 * property up in tables of member pointers and remembers the first one it refuses.
 * getMountOptionsStr builds its text from whatever the fields hold and does not consult that
 * refusal, so the caller has to act on the result of readMountProps before using the text.
 */
#include "hostagents/zurozira/jobs/backup/records/nfs_mount_req.h"

#include "hostagents/zurozira/common/secret_names.h"
#include "hostagents/zurozira/core/job_hooks.h"
#include "hostagents/zurozira/jobs/backup/records/mount_prop_value.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"

// Returns true when a property was refused, not on success. Starting from a default record keeps
// settings of an earlier request from leaking into this one. Names found in no table are ignored,
// and when a name is repeated the last value wins.
bool NFSMountReq::readMountProps(const NasMountReq& request)
{
    *this = NFSMountReq();
    sharePath_ = request.getSharePath();
    serverName_ = request.getServerName();
    // Each row ties a property name to the field it sets. The loops do not stop at a match, which
    // is why "cto" can have two rows and set both fields.
    static const struct {
        const char* name;
        bool NFSMountReq::*field;
    } flags[] = {{"ro", &NFSMountReq::readOnly_},       {"hard", &NFSMountReq::hard_},
                 {"ac", &NFSMountReq::attrCache_},      {"sharecache", &NFSMountReq::shareCache_},
                 {"resvport", &NFSMountReq::resvPort_}, {"lock", &NFSMountReq::lock_},
                 {"intr", &NFSMountReq::intr_},         {"cto", &NFSMountReq::cto_},
                 {"cto", &NFSMountReq::cto2_},          {"bg", &NFSMountReq::bg_},
                 {"cio", &NFSMountReq::cio_},           {"forcedirectio", &NFSMountReq::forceDirectIo_},
                 {"suid", &NFSMountReq::suid_},         {"async", &NFSMountReq::async_}};
    static const struct {
        const char* name;
        std::string NFSMountReq::*field;
    } texts[] = {{"sec", &NFSMountReq::sec_},
                 {"proto", &NFSMountReq::proto_},
                 {"mountproto", &NFSMountReq::mountProto_},
                 {"local_lock", &NFSMountReq::localLock_},
                 {"lookupcache", &NFSMountReq::lookupCache_},
                 {"opaqueoptions", &NFSMountReq::opaqueOptions_}};
    static const struct {
        const char* name;
        uint64_t NFSMountReq::*field;
    } numbers[] = {{"rsize", &NFSMountReq::rsize_},
                   {"wsize", &NFSMountReq::wsize_},
                   {"port", &NFSMountReq::port_},
                   {"mountport", &NFSMountReq::mountPort_},
                   {"version", &NFSMountReq::version_},
                   {"retrans", &NFSMountReq::retrans_},
                   {"minorversion", &NFSMountReq::minorVersion_},
                   {"acregmin", &NFSMountReq::acRegMin_},
                   {"acregmax", &NFSMountReq::acRegMax_},
                   {"acdirmin", &NFSMountReq::acDirMin_},
                   {"acdirmax", &NFSMountReq::acDirMax_}};
    for (const NasMountProp& prop : request.getMountProps()) {
        const std::string& name = prop.propName;
        const std::string& value = prop.propValue;
        for (const auto& flag : flags)
            if (name == flag.name)
                this->*flag.field = mountPropFlag(value);
        for (const auto& text : texts) {
            if (name != text.name)
                continue;
            this->*text.field = value;
            // A comma would start a new option: "sec" with the value "sys,rw" is refused, while
            // the opaque options may contain commas. The value is already stored at this point,
            // refused or not.
            if (!mountPropTextAcceptable(value, text.field == &NFSMountReq::opaqueOptions_))
                refuse(name);
        }
        for (const auto& number : numbers) {
            if (name != number.name)
                continue;
            const int64_t read = mountPropNumber(value);
            // The sign is tested on the signed number, because after the cast -1 would be
            // 18446744073709551615 and look like a valid large value.
            this->*number.field = static_cast<uint64_t>(read);
            if (read < 0)
                refuse(name);
        }
        // Kept signed and outside the table: a negative timeout is not refused but makes
        // getMountOptionsStr leave the option out.
        if (name == "timeo")
            timeo_ = mountPropNumber(value);
    }
    return !refusedProp_.empty();
}

void NFSMountReq::refuse(const std::string& name)
{
    // Later refusals do not replace the first name, so the record names the property that failed
    // first in request order.
    if (refusedProp_.empty())
        refusedProp_ = name;
}

std::string NFSMountReq::getMountOptionsStr() const
{
    // Opaque options replace the whole text, and the other settings are then not used. Only the
    // logged copy is masked; the caller gets the real one.
    if (!opaqueOptions_.empty()) {
        job_hooks::statusLine(RuxLogLevel::INFO,
                              "NFSMountReq::getMountOptionsStr: Opaque options " + maskMountOptions(opaqueOptions_));
        return opaqueOptions_;
    }
    std::string options;
    auto add = [&options](const std::string& item) { options += item + ","; };
    add(readOnly_ ? "ro" : "rw");
    add(hard_ ? "hard" : "soft");
    if (!attrCache_)
        add("noac");
    add(intr_ ? "intr" : "nointr");
    if (!sec_.empty())
        add("sec=" + sec_);
    if (!proto_.empty())
        add("proto=" + proto_);
    // Zero counts as a setting here and gives "timeo=0", unlike the numbers below, where zero
    // means not set.
    if (timeo_ >= 0)
        add("timeo=" + std::to_string(timeo_));
    // 1 MiB transfers unless the share asks for another size.
    add("rsize=" + std::to_string(rsize_ ? rsize_ : 1048576));
    add("wsize=" + std::to_string(wsize_ ? wsize_ : 1048576));
    // A value without digits reads as 0, so a port of "abc" adds no option, just like a missing
    // one.
    if (port_)
        add("port=" + std::to_string(port_));
    if (bg_)
        add("bg");
    if (retrans_)
        add("retrans=" + std::to_string(retrans_));
    add(async_ ? "async" : "sync");
    if (acRegMin_)
        add("acregmin=" + std::to_string(acRegMin_));
    if (acRegMax_)
        add("acregmax=" + std::to_string(acRegMax_));
    if (acDirMin_)
        add("acdirmin=" + std::to_string(acDirMin_));
    if (acDirMax_)
        add("acdirmax=" + std::to_string(acDirMax_));
    // Drops the comma that `add` puts after the last item; the text cannot be empty here, since
    // "ro" or "rw" is added in every case.
    options.pop_back();
    return options;
}
