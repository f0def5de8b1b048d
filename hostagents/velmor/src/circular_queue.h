/*
 * Keeps up to capacity elements in slots that are allocated once. Elements enter at tail_ and
 * leave at head_; the two indexes are equal both when the ring is empty and when it is full, so
 * count_ tells these states apart. There is no locking here.
 */
#pragma once
// A fixed-capacity ring. Pushing onto a full ring drops its oldest element; callers that must not lose elements
// (BlockingQueue) wait for room before they push.
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

template <typename T>
class CircularQueue {
public:
    explicit CircularQueue(uint64_t capacity) : capacity_(capacity)
    {
        if (capacity == 0)
            throw std::invalid_argument("CircularQueue requires a non-zero size");
        slots_.resize(capacity);
    }

    uint64_t capacity() const { return capacity_; }
    uint64_t count() const { return count_; }
    bool empty() const { return count_ == 0; }

    T& front()
    {
        if (count_ == 0)
            throw std::range_error("front() called on an empty CircularQueue");
        return *slots_[head_];
    }

    void pop()
    {
        if (count_ == 0)
            throw std::range_error("pop() called on an empty CircularQueue");
        // Destroys the element now; a shared pointer would otherwise live on until its slot is
        // filled again.
        slots_[head_].reset();
        head_ = (head_ + 1) % capacity_;
        --count_;
    }

    void push(T element)
    {
        if (count_ == capacity_)
            pop();
        slots_[tail_].emplace(std::move(element));
        // With a capacity of 3, tail_ goes 0, 1, 2 and back to 0.
        tail_ = (tail_ + 1) % capacity_;
        ++count_;
    }

private:
    uint64_t capacity_;
    uint64_t count_ = 0;
    uint64_t tail_ = 0;
    uint64_t head_ = 0;
    std::vector<std::optional<T>> slots_;
};
