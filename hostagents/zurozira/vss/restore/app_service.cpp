#include "hostagents/zurozira/vss/restore/app_service.h"

std::shared_ptr<AppService> AppService::create(const std::string&, VssRequestor* requestor)
{
    return std::make_shared<AppService>(requestor);
}

std::shared_ptr<AppService::Details> AppService::getApplicationDetails(const std::shared_ptr<Application>&,
                                                                       const std::string&, const std::string&)
{
    return nullptr;
}
