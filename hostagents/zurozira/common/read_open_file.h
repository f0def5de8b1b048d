#pragma once
// Reading a saved document that a job holds open (the restore's metadata-file map keeps each writer's metadata
// and the backup-components document open for the job's life, and every step reads it again).
#include <iosfwd>
#include <string>

// The whole stream, from its start whatever was read before: 0 with `content` replaced by its bytes; -1 (after
// WARN "Invalid file handle") without a stream, or when its size cannot be found or its bytes cannot be read.
int readOpenFile(std::istream* file, std::string& content);
