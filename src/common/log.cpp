#include "common/log.hpp"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace tavro {
namespace {

std::mutex& WriteMutex() {
    static std::mutex m;
    return m;
}

void WriteAll(std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

}  // namespace

std::string LogTimestamp() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    size_t n = std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &local);
    return std::string(buf, n);
}

void LogText(std::string_view text) {
    std::string entry;
    entry.reserve(text.size() + 24);
    entry += LogTimestamp();
    entry += ' ';
    entry += text;
    if (text.empty() || text.back() != '\n') entry += '\n';
    std::lock_guard lock(WriteMutex());
    WriteAll(entry);
}

void WriteStderr(std::string_view bytes) {
    std::lock_guard lock(WriteMutex());
    WriteAll(bytes);
}

}  // namespace tavro
