#pragma once
// A resolver that answers from a table of host names; installed for the life of the object.
#include "hostagents/platform/host_resolver.h"

#include <map>
#include <string>
#include <vector>

namespace platform::testing {

class FakeHostResolver final : public HostResolver {
public:
    FakeHostResolver() { setHostResolver(this); }
    ~FakeHostResolver() override { setHostResolver(nullptr); }
    FakeHostResolver(const FakeHostResolver&) = delete;
    FakeHostResolver& operator=(const FakeHostResolver&) = delete;

    // A name without addresses is not found.
    void setAddresses(const std::string& hostName, std::vector<std::string> addresses)
    {
        table_[hostName] = std::move(addresses);
    }

    uint32_t ipv4Addresses(const std::string& hostName, std::vector<std::string>& addresses) override
    {
        lookups.push_back(hostName);
        auto found = table_.find(hostName);
        addresses = found == table_.end() ? std::vector<std::string>() : found->second;
        return addresses.empty() ? WSAHOST_NOT_FOUND : 0;
    }

    // Every name asked for, in order.
    std::vector<std::string> lookups;

private:
    std::map<std::string, std::vector<std::string>> table_;
};

} // namespace platform::testing
