#pragma once
// What the job dispatcher needs of a job controller: made for one request with the session as its only argument,
// initialised with the request text, started, told that it is being let go, and deleted by the dispatcher.
// The controller framework builds the phases, states and transitions on top of this.
#include <string>

class BaseController {
public:
    virtual ~BaseController() = default;

    // Parses the request and creates the job's states; 0, or an error code (the dispatcher then ends the session).
    virtual int init(const std::string& request) = 0;
    // Starts the job: the first transition is posted to the session's job reactor, never run inside this call.
    // 0, or an error code.
    virtual int start(void* a = nullptr, void* b = nullptr, void* c = nullptr) = 0;
    // Called by the dispatcher just before it deletes the controller.
    virtual void beforeRelease() {}
};
