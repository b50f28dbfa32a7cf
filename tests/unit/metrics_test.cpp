// Metrics: recording per thread and summing, the text exposition, and the labels the
// service derives (route patterns, channel hosts, status classes, /proc figures).
#include "common/metrics.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <thread>
#include <vector>

#include "common/exposition.hpp"
#include "common/service_metrics.hpp"
#include "front/process_metrics.hpp"
#include "front/routes.hpp"

namespace tavro::metrics {
namespace {

// Families of the tests' own, so that nothing the service records gets in the way.
const Family kHits{.name = "test_hits_total", .help = "h", .labels = {"kind"}};
const Family kLevel{.name = "test_level", .help = "g", .kind = Kind::kGauge};
const Family kWaits{.name = "test_wait_seconds",
                    .help = "w",
                    .kind = Kind::kHistogram,
                    .labels = {"route"},
                    .bounds = {1, 2}};
const Family kUnused{.name = "test_unused_total", .help = "u"};
const Family kPreset{
    .name = "test_preset_total", .help = "p", .labels = {"outcome"}, .preset = {{"b"}, {"a"}}};

FamilySnapshot Only(std::vector<FamilySnapshot> families) {
    EXPECT_EQ(families.size(), 1u);
    return families.at(0);
}

// The series of `family` with `labels`; an empty one while there is none. The counts live
// as long as the process, so the tests compare before and after.
Series Current(const Family& family, const std::vector<std::string>& labels = {}) {
    const Family* families[] = {&family};
    for (Series& series : Only(Collect(families)).series) {
        if (series.labels == labels) return series;
    }
    Series none;
    none.labels = labels;
    if (family.kind == Kind::kHistogram) none.buckets.assign(family.bounds.size() + 1, 0);
    return none;
}

TEST(Metrics, ThreadsCountApartAndTheReaderSums) {
    const double even = Current(kHits, {"even"}).value;
    const double odd = Current(kHits, {"odd"}).value;
    const double level = Current(kLevel).value;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < 1000; ++i) Add(kHits, {t % 2 ? "odd" : "even"});
            // Up on one thread and down on another: the shards hold net amounts.
            Add(kLevel, {}, t < 2 ? 3 : -5);
        });
    }
    // A reader while they count (under TSan, the point of this part) sees sums that only
    // grow.
    const Family* hits[] = {&kHits};
    double last = 0;
    for (int i = 0; i < 200; ++i) {
        double total = 0;
        for (const Series& series : Only(Collect(hits)).series) total += series.value;
        EXPECT_GE(total, last);
        last = total;
    }
    for (auto& thread : threads) thread.join();
    // The threads have ended; what they counted stays.
    EXPECT_EQ(Current(kHits, {"even"}).value - even, 2000);
    EXPECT_EQ(Current(kHits, {"odd"}).value - odd, 2000);
    EXPECT_EQ(Current(kLevel).value - level, -4);
    // Ordered by label values.
    const FamilySnapshot counted = Only(Collect(hits));
    ASSERT_EQ(counted.series.size(), 2u);
    EXPECT_EQ(counted.series[0].labels, std::vector<std::string>{"even"});
    EXPECT_EQ(counted.series[1].labels, std::vector<std::string>{"odd"});
}

TEST(Metrics, HistogramBucketsAreCumulativeAndBoundsInclusive) {
    const Series before = Current(kWaits, {"/x"});
    for (double value : {0.5, 1.0, 1.5, 2.0, 3.0}) Observe(kWaits, {"/x"}, value);
    std::thread([] { Observe(kWaits, {"/x"}, 0.25); }).join();
    const Series after = Current(kWaits, {"/x"});
    ASSERT_EQ(after.buckets.size(), 3u);
    ASSERT_EQ(before.buckets.size(), 3u);
    const std::vector<uint64_t> added = {after.buckets[0] - before.buckets[0],
                                         after.buckets[1] - before.buckets[1],
                                         after.buckets[2] - before.buckets[2]};
    EXPECT_EQ(added, (std::vector<uint64_t>{3, 5, 6}));
    EXPECT_DOUBLE_EQ(after.sum - before.sum, 8.25);
}

TEST(Metrics, UnlabeledAndPresetSeriesShowBeforeAnythingIsRecorded) {
    const double c = Current(kPreset, {"c"}).value;
    Add(kPreset, {"c"}, 2);
    const Family* families[] = {&kUnused, &kPreset};
    std::vector<FamilySnapshot> snapshot = Collect(families);
    ASSERT_EQ(snapshot.size(), 2u);
    ASSERT_EQ(snapshot[0].series.size(), 1u);
    EXPECT_TRUE(snapshot[0].series[0].labels.empty());
    EXPECT_EQ(snapshot[0].series[0].value, 0);
    ASSERT_EQ(snapshot[1].series.size(), 3u);
    EXPECT_EQ(snapshot[1].series[0].labels, std::vector<std::string>{"a"});
    EXPECT_EQ(snapshot[1].series[0].value, 0);
    EXPECT_EQ(snapshot[1].series[1].labels, std::vector<std::string>{"b"});
    EXPECT_EQ(snapshot[1].series[2].labels, std::vector<std::string>{"c"});
    EXPECT_EQ(snapshot[1].series[2].value - c, 2);
}

TEST(Exposition, LabelValuesAreEscaped) {
    struct Case {
        std::string_view value;
        std::string_view shown;
    };
    const Case cases[] = {
        {"plain", "plain"},
        {R"(back\slash)", R"(back\\slash)"},
        {R"(say "hi")", R"(say \"hi\")"},
        {"two\nlines", R"(two\nlines)"},
        {"tab\tand\rcr", "tab\tand\rcr"},
        {"渠道", "渠道"},
        {"bad\xff", "bad\xEF\xBF\xBD"},
    };
    for (const Case& c : cases) {
        std::string out;
        AppendLabelValue(out, c.value);
        EXPECT_EQ(out, c.shown) << c.value;
    }
}

TEST(Exposition, SampleValues) {
    EXPECT_EQ(FormatSampleValue(0), "0");
    EXPECT_EQ(FormatSampleValue(12345), "12345");
    EXPECT_EQ(FormatSampleValue(-4), "-4");
    EXPECT_EQ(FormatSampleValue(0.25), "0.25");
    EXPECT_EQ(FormatSampleValue(std::numeric_limits<double>::infinity()), "+Inf");
    EXPECT_EQ(FormatSampleValue(-std::numeric_limits<double>::infinity()), "-Inf");
    EXPECT_EQ(FormatSampleValue(std::nan("")), "NaN");
}

TEST(Exposition, CountersGaugesAndHistograms) {
    std::vector<FamilySnapshot> families(3);
    families[0] = {.name = "a_total",
                   .help = "Help with \\ and\nbreak.",
                   .kind = Kind::kCounter,
                   .labels = {"route", "status"},
                   .series = {{.labels = {"/v1/x", "200"}, .value = 3},
                              {.labels = {"q\"\\\n", "404"}, .value = 1}}};
    families[1] = {.name = "b", .help = "B.", .kind = Kind::kGauge, .series = {{.value = -2}}};
    families[2] = {.name = "c_seconds",
                   .help = "C.",
                   .kind = Kind::kHistogram,
                   .labels = {"route"},
                   .bounds = {0.5, 1},
                   .series = {{.labels = {"/h"}, .buckets = {1, 3, 4}, .sum = 2.75}}};
    EXPECT_EQ(RenderExposition(families),
              "# HELP a_total Help with \\\\ and\\nbreak.\n"
              "# TYPE a_total counter\n"
              "a_total{route=\"/v1/x\",status=\"200\"} 3\n"
              "a_total{route=\"q\\\"\\\\\\n\",status=\"404\"} 1\n"
              "# HELP b B.\n"
              "# TYPE b gauge\n"
              "b -2\n"
              "# HELP c_seconds C.\n"
              "# TYPE c_seconds histogram\n"
              "c_seconds_bucket{route=\"/h\",le=\"0.5\"} 1\n"
              "c_seconds_bucket{route=\"/h\",le=\"1\"} 3\n"
              "c_seconds_bucket{route=\"/h\",le=\"+Inf\"} 4\n"
              "c_seconds_sum{route=\"/h\"} 2.75\n"
              "c_seconds_count{route=\"/h\"} 4\n");
}

TEST(ServiceLabels, ChannelHostsNeverCarryCredentials) {
    struct Case {
        std::string_view url;
        std::string_view host;
    };
    const Case cases[] = {
        {"https://api.example.com", "api.example.com"},
        {"https://api.example.com/openai/v1?x=1", "api.example.com"},
        {"http://127.0.0.1:8080", "127.0.0.1:8080"},
        {"https://user:secret@api.example.com:8443/v1", "api.example.com:8443"},
        {"https://a@b@host#frag", "host"},
        {"http://[::1]:9000/x", "[::1]:9000"},
        {"no-scheme.example/path", "no-scheme.example"},
    };
    for (const Case& c : cases) EXPECT_EQ(UrlHost(c.url), c.host) << c.url;
}

TEST(ServiceLabels, StatusClasses) {
    EXPECT_EQ(StatusClass(100), "1xx");
    EXPECT_EQ(StatusClass(204), "2xx");
    EXPECT_EQ(StatusClass(308), "3xx");
    EXPECT_EQ(StatusClass(429), "4xx");
    EXPECT_EQ(StatusClass(599), "5xx");
    EXPECT_EQ(StatusClass(0), "error");
    EXPECT_EQ(StatusClass(1000), "error");
}

TEST(ServiceLabels, RoutePatterns) {
    struct Case {
        std::string_view method;
        std::string_view path;
        std::string_view label;
    };
    const Case cases[] = {
        {"GET", "/health", "/health"},
        {"POST", "/health", "other"},
        {"HEAD", "/health", "other"},
        {"GET", "/health/", "other"},  // redirected, not routed
        {"GET", "/v1/models", "/v1/models"},
        {"GET", "/v1/models/gpt-4o", "/v1/models/:model"},
        {"GET", "/v1/models/a/b", "other"},
        {"POST", "/v1/chat/completions", "/v1/chat/completions"},
        {"GET", "/v1/chat/completions", "other"},
        {"POST", "/v1/messages", "/v1/messages"},
        {"POST", "/v1/audio/speech", "/v1/audio/speech"},
        {"POST", "/v1/responses", "/v1/responses"},
        {"GET", "/metrics", "other"},
        {"GET", "/", "other"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(front::RouteLabel(c.method, c.path), c.label) << c.method << " " << c.path;
    }
}

TEST(ProcessFigures, StatLineWithAnAwkwardCommandName) {
    // Fields 14, 15, 22, 23 and 24: utime 7, stime 3, starttime 5000, vsize 1048576, rss 256.
    const std::string line =
        "4242 (tav ro) (x) S 1 4242 4242 0 -1 4194560 100 0 0 0 7 3 0 0 20 0 9 0 5000 1048576 "
        "256 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 1 0 0 0 0 0\n";
    std::optional<front::ProcStat> stat = front::ParseProcStat(line);
    ASSERT_TRUE(stat);
    EXPECT_EQ(stat->user_ticks, 7u);
    EXPECT_EQ(stat->system_ticks, 3u);
    EXPECT_EQ(stat->start_ticks, 5000u);
    EXPECT_EQ(stat->virtual_bytes, 1048576u);
    EXPECT_EQ(stat->resident_pages, 256u);

    for (std::string_view bad : {"", "4242 tavro S 1", "4242 (tavro) S 1 2 3",
                                 "4242 (t) S 1 4242 4242 0 -1 0 0 0 0 0 x 3 0 0 20 0 9 0 5 1 2"}) {
        EXPECT_FALSE(front::ParseProcStat(bad)) << bad;
    }
}

TEST(ProcessFigures, ThisProcessReadsSensibly) {
    std::map<std::string, double> figures;
    for (const FamilySnapshot& family : front::ProcessFamilies()) {
        ASSERT_EQ(family.series.size(), 1u) << family.name;
        figures[family.name] = family.series[0].value;
    }
    ASSERT_EQ(figures.size(), 6u);
    const double now =
        std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_GT(figures["process_start_time_seconds"], now - 3600);
    EXPECT_LE(figures["process_start_time_seconds"], now + 1);
    EXPECT_GT(figures["process_resident_memory_bytes"], 1 << 20);
    EXPECT_GE(figures["process_virtual_memory_bytes"], figures["process_resident_memory_bytes"]);
    EXPECT_GE(figures["process_open_fds"], 3);
    EXPECT_GE(figures["process_max_fds"], figures["process_open_fds"]);
    EXPECT_GE(figures["process_cpu_seconds_total"], 0);
}

}  // namespace
}  // namespace tavro::metrics
