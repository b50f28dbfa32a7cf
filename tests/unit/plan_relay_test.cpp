// The relay plan as a table: protocol mode × route → upstream path, answer form, extra
// headers and whether upstream errors go out in Anthropic form.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "relay/proxy_handler.hpp"

namespace tavro {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

const Headers kClientHeaders = {
    {"User-Agent", "sdk/1"},
    {"anthropic-version", "2023-06-01"},
    {"x-api-key", "client-key"},
    {"Authorization", "Bearer tavro-key"},
};

struct Case {
    std::string protocol;
    bool convert_requests;
    std::string route;
    Headers sent;
    // What the plan must say.
    std::string upstream_path;
    AnswerForm form;
    Headers extra;
    bool anthropic_errors;
    bool converts;
};

Headers Pairs(const http::HeaderList& list) {
    Headers out;
    for (const http::Header& header : list) out.emplace_back(header.name, header.value);
    return out;
}

TEST(PlanRelay, ProtocolAndRouteDecideThePlan) {
    constexpr auto kOpenAI = AnswerForm::kOpenAI;
    constexpr auto kTransparent = AnswerForm::kAnthropicTransparent;
    constexpr auto kConverted = AnswerForm::kAnthropicConverted;
    constexpr auto kResponses = AnswerForm::kResponses;
    const Headers agent = {{"User-Agent", "sdk/1"}};
    const Headers anthropic = {
        {"User-Agent", "sdk/1"}, {"anthropic-version", "2023-06-01"}, {"x-api-key", "client-key"}};
    const Case cases[] = {
        // Each route to its own path; /v1/messages relayed as it is, with its headers.
        {"auto", true, "/v1/chat/completions", kClientHeaders, "/v1/chat/completions", kOpenAI,
         agent, false, false},
        {"auto", true, "/v1/embeddings", kClientHeaders, "/v1/embeddings", kOpenAI, agent, false,
         false},
        {"auto", true, "/v1/messages", kClientHeaders, "/v1/messages", kTransparent, anthropic,
         false, false},
        {"auto", true, "/v1/messages", {}, "/v1/messages", kTransparent, {}, false, false},
        {"auto", true, "/v1/responses", kClientHeaders, "/v1/responses", kResponses, agent, false,
         false},
        // The openai mode: chat completions for every route but /v1/responses.
        {"openai", true, "/v1/chat/completions", kClientHeaders, "/v1/chat/completions", kOpenAI,
         agent, false, false},
        {"openai", true, "/v1/embeddings", kClientHeaders, "/v1/chat/completions", kOpenAI, agent,
         false, false},
        {"openai", true, "/v1/messages", kClientHeaders, "/v1/chat/completions", kConverted, agent,
         true, true},
        {"openai", false, "/v1/messages", kClientHeaders, "/v1/chat/completions", kConverted, agent,
         false, false},
        {"openai", true, "/v1/responses", {}, "/v1/responses", kResponses, {}, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.protocol + (c.convert_requests ? "" : " (no conversion)") + " " + c.route);
        Config config;
        config.Server.Protocol = c.protocol;
        config.Server.ConvertRequests = c.convert_requests;
        http::Request request;
        request.method = "POST";
        request.path = c.route;
        for (const auto& [name, value] : c.sent) request.headers.Add(name, value);

        testing::internal::CaptureStderr();  // the mode lines
        const RelayPlan plan = PlanRelay(config, request);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(plan.upstream_path, c.upstream_path);
        EXPECT_EQ(plan.form, c.form);
        EXPECT_EQ(Pairs(plan.extra_headers), c.extra);
        EXPECT_EQ(plan.anthropic_errors, c.anthropic_errors);
        EXPECT_EQ(ConvertsRequest(config, request), c.converts);
    }
}

}  // namespace
}  // namespace tavro
