// The Grafana dashboard deploy/grafana/tavro.json asks only for metrics that Tavro exports:
// every query of a panel or a variable names at least one metric, and each metric it names
// is in a real scrape of the binary (a counter by its _total name, a histogram by its
// _bucket, _sum or _count series).
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <set>
#include <sstream>

#include "json/json.hpp"
#include "support/exposition.hpp"
#include "support/http_call.hpp"
#include "support/tavro_process.hpp"

namespace tavro::test {
namespace {

struct Query {
    std::string where;  // the panel's or variable's title or name
    std::string text;
};

// Every PromQL text of the dashboard: the panels' targets (rows' own panels too) and the
// variables' queries.
void CollectQueries(const JsonObject& object, const std::string& where, std::vector<Query>& out) {
    std::string here = where;
    if (const std::string* title = object.GetString("title")) here = *title;
    if (const std::string* name = object.GetString("name")) here = *name;
    if (const std::string* expr = object.GetString("expr")) out.push_back({here, *expr});
    for (const auto& member : object) {
        if (const JsonObject* inner = member.value.AsObject()) {
            if (member.key == "query" && inner->GetString("query")) {
                out.push_back({here, *inner->GetString("query")});
                continue;
            }
            CollectQueries(*inner, here, out);
        } else if (const JsonArray* items = member.value.AsArray()) {
            for (const JsonValue& item : *items) {
                if (const JsonObject* element = item.AsObject())
                    CollectQueries(*element, here, out);
            }
        } else if (member.key == "query" && member.value.AsString() &&
                   member.value.AsString()->find('(') != std::string::npos) {
            out.push_back({here, *member.value.AsString()});
        }
    }
}

// The names in `query` that are Tavro's metrics (tavro_…, process_…), label values in
// quotes left out.
std::set<std::string> MetricNames(std::string_view query) {
    std::set<std::string> names;
    bool quoted = false;
    for (size_t i = 0; i < query.size();) {
        const char c = query[i];
        if (c == '"') quoted = !quoted;
        if (quoted || !(std::isalpha(static_cast<unsigned char>(c)) || c == '_')) {
            ++i;
            continue;
        }
        size_t end = i;
        while (end < query.size() &&
               (std::isalnum(static_cast<unsigned char>(query[end])) || query[end] == '_')) {
            ++end;
        }
        const std::string_view word = query.substr(i, end - i);
        if (word.starts_with("tavro_") || word.starts_with("process_")) names.emplace(word);
        i = end;
    }
    return names;
}

// Whether `name` is a series of a family in the scrape's `types`.
bool Exported(const std::string& name, const std::map<std::string, std::string>& types) {
    auto type_of = [&](std::string_view family) -> std::string {
        auto found = types.find(std::string(family));
        return found == types.end() ? "" : found->second;
    };
    const std::string own = type_of(name);
    if (own == "gauge" || own == "histogram") return true;
    for (std::string_view suffix : {"_total", "_bucket", "_sum", "_count"}) {
        if (!name.ends_with(suffix)) continue;
        const std::string type =
            type_of(std::string_view(name).substr(0, name.size() - suffix.size()));
        if (suffix == "_total" ? type == "counter" : type == "histogram") return true;
    }
    return false;
}

TEST(Dashboard, EveryQueryNamesMetricsThatTavroExports) {
    std::ifstream file(std::string(TAVRO_SOURCE_DIR) + "/deploy/grafana/tavro.json");
    ASSERT_TRUE(file);
    std::stringstream text;
    text << file.rdbuf();
    Result<JsonValue> dashboard = DecodeJsonObject(text.str());
    ASSERT_TRUE(dashboard && dashboard->AsObject()) << "not a JSON object";
    std::vector<Query> queries;
    CollectQueries(*dashboard->AsObject(), "dashboard", queries);
    ASSERT_GE(queries.size(), 15u);

    const int metrics_port = FreePort();
    RunningTavro tavro("server:\n  key: k\n  metrics_port: " + std::to_string(metrics_port) +
                       "\nkeys:\n  - {name: a, key: a-key}\n");
    ASSERT_TRUE(tavro.process().WaitForPort(metrics_port));
    auto scrape = Call(metrics_port, "GET", "/metrics");
    ASSERT_TRUE(scrape);
    const Exposition exposition = ParseExposition(scrape->body);
    ASSERT_FALSE(exposition.types.empty());

    std::set<std::string> named;
    for (const Query& query : queries) {
        const std::set<std::string> names = MetricNames(query.text);
        EXPECT_FALSE(names.empty()) << query.where << ": " << query.text;
        for (const std::string& name : names) {
            EXPECT_TRUE(Exported(name, exposition.types))
                << query.where << ": " << name << " is not exported\n"
                << query.text;
            named.insert(name);
        }
    }
    // What the dashboard is for: traffic, latency, streams, channels, keys, the process.
    for (std::string_view name :
         {"tavro_requests_total", "tavro_request_seconds_bucket", "tavro_streams_in_flight",
          "tavro_failovers_total", "tavro_upstream_attempts_total", "tavro_tokens_total",
          "tavro_key_requests_total", "process_resident_memory_bytes", "process_open_fds"}) {
        EXPECT_TRUE(named.count(std::string(name))) << name;
    }
}

// The check itself: it sees through quotes and function names, and refuses what is not there.
TEST(Dashboard, MetricNamesAreFoundAndCheckedByTheirFamilies) {
    EXPECT_EQ(
        MetricNames(R"(sum by (le) (rate(tavro_request_seconds_bucket{route="tavro_x"}[5m])))"),
        (std::set<std::string>{"tavro_request_seconds_bucket"}));
    EXPECT_EQ(MetricNames("process_open_fds / process_max_fds"),
              (std::set<std::string>{"process_max_fds", "process_open_fds"}));
    const std::map<std::string, std::string> types = {{"tavro_requests", "counter"},
                                                      {"tavro_request_seconds", "histogram"},
                                                      {"tavro_open_connections", "gauge"}};
    struct Case {
        std::string name;
        bool exported;
    };
    const Case cases[] = {
        {"tavro_requests_total", true},         {"tavro_requests", false},
        {"tavro_request_seconds_bucket", true}, {"tavro_request_seconds_count", true},
        {"tavro_request_seconds", true},        {"tavro_requests_bucket", false},
        {"tavro_open_connections", true},       {"tavro_open_connections_total", false},
        {"tavro_tokens_total", false},
    };
    for (const Case& c : cases) EXPECT_EQ(Exported(c.name, types), c.exported) << c.name;
}

}  // namespace
}  // namespace tavro::test
