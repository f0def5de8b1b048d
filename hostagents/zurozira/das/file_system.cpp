/*
 * Keeps the account of a share, wipes its password at the end, and adds up the sizes of the
 * share's physical components.
 */
#include "hostagents/zurozira/das/file_system.h"

#include "hostagents/zurozira/model/physical_component.h"

#include <algorithm>

FileSystem::FileSystem(const std::string& name, const std::string& type, const std::string& user,
                       const std::string& password)
    : Application(name, "", type, type, ""), user_(user), password_(password)
{}

FileSystem::~FileSystem()
{
    // The clear password does not outlive the entity in freed memory.
    std::fill(password_.begin(), password_.end(), '\0');
}

int FileSystem::loadFromMetadata(const std::string&) { return -1; }

void FileSystem::getSizes(uint64_t& total, uint64_t& free)
{
    // The loop adds onto the caller's variables, so they must start at 0. Components of 100 and 50
    // bytes give a total of 150.
    total = 0;
    free = 0;
    for (const std::shared_ptr<PhysicalComponent>& component : getPhysicalComponents()) {
        total += component->getTotalSize();
        free += component->getFreeSpace();
    }
}
