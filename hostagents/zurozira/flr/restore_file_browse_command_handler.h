#pragma once
// One browse command of file-level restore ("getdirinfo", "getsummary", "sendfilelist"): the file-level restore
// service makes a handler per command on the session thread and runs it on its own thread, then sends the reply
// element the handler leaves behind. A handler may send messages of its own on the way (the file-list stream).
#include <memory>
#include <string>

class XmlCommand;

class RestoreFileBrowseCommandHandler {
public:
    virtual ~RestoreFileBrowseCommandHandler() = default;

    // The command's name, for the log lines.
    virtual std::string getName() const = 0;
    // Processes the parsed command (null when the command text was empty); 0, or the failure's code (nothing is
    // then sent for it).
    virtual int execute(XmlCommand* request) = 0;
    // The reply element, handed over once; null when the handler has none.
    virtual std::unique_ptr<XmlCommand> takeResponse() = 0;
};
