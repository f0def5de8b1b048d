#pragma once
// A thread-safe queue between the engine's producers and consumers: a bounded ring, an unbounded list or a
// priority map (highest priority first, arrival order within a priority). A closed queue still hands out what it
// holds before take reports the end; a queue told how many elements will come closes itself after the last one,
// so a consumer that loops on take ends exactly then.
#include "hostagents/velmor/src/circular_queue.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

template <typename T>
class BlockingQueue {
public:
    enum Type : int32_t { Circular = 1, List = 2, Priority = 3 };

    static constexpr uint64_t kNoExpectedCount = ~uint64_t(0);

    // capacity 0 is unbounded (List and Priority only); a Circular queue needs at least one slot.
    BlockingQueue(Type type, uint64_t capacity) : type_(type), capacity_(capacity)
    {
        if (type == Circular)
            ring_ = std::make_unique<CircularQueue<T>>(capacity);
    }
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // False when the queue is closed, before or while waiting for room. The priority counts for Priority queues.
    bool put(T element, int32_t priority = 0)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        if (closed_)
            return false;
        while (capacity_ != 0 && size_ >= capacity_) {
            notFull_.wait(hold);
            if (closed_)
                return false;
        }
        internalPush(std::move(element), priority);
        return true;
    }

    // Waits for an element; false once the queue is closed and empty.
    bool take(T& out)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        for (;;) {
            if (size_ != 0) {
                internalPop(out);
                return true;
            }
            if (closed_)
                return false;
            notEmpty_.wait(hold);
        }
    }

    enum TakeResult : int { Taken = 1, EmptyAndClosed = 2, EmptyAndOpen = 3 };

    // Never waits.
    int tryTake(T& out)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (size_ != 0) {
            internalPop(out);
            return Taken;
        }
        return closed_ ? EmptyAndClosed : EmptyAndOpen;
    }

    void close()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closeLocked();
    }

    // A close that consumers can tell from the normal end.
    void abort()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        aborted_ = true;
        closeLocked();
    }

    bool isAborted() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return aborted_;
    }

    bool isClosed() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return closed_;
    }

    uint64_t size() const
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return size_;
    }

    // Drops every held element and opens the queue again, forgetting the announced count.
    void reset()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (ring_) {
            while (!ring_->empty())
                ring_->pop();
        }
        list_.clear();
        byPriority_.clear();
        size_ = 0;
        closed_ = false;
        notEmpty_.notify_all();
        notFull_.notify_all();
        aborted_ = false;
        pushedCount_ = 0;
        expectedCount_ = kNoExpectedCount;
    }

    // Announces how many elements will have been put in all; the queue closes once that many have come, also
    // when they came before the announcement.
    void setExpectedCount(uint64_t count)
    {
        std::lock_guard<std::mutex> hold(mutex_);
        expectedCount_ = count;
        if (count != kNoExpectedCount && pushedCount_ >= count)
            closeLocked();
    }

private:
    void closeLocked()
    {
        closed_ = true;
        notEmpty_.notify_all();
        notFull_.notify_all();
    }

    void internalPush(T&& element, int32_t priority)
    {
        switch (type_) {
        case Circular: ring_->push(std::move(element)); break;
        case List: list_.push_back(std::move(element)); break;
        case Priority: byPriority_[priority].push_back(std::move(element)); break;
        default: throw std::invalid_argument("Invalid BlockingQueue type for internalPush");
        }
        ++size_;
        ++pushedCount_;
        if (expectedCount_ == kNoExpectedCount || pushedCount_ < expectedCount_)
            notEmpty_.notify_one();
        else
            closeLocked(); // everything announced has come
    }

    void internalPop(T& out)
    {
        switch (type_) {
        case Circular:
            out = std::move(ring_->front());
            ring_->pop();
            break;
        case List:
            out = std::move(list_.front());
            list_.pop_front();
            break;
        case Priority: {
            auto highest = byPriority_.begin();
            out = std::move(highest->second.front());
            highest->second.pop_front();
            if (highest->second.empty())
                byPriority_.erase(highest);
            break;
        }
        default: throw std::invalid_argument("Invalid BlockingQueue type for internalPop");
        }
        --size_;
        notFull_.notify_one();
    }

    mutable std::mutex mutex_;
    std::condition_variable notEmpty_;
    std::condition_variable notFull_;
    const Type type_;
    uint64_t size_ = 0;
    const uint64_t capacity_;
    bool closed_ = false;
    bool aborted_ = false;
    uint64_t pushedCount_ = 0;
    uint64_t expectedCount_ = kNoExpectedCount;
    std::unique_ptr<CircularQueue<T>> ring_;
    std::list<T> list_;
    std::map<int32_t, std::list<T>, std::greater<int32_t>> byPriority_;
};
