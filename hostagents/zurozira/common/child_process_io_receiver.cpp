/*
 * Cuts collected output into lines for write; an unfinished last line stays in pending until later
 * text or the final call.
 */
#include "hostagents/zurozira/common/child_process_io_receiver.h"

void ChildProcessIOReceiver::deliverLines(std::string& pending, bool final)
{
    size_t begin = 0;
    for (size_t feed; (feed = pending.find('\n', begin)) != std::string::npos; begin = feed + 1)
        write(pending.substr(begin, feed + 1 - begin));
    pending.erase(0, begin);
    if (final && !pending.empty()) {
        write(pending);
        pending.clear();
    }
}
