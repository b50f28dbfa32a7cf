#pragma once
// The Prometheus text exposition format, version 0.0.4: "# HELP" and "# TYPE" lines, then
// one line per sample; histograms as cumulative _bucket lines (le="+Inf" last), _sum and
// _count.
#include <span>
#include <string>
#include <string_view>

#include "common/metrics.hpp"

namespace tavro::metrics {

inline constexpr std::string_view kExpositionContentType =
    "text/plain; version=0.0.4; charset=utf-8";

std::string RenderExposition(std::span<const FamilySnapshot> families);

// A label value as it goes between the quotes: backslash, double quote and line feed
// escaped, and each byte that begins no valid UTF-8 character replaced by U+FFFD, since
// the format is UTF-8 throughout.
void AppendLabelValue(std::string& out, std::string_view value);

// A sample value: integers without a fraction, "+Inf", "-Inf", "NaN".
std::string FormatSampleValue(double value);

}  // namespace tavro::metrics
