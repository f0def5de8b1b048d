#pragma once
// Finding a database's files on mounted volumes: the writer metadata saved at backup time names the files as they
// lay on the host that was backed up; an image of that host's volumes is mounted in folders here, and each file is
// found below them by its name and by as many of its folders as match from the end. The copy out of the image is
// here too.
#include "hostagents/zurozira/sqlserver/vss_restore_options.h"

#include <string>
#include <vector>

// The name under which the writer metadata knows the database (its first component of that name, ignoring case,
// and of the record's database path when one is set); the given name when the file has none.
std::string findRealApplicationName(const VssRestoreOptions& options, const std::string& name,
                                    const std::string& writerMetadataFile);

// The path of one metadata file under the mounted volumes (a named file that matches it first), recording the
// mapping of its folder; empty when it is not found. A metadata entry "<folder>\*" stands for the folder itself.
std::string findSourceFile(VssRestoreOptions& options, const std::string& metadataFile);

// Appends every entry named `name` (ignoring case) below the folder, depth first. The copy engine's data folder,
// hidden and system entries are never looked at, and links, junctions and mount points are never entered.
void findFilesByName(const VssRestoreOptions& options, const std::string& folder, const std::string& name,
                     std::vector<std::string>& found);

// Copies each source to the target of the same index, making the target's missing folders; stops at the first
// failed copy (false), keeping the copies made before.
bool copyDatabaseFiles(const std::vector<std::string>& sources, const std::vector<std::string>& targets);
// The target made exactly the source's content (created when missing, cut to the source's length). False when
// either cannot be opened or the copy fails; a file is never copied onto itself.
bool copyDatabaseFile(const std::string& source, const std::string& target);
