/*
 * A self-rearming timer drives everything here. Each tick reads the resident size from /proc,
 * which is cheap, and hands it with the connection count to the burst watch. Only when that asks
 * for a look are the allocator's figures gathered and, if they justify it, the heap trimmed.
 */
#include "front/memory_return.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

namespace tavro::front {

namespace {

constexpr size_t kSlack = size_t{32} << 20;

// Resident bytes from /proc/self/statm (its second field, in pages); 0 when unreadable.
size_t ResidentBytes() {
    const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char text[128];
    const ssize_t n = ::read(fd, text, sizeof text);
    ::close(fd);
    if (n <= 0) return 0;
    // The first space ends the total-size field; parsing stops at the next non-digit, so the text
    // needs no terminator.
    const char* at = static_cast<const char*>(memchr(text, ' ', static_cast<size_t>(n)));
    if (at == nullptr) return 0;
    size_t pages = 0;
    std::from_chars(at + 1, text + n, pages);
    return pages * static_cast<size_t>(::sysconf(_SC_PAGESIZE));
}

HeapFigures ReadHeap(size_t resident) {
    const struct mallinfo2 info = mallinfo2();
    return HeapFigures{
        .resident = resident, .in_use = info.uordblks + info.hblkhd, .free = info.fordblks};
}

}  // namespace

bool ShouldReturnMemory(const HeapFigures& heap) {
    // With 100 MiB in use, 200 free and 300 resident, 300 > 132 trims; at 110 resident afterwards
    // it does not.
    return heap.free > kSlack && heap.resident > heap.in_use + kSlack;
}

bool BurstWatch::WorthALook(size_t open_connections, size_t resident) {
    peak_connections_ = std::max(peak_connections_, open_connections);
    // The strict comparison keeps a peak of zero from counting as a fall on every idle tick.
    const bool fell =
        open_connections < peak_connections_ && open_connections <= peak_connections_ / 2;
    const bool grew = resident > resident_at_look_ + kSlack;
    if (!fell && !grew && ++ticks_since_look_ < kTicksPerLook) return false;
    peak_connections_ = open_connections;
    resident_at_look_ = resident;
    ticks_since_look_ = 0;
    return true;
}

MemoryReturn::MemoryReturn(boost::asio::io_context& io, std::function<size_t()> open_connections)
    : timer_(io), open_connections_(std::move(open_connections)) {
    Arm();
}

MemoryReturn::~MemoryReturn() { timer_.cancel(); }

void MemoryReturn::Arm() {
    timer_.expires_after(std::chrono::seconds(2));
    timer_.async_wait([this](const boost::system::error_code& ec) {
        // A cancelled wait may complete after destruction, so return before touching members.
        if (ec) return;
        const size_t resident = ResidentBytes();
        if (watch_.WorthALook(open_connections_(), resident) &&
            ShouldReturnMemory(ReadHeap(resident))) {
            malloc_trim(0);
        }
        Arm();
    });
}

}  // namespace tavro::front
