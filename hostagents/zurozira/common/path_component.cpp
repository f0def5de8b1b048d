/*
 * Joins two path texts so that an empty component leaves the path unchanged.
 */
#include "hostagents/zurozira/common/path_component.h"

void appendPathComponent(std::string& path, const std::string& component)
{
    if (!path.empty() && path.back() != '\\' && !component.empty() && component.front() != '\\')
        path += '\\';
    path += component;
}
