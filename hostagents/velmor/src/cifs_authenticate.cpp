#include "hostagents/velmor/src/cifs_authenticate.h"

#include "hostagents/zurozira/common/impersonation.h"
#include "hostagents/zurozira/core/system_error.h"
#include "hostagents/zurozira/core/talvoro_logger.h"

CifsAuthenticate* CifsAuthenticate::instance()
{
    static CifsAuthenticate* authenticate = new CifsAuthenticate;
    return authenticate;
}

void CifsAuthenticate::setConnection(const std::string& share, WinImpersonator* impersonator)
{
    share_ = share;
    impersonator_ = impersonator;
}

int CifsAuthenticate::impersonate()
{
    if (share_.empty() || impersonator_ == nullptr)
        return 0;
    platform::TokenHandle token = impersonator_->token();
    if (!token)
        return 0;
    if (!impersonator_->impersonate(token)) {
        SystemError error;
        LOG_WARN("ImpersonateLoggedOnUser failed: %s", error);
        return 26;
    }
    return 0;
}
