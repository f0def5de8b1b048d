/*
 * Scans cluster/cluster.conf line by line, minus a trailing carriage return, for the first name=
 * or Name= line with a non-empty value; without one the result is false and the name stays empty.
 */
#include "hostagents/platform/cluster_membership.h"

#include "hostagents/platform/platform_root.h"

#include <fstream>

namespace platform {

bool localClusterName(std::string& name)
{
    name.clear();
    std::ifstream in(platformPath("cluster/cluster.conf"));
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.size() > 5 && (line.compare(0, 5, "name=") == 0 || line.compare(0, 5, "Name=") == 0)) {
            name = line.substr(5);
            return true;
        }
    }
    return false;
}

} // namespace platform
