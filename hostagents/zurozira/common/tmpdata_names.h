#pragma once
// The names of tmpdata's entries that are the agent's own rather than a job's: the records of what jobs hold and did
// (of mounts, of Oracle jobs and clones, of databases in hot-backup mode) and the folders of the agent's tools. A job's
// folder is tmpdata\<job name>, and the job name comes from a request: it must never name one of these.
#include <string>

// Whether the name (in any letter case, as Windows takes it) is one of the agent's own entries of tmpdata.
bool isAgentTmpDataName(const std::string& name);
// Whether a job name from a request may name the job's folder in tmpdata: one plain name (isPlainName) that is none of
// the agent's own entries.
bool isJobFolderName(const std::string& name);
