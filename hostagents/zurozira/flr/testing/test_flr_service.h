#pragma once
// A file-level restore service whose browse handlers and recovery the test scripts; everything else (the thread,
// the queue, the reading of the recoverfiles request and the replies) is the real service's.
#include "hostagents/zurozira/flr/flr_service.h"
#include "hostagents/zurozira/flr/restore_file_browse_command_handler.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace flr_testing {

// What a scripted handler does with its command: the code, and the reply element's text (none when empty).
struct BrowseAnswer {
    int code = 0;
    std::string reply;
};

class TestFLRService : public FLRService {
public:
    using FLRService::FLRService;

    // The answer of the handler of a command ("getdirinfo", "getsummary", "sendfilelist"); by default 0 with the
    // reply <restore-file op="<command>" value="OK"/>.
    std::function<BrowseAnswer(const std::string& command)> browse;
    // The recovery in place of the real one (it may throw); by default the real one.
    std::function<int(FLRService& service)> recovery;

    // "<command> <the parsed command, serialised without declaration, or (none)>", in the order the handlers ran.
    std::vector<std::string> handled() const;
    // The recoveries run.
    int recoveries() const;

    int doRecovery() override;

protected:
    std::unique_ptr<RestoreFileBrowseCommandHandler> makeBrowseHandler(BrowseCommand command) override;

private:
    friend class ScriptedBrowseHandler;
    void record(const std::string& line);

    mutable std::mutex lock_;
    std::vector<std::string> handled_;
    int recoveries_ = 0;
};

} // namespace flr_testing
