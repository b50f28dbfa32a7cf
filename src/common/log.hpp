#pragma once
// The one logger: every entry goes to standard error as "YYYY/MM/DD HH:MM:SS text\n",
// written with a single write(2) under a mutex so that entries never interleave.
#include <fmt/format.h>

#include <string>
#include <string_view>

namespace tavro {

// Writes one entry; a line feed is added unless the text ends with one.
void LogText(std::string_view text);

// The local time prefix of an entry, without the trailing blank ("2026/12/15 16:10:31").
std::string LogTimestamp();

template <typename... Args>
void Log(fmt::format_string<Args...> format, Args&&... args) {
    LogText(fmt::format(format, std::forward<Args>(args)...));
}

// Writes straight to standard error without a prefix (used by the recovery entry, which
// frames its own lines). One write per call.
void WriteStderr(std::string_view bytes);

}  // namespace tavro
