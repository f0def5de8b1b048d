/*
 * Decides whether a path names a share by bringing it to its short form, splitting that at the
 * backslashes and checking each piece.
 */
#include "hostagents/zurozira/das/share_path.h"

#include "hostagents/zurozira/disk/unc_path.h"

#include <vector>

bool isSharePath(const std::string& path)
{
    if (!isUncPath(path))
        return false;
    std::string shortForm = path;
    // Done on a copy and before the split, so that the long form's prefix is not counted as server
    // and share.
    toShortUncPath(shortForm);
    if (shortForm.compare(0, 2, "\\\\") != 0 || shortForm.find('/') != std::string::npos)
        return false;
    std::string rest = shortForm.substr(2);
    // One trailing separator is the share's root written as a folder.
    if (!rest.empty() && rest.back() == '\\')
        rest.pop_back();
    std::vector<std::string> components;
    size_t start = 0;
    for (;;) {
        size_t end = rest.find('\\', start);
        components.push_back(rest.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    if (components.size() < 2)
        return false;
    for (const std::string& component : components)
        if (component.empty() || component == "." || component == "..")
            return false;
    return true;
}
