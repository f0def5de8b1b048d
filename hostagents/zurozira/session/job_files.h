#pragma once
// Appliance requests and replies kept under the agent's tmpdata folder, so that a job can be replayed after a
// reboot (the restore side keeps its mount requests and replies this way). Paths are the agent's own (Windows).
//
// An image's saved files are tmpdata\<backup name>_<name> for the names below and nothing else: one image's name may
// begin another's (Image_5 and Image_5_1), so its files are only ever found by their whole names.
#include <string>
#include <vector>

class XmlCommand;

namespace JobFiles {
// Any failure to save.
constexpr int kErrorSaveFile = 5581;
// The requests a job saves, by their root names (the first always comes first), and the one reply it saves
// (tmpdata\<key>_<name>_response).
constexpr const char* kSavedRequestNames[] = {"restore-init", "restore-prepare", "restore-mount"};
constexpr const char* kSavedReplyName = "restore-mount";
constexpr const char* kReplySuffix = "_response";
} // namespace JobFiles

// Writes the text as the whole file (replaced atomically, readable by the agent's user only); 0, or
// JobFiles::kErrorSaveFile.
int saveTextToFile(const std::string& text, const std::string& path);
// Saves to tmpdata\<key>_<request's root name>. A key that could leave the tmpdata folder (a path separator, ":" or
// "..") or a root that is not one of JobFiles::kSavedRequestNames (no removal would ever take its file) is refused
// with JobFiles::kErrorSaveFile.
int saveRequestToFile(const std::string& text, const std::string& key, const XmlCommand& request);
// Saves to tmpdata\<key>_<name>_response, with the same refusals (the name must be JobFiles::kSavedReplyName).
int saveResponseToFile(const std::string& text, const std::string& key, const std::string& name);
// The file names of the key's saved files (requests first, the reply last); none for a key that is not one plain
// name.
std::vector<std::string> savedJobFileNames(const std::string& key);
// Deletes the key's saved reply alone: the reply it holds did not reach the appliance after all.
void removeSavedResponse(const std::string& key);
// Deletes the key's saved files (savedJobFileNames), each logged as unlinked; every other file of tmpdata stays,
// whatever its name begins with. The ways a whole image's saved files end: an unmount of the image, the removal of
// its LUNs, or the mount taken back because its reply never reached the appliance. A key that is empty or not one
// plain name removes nothing.
void removeSavedJobFiles(const std::string& key);
// Removes tmpdata\<key>_restore-init when it is the key's only saved file: what a mount leaves whose restore-init
// was never answered "OK" (refused, or the agent stopped first). A key with any other saved file keeps them all.
void removeLoneSavedRestoreInit(const std::string& key);
// The job that the key's saved restore-init names (its "jobname": the job's folder in tmpdata holds the files the
// request brought, which a remount reads again); empty when there is no such file, it does not read, or the name is
// not one plain name.
std::string savedRestoreInitJobName(const std::string& key);
// A saved set that cannot be remounted, with the job its restore-init named (savedRestoreInitJobName).
struct UnremountableSet {
    std::string key;
    std::string jobName;
};
// At start-up, before any job runs: removes the saved files of every key that has a saved request but not all of
// savedJobFileNames (a remount replays only a whole set: what a mount left that was refused, failed or lost its
// link before its reply was saved). Returns those sets, each with the job its restore-init named before it went.
std::vector<UnremountableSet> removeUnremountableSavedSets();
