#pragma once
// Removing an object from a list of shared pointers to it, as the entity lists do: the first entry that holds the
// same object goes, nothing when none does.
#include <algorithm>
#include <memory>
#include <vector>

template <typename T>
void removeFirstShared(std::vector<std::shared_ptr<T>>& list, const std::shared_ptr<T>& item)
{
    auto found = std::find(list.begin(), list.end(), item);
    if (found != list.end())
        list.erase(found);
}
