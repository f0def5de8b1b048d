#pragma once
// Where the files of a protected host are mounted now: each path prefix as it was on that host (a volume's or a
// folder's path) to the path where the same volume is reachable on this host. Ordered by key.
#include <map>
#include <string>

using PathMap = std::map<std::string, std::string>;
