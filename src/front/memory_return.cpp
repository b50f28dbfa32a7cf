/*
 * Checks the heap on a repeating timer and trims it when the figures call for that. ReadHeap joins
 * glibc's own counts with the kernel's resident size, ShouldReturnMemory judges them, and Arm sets
 * up the next wait.
 */
#include "front/memory_return.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <charconv>
#include <chrono>
#include <cstring>

namespace tavro::front {

namespace {

constexpr size_t kSlack = size_t{32} << 20;

// Resident bytes from /proc/self/statm (its second field, in pages); 0 when unreadable.
size_t ResidentBytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    // A resident size of 0 makes ShouldReturnMemory answer no.
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0) return 0;
    const char* at = static_cast<const char*>(memchr(text, ' ', static_cast<size_t>(n)));
    if (at == nullptr) return 0;
    size_t pages = 0;
    std::from_chars(at + 1, text + n, pages);
    return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

HeapFigures ReadHeap() {
    const struct mallinfo2 info = mallinfo2();
    return HeapFigures{
        .resident = ResidentBytes(), .in_use = info.uordblks + info.hblkhd, .free = info.fordblks};
}

}  // namespace

// With 100 MiB in use, 400 free and 500 resident, 500 exceeds 132 and a trim follows; at 110
// resident it does not.
bool ShouldReturnMemory(const HeapFigures& heap) {
    return heap.free > kSlack && heap.resident > heap.in_use + kSlack;
}

MemoryReturn::MemoryReturn(boost::asio::io_context& io) : timer_(io) { Arm(); }

MemoryReturn::~MemoryReturn() { timer_.cancel(); }

void MemoryReturn::Arm() {
    timer_.expires_after(std::chrono::seconds(2));
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // Cancelling the timer ends the chain here, before the object is touched.
        if (ec) return;
        if (ShouldReturnMemory(ReadHeap())) malloc_trim(0);
        Arm();
    });
}

}  // namespace tavro::front
