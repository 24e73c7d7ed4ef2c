// The memory that a board's in-memory records take together: the link's, each USART's
// (TX and RX), the ITM's, and any record added later. Each kept event is charged its
// size here; once one does not fit, no record keeps anything more (each still counts
// what it sees and hands it to its sinks, so the files and the summary get everything),
// and `onFull` is called once. Every record is so a prefix of what happened.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>

namespace vboard {

// A record's events, kept in blocks: it grows without moving or doubling what it holds.
template <typename T>
using RecordList = std::deque<T>;

class RecordBudget {
public:
    // The default keeps everything.
    void setLimit(uint64_t bytes, std::function<void()> onFull = {});
    uint64_t limit() const { return limit_; }
    uint64_t used() const { return used_; }
    bool full() const { return full_; }
    // Whether an event of `size` bytes may be kept; it is charged if so.
    bool take(size_t size);
    // A record let go of `size` bytes it had kept: the budget takes events again.
    void give(size_t size);

private:
    uint64_t limit_ = UINT64_MAX;
    uint64_t used_ = 0;
    bool full_ = false;
    std::function<void()> onFull_;
};

}  // namespace vboard
