/*
 * Keeps the registered VSS providers as one small text file per provider, so being registered
 * means that the file exists. The coordinator object writes and unlinks those files under one
 * mutex, while the listing function reads the folder without it and passes over files that vanish
 * or do not parse. The text goes out through registrationText and comes back through
 * parseRegistration, so the two must agree on the same six keys.
 */
#include "hostagents/platform/vss_admin.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/com_object.h"
#include "hostagents/platform/com_values.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/guid_text.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/platform_root.h"
#include "hostagents/platform/wide_text.h"

#include <algorithm>
#include <cerrno>
#include <dirent.h>
#include <mutex>
#include <sstream>
#include <unistd.h>

namespace platform {

const GUID CLSID_VSSCoordinator = {0xe579ab5f, 0x1cc4, 0x44b4, {0xbe, 0xd9, 0xde, 0x09, 0x91, 0xff, 0x06, 0x23}};
const GUID IID_IVssAdmin = {0x77ed5996, 0x2f63, 0x11d3, {0x8a, 0x39, 0x00, 0xc0, 0x4f, 0x72, 0xd8, 0xe3}};

namespace {

std::mutex registrationMutex; // one check-then-write at a time within the process

std::string providersFolder() { return platformPath("vss/providers"); }

// Serves both to convert a value and as the yes-or-no test of whether a folder entry's name is a
// provider id.
bool parseGuid(const std::string& text, GUID& id) { return clsidFromString(fromUtf8(text), id) == S_OK; }

std::string registrationPath(const GUID& providerId) { return providersFolder() + "/" + guidText(providerId); }

std::string registrationText(const VssProviderRegistration& r)
{
    std::ostringstream text;
    text << "id=" << guidText(r.providerId) << "\nclass=" << guidText(r.classId) << "\nname=" << toUtf8(r.name)
         << "\ntype=" << r.providerType << "\nversion=" << toUtf8(r.version) << "\nversionid=" << guidText(r.versionId)
         << "\n";
    return text.str();
}

// Fills r line by line, so after a false return it may be partly filled and must be dropped. Each
// key sets its own bit: the lines may come in any order, and of a repeated key the later value
// wins.
bool parseRegistration(const std::string& text, VssProviderRegistration& r)
{
    std::istringstream lines(text);
    std::string line;
    int seen = 0;
    while (std::getline(lines, line)) {
        // The first equals sign splits the line, so a name such as a=b keeps its own.
        size_t equals = line.find('=');
        if (equals == std::string::npos)
            return false;
        std::string key = line.substr(0, equals);
        std::string value = line.substr(equals + 1);
        if (key == "id" && parseGuid(value, r.providerId))
            seen |= 1;
        else if (key == "class" && parseGuid(value, r.classId))
            seen |= 2;
        else if (key == "name") {
            r.name = fromUtf8(value);
            seen |= 4;
        } else if (key == "type" && !value.empty() && value.find_first_not_of("0123456789") == std::string::npos) {
            r.providerType = std::stoi(value);
            seen |= 8;
        } else if (key == "version") {
            r.version = fromUtf8(value);
            seen |= 16;
        } else if (key == "versionid" && parseGuid(value, r.versionId))
            seen |= 32;
        else
            return false;
    }
    // 1 + 2 + 4 + 8 + 16 + 32 = 63 means that the six keys were all read. A file without its
    // version line ends at 47 and is refused.
    return seen == 63;
}

class VssAdmin : public ComObject<IVssAdmin> {
public:
    HRESULT QueryInterface(const GUID& iid, void** object) override { return answer(iid, IID_IVssAdmin, object); }

    HRESULT RegisterProvider(const GUID& providerId, const GUID& classId, const std::wstring& name,
                             int32_t providerType, const std::wstring& version, const GUID& versionId) override
    {
        if (auto code = injectedFault("RegisterProvider"))
            return static_cast<HRESULT>(*code);
        // Held from the existence test through the write; otherwise two threads could both find no
        // file and the second would replace the first one's registration.
        std::lock_guard<std::mutex> hold(registrationMutex);
        std::string path = registrationPath(providerId);
        if (::access(path.c_str(), F_OK) == 0)
            return VSS_E_PROVIDER_ALREADY_REGISTERED;
        VssProviderRegistration registration{providerId, classId, name, providerType, version, versionId};
        if (int error = writeFileAtomically(path, registrationText(registration)))
            return hresultFromWin32(win32FromErrno(error));
        return S_OK;
    }

    HRESULT UnregisterProvider(const GUID& providerId) override
    {
        if (auto code = injectedFault("UnregisterProvider"))
            return static_cast<HRESULT>(*code);
        std::lock_guard<std::mutex> hold(registrationMutex);
        // The unlink itself tells whether the registration existed, so there is no test before it
        // that another process could overtake.
        if (::unlink(registrationPath(providerId).c_str()) == 0)
            return S_OK;
        return errno == ENOENT ? VSS_E_PROVIDER_NOT_REGISTERED : hresultFromWin32(win32FromErrno(errno));
    }
};

} // namespace

std::vector<VssProviderRegistration> registeredVssProviders()
{
    std::vector<std::string> names;
    if (DIR* folder = ::opendir(providersFolder().c_str())) {
        while (dirent* entry = ::readdir(folder)) {
            GUID id;
            // The entries . and .. are not GUIDs and drop out here, as do other files with foreign
            // names.
            if (parseGuid(entry->d_name, id))
                names.push_back(entry->d_name);
        }
        ::closedir(folder);
    }
    // readdir promises no order, so sorting is what makes the listing repeatable.
    std::sort(names.begin(), names.end());
    std::vector<VssProviderRegistration> providers;
    for (const std::string& name : names) {
        std::string text;
        VssProviderRegistration registration;
        // A file removed since the folder was read is left out here without failing the whole
        // listing.
        if (readWholeFile(providersFolder() + "/" + name, text) && parseRegistration(text, registration))
            providers.push_back(registration);
    }
    return providers;
}

HRESULT createVssCoordinator(IUnknown* outer, const GUID& iid, void** object)
{
    *object = nullptr;
    // The out pointer is already null at this point, so neither refusal leaves the caller with a
    // stale one.
    if (outer)
        return CLASS_E_NOAGGREGATION;
    if (iid != IID_IUnknown && iid != IID_IVssAdmin)
        return E_NOINTERFACE;
    *object = static_cast<IVssAdmin*>(new VssAdmin);
    return S_OK;
}

} // namespace platform
