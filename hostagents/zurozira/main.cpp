#include "hostagents/zurozira/core/program_entry.h"

#include <ace/Init_ACE.h>

// The reactor framework's singletons exist for the whole of agentMain and are destroyed after it returns.
int main(int argc, char** argv)
{
    ACE::init();
    int result = agentMain(argc, argv);
    ACE::fini();
    return result;
}
