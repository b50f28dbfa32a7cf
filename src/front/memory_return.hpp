#pragma once
// Gives the heap's free memory back to the system once a burst has ended. glibc keeps what
// a burst of streams freed inside its arenas, where a process that has gone quiet would hold
// it for good: hundreds of megabytes after a thousand streams whose clients did not read.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>
#include <functional>

namespace tavro::front {

// What the heap holds, for the decision below.
struct HeapFigures {
    size_t resident = 0;  // bytes of the process in memory
    size_t in_use = 0;    // bytes the program holds (malloc'ed and not freed, mmapped blocks)
    size_t free = 0;      // bytes free inside the arenas
};

// Worth a trim when the free part of the heap is large and still in memory: after a trim the
// resident size falls to about what is in use, so the same free bytes do not ask again.
bool ShouldReturnMemory(const HeapFigures& heap);

// Whether the heap is worth a look, asked every two seconds. The look itself (mallinfo2)
// walks every free chunk under the arenas' locks, milliseconds at ten thousand streams
// during which no worker allocates, so a steady load pays for it only every half minute;
// sooner when a burst may have ended since the last look (the open connections fell to half
// of their peak since then) or the resident size grew by more than the slack.
class BurstWatch {
  public:
    // Asks per this many ticks at least.
    static constexpr int kTicksPerLook = 15;

    // Whether to look at this tick, given the figures of this moment; a look starts a new
    // period.
    bool WorthALook(size_t open_connections, size_t resident);

  private:
    size_t peak_connections_ = 0;
    size_t resident_at_look_ = 0;
    int ticks_since_look_ = 0;
};

// Every two seconds, on the given (quiet) event loop, asks the BurstWatch and, when it says
// so, looks at the heap and trims it when ShouldReturnMemory says so.
class MemoryReturn {
  public:
    MemoryReturn(boost::asio::io_context& io, std::function<size_t()> open_connections);
    ~MemoryReturn();
    MemoryReturn(const MemoryReturn&) = delete;
    MemoryReturn& operator=(const MemoryReturn&) = delete;

  private:
    void Arm();
    boost::asio::steady_timer timer_;
    std::function<size_t()> open_connections_;
    BurstWatch watch_;
};

}  // namespace tavro::front
