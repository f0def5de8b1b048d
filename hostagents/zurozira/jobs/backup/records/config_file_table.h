#pragma once
// Configuration files of a backup by file name, each an open file: those the appliance sent with the request
// (the previous catalog among them) and those the connectors add for the reply.
#include <cstdio>
#include <map>
#include <string>

using ConfigFileTable = std::map<std::string, FILE*>;
