#pragma once
// Gives the heap's free memory back to the system once a burst has ended. glibc keeps what
// a burst of streams freed inside its arenas, where a process that has gone quiet would hold
// it for good: hundreds of megabytes after a thousand streams whose clients did not read.
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstddef>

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

// Looks at the heap every two seconds, on the given (quiet) event loop, and trims it when
// ShouldReturnMemory says so.
class MemoryReturn {
  public:
    explicit MemoryReturn(boost::asio::io_context& io);
    ~MemoryReturn();
    MemoryReturn(const MemoryReturn&) = delete;
    MemoryReturn& operator=(const MemoryReturn&) = delete;

  private:
    void Arm();
    boost::asio::steady_timer timer_;
};

}  // namespace tavro::front
