#pragma once
// What every fuzz target shares: a broken property is reported like a sanitizer finding.
// The summary goes to the sanitizers' report stream, which stays open when libFuzzer runs
// with -close_fd_mask=2 (scripts/fuzz.sh does, to silence the service's log).
#include <sanitizer/common_interface_defs.h>

#include <cstdlib>
#include <string>

namespace tavro::fuzz {

inline void Require(bool holds, const char* property) {
    if (holds) return;
    const std::string summary = std::string("tavro fuzz: property broken: ") + property;
    __sanitizer_report_error_summary(summary.c_str());
    std::abort();
}

}  // namespace tavro::fuzz
