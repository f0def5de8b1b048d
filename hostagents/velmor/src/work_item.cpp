/*
 * Orders work items by id: an item is registered as in flight from construction to destruction,
 * and another is ready when none of its dependencies is still registered. The dependency list is
 * kept sorted and free of duplicates by the methods that add to it, which the binary searches
 * need. Finishing therefore means the destruction of the object, so a kept shared pointer holds
 * back its dependents.
 */
#include "hostagents/velmor/src/work_item.h"

#include "hostagents/velmor/src/in_flight_items.h"
#include "hostagents/velmor/src/velmor_options.h"
#include "hostagents/velmor/src/work_item_data.h"
#include "hostagents/velmor/src/work_queue.h"
#include "hostagents/platform/wide_text.h"

#include <algorithm>
#include <cstdlib>
#include <cxxabi.h>
#include <typeinfo>

WorkItem::WorkItem() : WorkItem(nullptr) {}

WorkItem::WorkItem(std::shared_ptr<WorkItemData> itemData)
    : data(std::move(itemData)), options(VelmorOptions::instance()), statistics(&options->statistics),
      id_(InFlightItems::nextId())
{
    InFlightItems::insert(id_);
}

WorkItem::~WorkItem()
{
    // The data is let go before the id disappears, so a dependent that becomes ready no longer
    // finds this item holding it. The queue is told last, when the id is already gone.
    data.reset();
    InFlightItems::remove(id_);
    WorkQueue::itemEnded();
}

bool WorkItem::isReady() const { return InFlightItems::noneInFlight(dependencies_.data(), dependencies_.size()); }

void WorkItem::addDependencies(const std::vector<uint64_t>& ids)
{
    dependencies_.insert(dependencies_.end(), ids.begin(), ids.end());
    std::sort(dependencies_.begin(), dependencies_.end());
    dependencies_.erase(std::unique(dependencies_.begin(), dependencies_.end()), dependencies_.end());
}

void WorkItem::addDependency(uint64_t id)
{
    // Ids are handed out in ascending order: the new one mostly goes at the end.
    auto at = std::lower_bound(dependencies_.begin(), dependencies_.end(), id);
    // Adding 7 to {3, 9} inserts it before 9; adding 9 again changes nothing.
    if (at == dependencies_.end() || *at != id)
        dependencies_.insert(at, id);
}

bool WorkItem::dependsOn(uint64_t id) const
{
    return std::binary_search(dependencies_.begin(), dependencies_.end(), id);
}

void WorkItem::addDependency(const std::shared_ptr<WorkItem>& item) { addDependency(item->getId()); }

std::string WorkItem::kindName() const
{
    const char* mangled = typeid(*this).name();
    int status = 0;
    char* plain = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
    std::string name = "class ";
    name += status == 0 && plain != nullptr ? plain : mangled;
    // __cxa_demangle returns malloc memory, or null on failure, which free accepts.
    std::free(plain);
    return name;
}

std::string WorkItem::displayPath() const { return data ? toDisplayPath(data->sourcePath) : std::string(); }

void appendChained(WorkItemList& list, std::shared_ptr<WorkItem> item)
{
    // Depending on the last item alone is enough for a whole sequence, since that one waits for
    // its own predecessor.
    if (!list.empty())
        item->addDependency(list.back());
    list.push_back(std::move(item));
}

bool waitForWorkItemsToComplete(const std::atomic<int32_t>& stop) { return InFlightItems::waitUntilEmpty(stop); }

void pruneFinishedIds(std::vector<uint64_t>& ids) { InFlightItems::keepInFlight(ids); }

std::string toDisplayPath(const std::wstring& path)
{
    std::string text = platform::toUtf8(VelmorOptions::instance()->fileSet.normalizePath(path));
    auto isSeparator = [](char c) { return c == '/' || c == '\\'; };
    // "/vol/a" is shown as "vol/a", while a path that starts with two separators and a lone "/"
    // stay as they are.
    if (text.size() > 1 && isSeparator(text[0]) && !isSeparator(text[1]))
        text.erase(0, 1);
    return text;
}

std::string formatExtent(const std::pair<uint64_t, uint64_t>& extent)
{
    return "{" + std::to_string(extent.first) + ", " + std::to_string(extent.second) + "}";
}
