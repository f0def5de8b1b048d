#pragma once
// The clones that app-aware mounts of this host made, each with the image it was made of: the only databases an
// unmount or the clean-up of a failed mount may tear down. A mount records its clone before the clone script runs
// (a script that fails half-way leaves a clone to tear down); a teardown that succeeded forgets it. The record is
// the agent's own file in its temporary data folder, one "<clone SID> <source SID> <image>" line a clone, readable
// and writable by the agent alone; one that anybody else could have written is not believed. Since the agent's start
// may have to tear a clone down before any request names its options, a line also keeps what the teardown needs
// (after a tab: the Oracle home, then the script's settings, each field percent-encoded); a line of an older agent
// has none. Callers hold `OracleRestoreService::appMountLock`, which every mount and teardown of the process holds.
#include <map>
#include <string>
#include <vector>

namespace OracleCloneRecord {

// What the teardown script of a clone is run with. Secrets (a setting whose name holds "pass") are never kept: a
// teardown from the record runs without them.
struct Teardown {
    std::string oracleHome;
    std::map<std::string, std::string> environment;
};

struct Clone {
    std::string cloneSid;
    std::string sourceSid;
    std::string image;
    Teardown teardown;
};

// Records that a mount of the image (its backup name) made the clone of the source database, with what its teardown
// needs. False (logged) when the record names the SID already for another source or image (that clone is another
// mount's, and its line is its only way to an unmount), when the record cannot be written, or the image's name
// cannot be kept on one line: the clone is then not made. The same clone again keeps its line.
bool remember(const std::string& cloneSid, const std::string& sourceSid, const std::string& image,
              const Teardown& teardown = Teardown());
// Whether the record names the clone (SIDs compared without case, as Oracle takes them) as made of this source
// database by a mount of this image.
bool isCloneOf(const std::string& cloneSid, const std::string& sourceSid, const std::string& image);
// Whether the record names the clone at all, whoever made it.
bool isRecorded(const std::string& cloneSid);
// The clones the record names as made of the source database by mounts of the image. `believed` is false when the
// record is there but not the agent's alone: any clone may then be the image's.
std::vector<std::string> clonesOf(const std::string& sourceSid, const std::string& image, bool& believed);
// Every clone the record names. `believed` as for clonesOf (nothing is then listed).
std::vector<Clone> recorded(bool& believed);
// The clone is gone: its line leaves the record.
void forget(const std::string& cloneSid);

} // namespace OracleCloneRecord
