/*
 * Turns collected metric snapshots into one page of text. RenderExposition walks the families in
 * the order given, writes the header lines of each, then sends its series through AppendSample,
 * which builds one line from name, suffix, labels and value. Label values are escaped on the way,
 * while family and label names go out as they stand, so they must already be legal in the format.
 * No state is kept between calls.
 */
#include "common/exposition.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "common/utf8.hpp"

namespace tavro::metrics {

namespace {

// HELP text escapes only backslash and line feed.
void AppendHelp(std::string& out, std::string_view help) {
    for (char c : help) {
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

std::string_view TypeName(Kind kind) {
    switch (kind) {
        case Kind::kCounter: return "counter";
        case Kind::kGauge: return "gauge";
        case Kind::kHistogram: return "histogram";
    }
    // Reached only by a value outside the cases above; the format reads this word as a metric of
    // unknown type.
    return "untyped";
}

// {name="value",...} with an extra label at the end (le), or nothing when there is no label.
void AppendLabels(std::string& out, const FamilySnapshot& family, const Series& series,
                  std::string_view extra_name = {}, std::string_view extra_value = {}) {
    // The shorter list sets the count, so a series with too few or too many label values can't
    // cause a read past either end.
    const size_t count = std::min(family.labels.size(), series.labels.size());
    if (count == 0 && extra_name.empty()) return;
    out += '{';
    for (size_t i = 0; i < count; ++i) {
        if (i > 0) out += ',';
        out += family.labels[i];
        out += "=\"";
        AppendLabelValue(out, series.labels[i]);
        out += '"';
    }
    if (!extra_name.empty()) {
        if (count > 0) out += ',';
        out += extra_name;
        out += "=\"";
        AppendLabelValue(out, extra_value);
        out += '"';
    }
    out += '}';
}

void AppendSample(std::string& out, std::string_view name, std::string_view suffix,
                  const FamilySnapshot& family, const Series& series, std::string_view value,
                  std::string_view extra_name = {}, std::string_view extra_value = {}) {
    out += name;
    out += suffix;
    AppendLabels(out, family, series, extra_name, extra_value);
    out += ' ';
    out += value;
    out += '\n';
}

}  // namespace

void AppendLabelValue(std::string& out, std::string_view value) {
    for (size_t i = 0; i < value.size();) {
        const Utf8Char c = DecodeUtf8(value, i);
        // A negative code point marks bytes that don't decode. The step below still uses c.length,
        // which must then be at least 1 or the loop would not end.
        if (c.code_point < 0) {
            out += "\xEF\xBF\xBD";
        } else if (c.code_point == '\\') {
            out += "\\\\";
        } else if (c.code_point == '"') {
            out += "\\\"";
        } else if (c.code_point == '\n') {
            out += "\\n";
        } else {
            out.append(value.substr(i, c.length));
        }
        i += c.length;
    }
}

std::string FormatSampleValue(double value) {
    // NaN and the infinities are handled before fmt, which would spell them "nan" and "inf".
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", value);
}

std::string RenderExposition(std::span<const FamilySnapshot> families) {
    std::string out;
    for (const FamilySnapshot& family : families) {
        out += "# HELP ";
        out += family.name;
        out += ' ';
        AppendHelp(out, family.help);
        out += "\n# TYPE ";
        out += family.name;
        out += ' ';
        out += TypeName(family.kind);
        out += '\n';
        for (const Series& series : family.series) {
            if (family.kind != Kind::kHistogram) {
                AppendSample(out, family.name, "", family, series, FormatSampleValue(series.value));
                continue;
            }
            for (size_t b = 0; b < series.buckets.size(); ++b) {
                // There is one bucket more than there are bounds: with bounds 0.1 and 1, b = 2 has
                // no bound and becomes +Inf.
                const std::string le = b < family.bounds.size()
                                           ? FormatSampleValue(family.bounds[b])
                                           : std::string("+Inf");
                AppendSample(out, family.name, "_bucket", family, series,
                             fmt::format("{}", series.buckets[b]), "le", le);
            }
            AppendSample(out, family.name, "_sum", family, series, FormatSampleValue(series.sum));
            // The buckets are already cumulative, so the last one is the total: 2, 5, 7 gives a
            // count of 7, the same as the +Inf line.
            const uint64_t count = series.buckets.empty() ? 0 : series.buckets.back();
            AppendSample(out, family.name, "_count", family, series, fmt::format("{}", count));
        }
    }
    return out;
}

}  // namespace tavro::metrics
