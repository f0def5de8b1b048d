/*
 * Turns the syncer's lists and the protected password into the text for the child's input. The
 * constructor keeps just the list pointers, so hasInput, findUnsafeValue and getText see the lists
 * as they are at the time of the call. findUnsafeValue has to be asked before getText, which joins
 * the values without checking or escaping them.
 */
#include "hostagents/zurozira/syncers/velmor_std_in.h"

#include <openssl/crypto.h>

#include <utility>

namespace {

struct ListKey {
    const std::vector<std::string>* list;
    const char* key;
};

// The explicit length 3 is needed: built from the literal alone, the string would stop at the NUL,
// and a value holding one would pass as good.
bool isUnsafe(const std::string& value) { return value.find_first_of(std::string("\r\n\0", 3)) != std::string::npos; }

} // namespace

VelmorStdIn::VelmorStdIn(const std::vector<std::string>* files, const std::vector<std::string>* openFiles,
                         const std::vector<std::string>* includePatterns,
                         const std::vector<std::string>* excludePatterns, const std::vector<std::string>* prunePaths,
                         const std::vector<std::string>* startPaths)
    : files_(files), openFiles_(openFiles), includePatterns_(includePatterns), excludePatterns_(excludePatterns),
      prunePaths_(prunePaths), startPaths_(startPaths)
{}

VelmorStdIn::~VelmorStdIn()
{
    // A plain memset just before the memory is released may be dropped by the optimizer;
    // OPENSSL_cleanse is not.
    if (!protectedPassword_.empty())
        OPENSSL_cleanse(protectedPassword_.data(), protectedPassword_.size());
}

void VelmorStdIn::setProtectedPassword(const std::string& value)
{
    // The old value is wiped first, because clear only sets the length to zero and leaves the
    // characters in the buffer.
    if (!protectedPassword_.empty())
        OPENSSL_cleanse(protectedPassword_.data(), protectedPassword_.size());
    // The protected form may be broken into lines of 64 characters; its reader skips line breaks, so it goes as
    // one line.
    protectedPassword_.clear();
    for (char c : value)
        if (c != '\n' && c != '\r')
            protectedPassword_ += c;
}

bool VelmorStdIn::hasInput() const
{
    for (const auto* list : {files_, openFiles_, includePatterns_, excludePatterns_, prunePaths_, startPaths_})
        if (list && !list->empty())
            return true;
    return !protectedPassword_.empty();
}

bool VelmorStdIn::findUnsafeValue(std::string& key, std::string& value) const
{
    const ListKey lists[] = {{files_, "--file"},
                             {openFiles_, "--open-file"},
                             {includePatterns_, "--include"},
                             {excludePatterns_, "--exclude"},
                             {prunePaths_, "--prune"},
                             {startPaths_, "--start"}};
    for (const ListKey& entry : lists) {
        if (!entry.list)
            continue;
        for (const std::string& item : *entry.list) {
            if (isUnsafe(item)) {
                key = entry.key;
                value = item;
                return true;
            }
        }
    }
    // setProtectedPassword has already dropped CR and LF, so only a NUL can be found here.
    if (isUnsafe(protectedPassword_)) {
        key = "--password";
        value.clear(); // never handed out
        return true;
    }
    return false;
}

std::string VelmorStdIn::getText()
{
    std::string text;
    // Room for the password line up front, so that no partial copy of it is left behind by a reallocation.
    text.reserve(protectedPassword_.size() + 64);
    if (!protectedPassword_.empty()) {
        text.append("--password\n");
        text.append(protectedPassword_);
        text.append("\n");
    }
    // Here the keys carry their line feed, so the item "/a" in files_ becomes the two lines
    // "--file" and "/a".
    const ListKey lists[] = {{files_, "--file\n"},
                             {openFiles_, "--open-file\n"},
                             {includePatterns_, "--include\n"},
                             {excludePatterns_, "--exclude\n"},
                             {prunePaths_, "--prune\n"},
                             {startPaths_, "--start\n"}};
    for (const ListKey& entry : lists) {
        if (!entry.list)
            continue;
        for (const std::string& item : *entry.list)
            text += std::string(entry.key) + item + "\n";
    }
    // With no password and no items, this line feed is the whole text.
    text += "\n";
    return text;
}
