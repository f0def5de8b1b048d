#include "hostagents/platform/handle_information.h"
#include "hostagents/zurozira/program/program_entry.h"

#include <ace/Init_ACE.h>

#include <csignal>

// The reactor framework's singletons exist for the whole of agentMain and are destroyed after it returns.
int main(int argc, char** argv)
{
    // A write to a pipe or socket whose reader has gone fails with an error, as it does on Windows, instead of
    // ending the process; children get the default disposition back when they start.
    std::signal(SIGPIPE, SIG_IGN);
    // Before any thread: the copy engine holds a few hundred descriptors at once (the sources and targets of the
    // items it has queued, the folders it lists), and a table grown once threads share it stalls them all.
    platform::reserveDescriptorTable(1024);
    ACE::init();
    int result = agentMain(argc, argv);
    ACE::fini();
    return result;
}
