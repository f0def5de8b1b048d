#pragma once
// Discovery of CIFS shares: the shares that connector.conf's CifsShares lists, and the network drives that the
// user named in the options has mapped (read while impersonating that user). Never fails: every problem is only
// logged.
#include "hostagents/zurozira/das/das_discovery_service.h"

class WinCifsDiscoveryService : public DasDiscoveryService {
public:
    WinCifsDiscoveryService(ServiceProvider* provider, SessionContext* session);
    ~WinCifsDiscoveryService() override;

    // 0 always. Name, path and depth are not used; a type other than "CIFS" finds nothing. The options are an
    // element whose "username" and "password" attributes name the account; absent options are one without
    // attributes.
    int discover(const std::optional<std::string>& type, const std::optional<std::string>& name,
                 const std::optional<std::string>& path, int depth, const char* options) override;

private:
    void addConfiguredShares(const std::string& value);
    void addMappedDrives(const std::string& user, const std::string& password);
};
