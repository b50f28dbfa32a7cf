// Request preprocessing and image inlining: model mapping, the stream flag, tool counting,
// image parts inlined or left alone, media types. The request tests run on the tape scan the
// service uses and on the tree reference it is held to.
#include "relay/preprocess.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "config/config.hpp"
#include "http/client.hpp"
#include "relay/images.hpp"
#include "relay/preprocess_tree.hpp"
#include "relay/upstream.hpp"
#include "response/stream_form.hpp"
#include "support/mock_server.hpp"
#include "support/temp_dir.hpp"

namespace tavro {
namespace {

namespace asio = boost::asio;

class PreprocessTest : public testing::Test {
  protected:
    void SetUp() override {
        test::TempDir dir;
        ASSERT_TRUE(configManager
                        .LoadConfig(dir.Write("c.yaml",
                                              "model_map:\n  m1: m2\n  same: same\n"
                                              "  gpt-4: gpt-4o\n"
                                              "  esc: \"q\\\"<&>\\u2028\"\n"
                                              "image_fetch_allow_networks: [\"127.0.0.0/8\"]\n"))
                        .ok());
        client_ = std::make_unique<http::HttpClient>(io_);
    }
    void TearDown() override { client_.reset(); }

    // Spawns the coroutine, runs io_ until no work is left, then takes the result. An exception
    // thrown inside the coroutine comes out of future.get() in the calling test.
    template <typename T>
    T Run(asio::awaitable<T> work) {
        auto future = asio::co_spawn(io_, std::move(work), asio::use_future);
        // An io_context whose run() has returned stays stopped. Without restart() a second Run in
        // the same test would return from run() at once, and future.get() would then block
        // forever.
        io_.restart();
        io_.run();
        return future.get();
    }

    // Declared before client_, which is built on it: members are destroyed in reverse order, so
    // the context outlives the client.
    asio::io_context io_;
    std::unique_ptr<http::HttpClient> client_;
};

// The same requests through the tape scan and through the tree reference.
class PreprocessPathTest : public PreprocessTest, public testing::WithParamInterface<RewritePath> {
  protected:
    PreprocessedRequest Preprocess(std::string body, std::string* log = nullptr,
                                   const ClientKey* key = nullptr, bool convert = false) {
        testing::internal::CaptureStderr();
        RequestContext context{*client_, configManager.Current(), {}};
        context.client_key = key;
        PreprocessedRequest result =
            GetParam() == RewritePath::kTape
                ? Run(PreprocessRequest(context, std::move(body), convert))
                : Run(tree_reference::PreprocessRequest(context, std::move(body), convert));
        std::string captured = testing::internal::GetCapturedStderr();
        if (log) *log = captured;
        return result;
    }
};

TEST_P(PreprocessPathTest, ModelStreamAndUntouchedBytes) {
    struct Case {
        std::string body;
        std::string sent;
        std::string requested, mapped;
        bool stream;
    };
    const Case cases[] = {
        {"plain text", "plain text", "", "", false},
        {"[1,2]", "[1,2]", "", "", false},
        {R"({"model":"m1"} x)", R"({"model":"m1"} x)", "", "", false},
        {"null", "null", "", "", false},
        {R"({"model":"m1","stream":true})"
         " ",
         R"({"model":"m2","stream":true})", "m1", "m2", true},
        {R"({"stream": true, "model": "m1"})", R"({"model":"m2","stream":true})", "m1", "m2", true},
        {R"({ "model" : "other", "stream" : true, "b":1.0 })",
         R"({ "model" : "other", "stream" : true, "b":1.0 })", "other", "other", true},
        {R"({"model":"same"})", R"({"model":"same"})", "same", "same", false},
        {R"({"model":5,"stream":"true"})", R"({"model":5,"stream":"true"})", "", "", false},
        {R"({"model":"m1","stream":1,"max_tokens": 1024})",
         R"({"max_tokens":1024,"model":"m2","stream":1})", "m1", "m2", false},
    };
    for (const Case& c : cases) {
        PreprocessedRequest r = Preprocess(c.body);
        EXPECT_EQ(r.body, c.sent) << c.body;
        EXPECT_EQ(r.requestedModel, c.requested) << c.body;
        EXPECT_EQ(r.mapped_model, c.mapped) << c.body;
        EXPECT_EQ(r.stream, c.stream) << c.body;
    }
}

TEST_P(PreprocessPathTest, ToolsAreCountedNotRewritten) {
    std::string log;
    const std::string body = R"({"model":"x","tools":[{"a":1},{"b":2},{"c":3}]})";
    EXPECT_EQ(Preprocess(body, &log).body, body);
    EXPECT_NE(log.find("🔧 检测到工具调用: 3 个工具\n"), std::string::npos);
    for (std::string quiet : {R"({"tools":[]})", R"({"tools":{"a":1}})"}) {
        Preprocess(quiet, &log);
        EXPECT_TRUE(log.empty()) << quiet;
    }
}

TEST_P(PreprocessPathTest, ImagePartsInlinedOrLeftAlone) {
    test::MockServer images([](const test::MockRequest& request, test::MockConnection& connection) {
        if (request.path == "/ok.png") {
            connection.Write(test::HttpResponse(200, {{"Content-Type", "image/png"}}, "abc"));
        } else if (request.path == "/empty") {
            connection.Write(test::HttpResponse(200, {}, ""));
        } else if (request.path == "/pic.gif") {
            connection.Write(test::HttpResponse(200, {{"Content-Type", "application/octet-stream"}},
                                                "GIF89a.."));
        } else if (request.path == "/param") {
            connection.Write(test::HttpResponse(
                200, {{"Content-Type", "application/octet-stream;x=1"}}, "data"));
        } else {
            connection.Write(test::HttpResponse(404, {}, "no"));
        }
    });
    const std::string u = images.url();
    auto part = [](const std::string& url) {
        return R"({"type":"image_url","image_url":{"url":")" + url + R"("}})";
    };
    std::string log;
    // Two messages with one image each, plus parts that are not touched.
    const std::string body =
        R"({"messages":[{"content":[)" + part(u + "/ok.png") + "," + part(u + "/missing") + "," +
        part("data:image/png;base64,AAAA") + "," + part("HTTP://" + u.substr(7) + "/ok.png") + "," +
        R"({"type":"image_url","image_url":")" + u + R"(/ok.png"},)" +
        R"({"type":"image","source":{"type":"url","url":")" + u + R"(/ok.png"}}]},)" +
        R"({"content":[)" + part(u + "/empty") + "," + part(u + "/pic.gif?v=2") + "," +
        part(u + "/param") + R"(]},{"content":"just text"},"not an object",{"role":"x"}]})";
    PreprocessedRequest r = Preprocess(body, &log);
    EXPECT_NE(r.body.find(R"("url":"data:image/png;base64,YWJj")"), std::string::npos) << r.body;
    EXPECT_NE(r.body.find(R"("url":")" + u + R"(/missing")"), std::string::npos);
    EXPECT_NE(r.body.find(R"("url":"data:image/png;base64,AAAA")"), std::string::npos);
    EXPECT_NE(r.body.find(R"("url":"HTTP://)"), std::string::npos);
    EXPECT_NE(r.body.find(R"("url":"data:image/png;base64,")"), std::string::npos);
    EXPECT_NE(r.body.find(R"("url":"data:image/gif;base64,R0lGODlhLi4=")"), std::string::npos);
    EXPECT_NE(r.body.find(R"("url":"data:application/octet-stream;base64,ZGF0YQ==")"),
              std::string::npos);
    EXPECT_NE(log.find("⚠️ 图片处理失败: 下载图片失败, 状态码: 404\n"),
              std::string::npos);
    EXPECT_NE(log.find("✅ 图片转换成功: image/png (0 bytes)\n"), std::string::npos);
    EXPECT_NE(log.find("✅ 图片转换成功: image/png (4 bytes)\n"), std::string::npos);
    EXPECT_NE(log.find("🖼️ 共处理 4 张图片\n"), std::string::npos);
    // Only qualifying parts are fetched: ok.png once, missing, empty, pic.gif, param.
    EXPECT_EQ(images.requests().size(), 5u);
}

TEST_P(PreprocessPathTest, FailedImageLeavesTheBodyAsSent) {
    std::string log;
    const std::string body =
        R"({"messages":[{"content":[{"type":"image_url","image_url":{"url":"http://127.0.0.1:1/x.png"}}]}]})";
    EXPECT_EQ(Preprocess(body, &log).body, body);
    EXPECT_NE(log.find("🖼️ 处理图片URL: http://127.0.0.1:1/x.png\n"), std::string::npos);
    EXPECT_NE(log.find("⚠️ 图片处理失败: 下载图片失败: "), std::string::npos);
}

// Bodies where reading the tape could part from the decoded tree: repeated keys (the last
// counts), escapes, members of other kinds, bodies the decoder refuses or nests deeply.
TEST_P(PreprocessPathTest, BodiesWhereTapeAndTreeCouldPart) {
    struct Case {
        std::string body;
        std::string sent;
        std::string requested, mapped;
        bool stream;
    };
    const std::string deep = std::string(3000, '[') + std::string(3000, ']');
    const std::string too_deep = std::string(10000, '[') + std::string(10000, ']');
    const Case cases[] = {
        {R"({"model":"x","model":"m1"})", R"({"model":"m2"})", "m1", "m2", false},
        {R"({"model":"m1","model":"x"})", R"({"model":"m1","model":"x"})", "x", "x", false},
        {R"({"model":"m1","model":5})", R"({"model":"m1","model":5})", "", "", false},
        {R"({"model":"m\u0031"})", R"({"model":"m2"})", "m1", "m2", false},
        {R"({"model":"gpt\u002d4","stream":true})", R"({"model":"gpt-4o","stream":true})", "gpt-4",
         "gpt-4o", true},
        {R"({"model":"esc"})", R"({"model":"q\"\u003c\u0026\u003e\u2028"})", "esc",
         "q\"<&>\xE2\x80\xA8", false},
        {"{\"model\":\"m1\xFF\"}", "{\"model\":\"m1\xFF\"}", "m1\xEF\xBF\xBD", "m1\xEF\xBF\xBD",
         false},
        {R"({"z":{"b":1,"a":[1.0,"\u00e9","<"]},"a":2,"a":3,"model":"m1"})",
         R"({"a":3,"model":"m2","z":{"a":[1,"é","\u003c"],"b":1}})", "m1", "m2", false},
        {R"({"model":"m1","stream":true,"stream":false})", R"({"model":"m2","stream":false})", "m1",
         "m2", false},
        {R"({"stream":false,"stream":true})", R"({"stream":false,"stream":true})", "", "", true},
        {R"({"stream":null})", R"({"stream":null})", "", "", false},
        {R"({"stream":"yes","stream":{}})", R"({"stream":"yes","stream":{}})", "", "", false},
        {R"({"model":"m1","messages":{"content":[]}})",
         R"({"messages":{"content":[]},"model":"m2"})", "m1", "m2", false},
        {R"({"model":"m1","messages":"hi"})", R"({"messages":"hi","model":"m2"})", "m1", "m2",
         false},
        {R"({"model":"m1","x":)" + deep + "}", R"({"model":"m2","x":)" + deep + "}", "m1", "m2",
         false},
        {R"({"model":"m1","x":)" + too_deep + "}", R"({"model":"m1","x":)" + too_deep + "}", "", "",
         false},
        {"[\"model\",\"m1\"]", "[\"model\",\"m1\"]", "", "", false},
        {"\"m1\"", "\"m1\"", "", "", false},
        {"5", "5", "", "", false},
        {" null ", " null ", "", "", false},
        {R"({"model":"m1")", R"({"model":"m1")", "", "", false},
        {R"({"model":"m1",})", R"({"model":"m1",})", "", "", false},
        {R"({"model":"m1"}{})", R"({"model":"m1"}{})", "", "", false},
        {"", "", "", "", false},
    };
    for (const Case& c : cases) {
        std::string log;
        PreprocessedRequest r = Preprocess(c.body, &log);
        const std::string shown = c.body.substr(0, 80);
        EXPECT_EQ(r.body, c.sent) << shown;
        EXPECT_EQ(r.requestedModel, c.requested) << shown;
        EXPECT_EQ(r.mapped_model, c.mapped) << shown;
        EXPECT_EQ(r.stream, c.stream) << shown;
        EXPECT_FALSE(r.converted) << shown;
        EXPECT_FALSE(r.refusal.has_value()) << shown;
        EXPECT_EQ(log, "") << shown;
    }
}

// Which parts reach the image step, seen in its first line: only object parts of type
// "image_url" with an http(s) "url" text in their "image_url" object, escapes read as text,
// the last of repeated keys counting. The address refuses connections, so the body stays.
TEST_P(PreprocessPathTest, PartsThatReachTheImageStep) {
    const std::string http = "http://127.0.0.1:1/a.png";
    struct Case {
        std::string content;
        bool fetched;
    };
    const Case cases[] = {
        {R"([{"type":"image_url","image_url":{"url":")" + http + R"("}}])", true},
        {R"([{"type":"image\u005furl","image_url":{"url":"http\u003a//127.0.0.1:1/a.png"}}])",
         true},
        {R"([{"type":"image_url","image_url":{"url":"https://127.0.0.1:1/a.png"}}])", true},
        {R"(["x",{"type":"text","text":"hi"},{"type":"image_url","image_url":{"url":")" + http +
             R"("}}])",
         true},
        {R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}}])", false},
        {R"([{"type":"image_url","image_url":{"url":"ftp://127.0.0.1:1/a.png"}}])", false},
        {R"([{"type":"image_url","image_url":{"url":"http:/127.0.0.1"}}])", false},
        {R"([{"type":"image_url","image_url":{"url":")" + http + R"(","url":"data:,"}}])", false},
        {R"([{"type":"image_url","image_url":{"url":"data:,","url":")" + http + R"("}}])", true},
        {R"([{"type":"image_url","type":"text","image_url":{"url":")" + http + R"("}}])", false},
        {R"([{"type":["image_url"],"image_url":{"url":")" + http + R"("}}])", false},
        {R"([{"type":"image_url","image_url":[{"url":")" + http + R"("}]}])", false},
        {R"([{"type":"image_url","image_url":{"url":5}}])", false},
        {R"([[{"type":"image_url","image_url":{"url":")" + http + R"("}}]])", false},
        {R"({"type":"image_url","image_url":{"url":")" + http + R"("}})", false},
    };
    for (const Case& c : cases) {
        for (const std::string& message : {R"({"content":)" + c.content + "}",
                                           R"({"content":"text","content":)" + c.content + "}"}) {
            const std::string body = R"({"model":"m1","messages":["x",)" + message + "]}";
            std::string log;
            PreprocessedRequest r = Preprocess(body, &log);
            Result<JsonValue> sent = DecodeJson(r.body);
            Result<JsonValue> mapped = DecodeJson(body);
            ASSERT_TRUE(sent && mapped) << body;
            mapped->AsObject()->Set("model", "m2");
            EXPECT_EQ(*sent, *mapped) << body;
            EXPECT_EQ(log.find("🖼️ 处理图片URL: ") != std::string::npos, c.fetched)
                << body << "\n"
                << log;
        }
    }
}

// The image lines come before the tools line; a model the key may not use fetches nothing.
TEST_P(PreprocessPathTest, LogOrderAndRefusedModel) {
    const std::string body =
        R"({"model":"m1","tools":[{},{}],"messages":[{"content":[{"type":"image_url",)"
        R"("image_url":{"url":"http://127.0.0.1:1/a"}}]}]})";
    std::string log;
    PreprocessedRequest r = Preprocess(body, &log);
    EXPECT_EQ(r.mapped_model, "m2");
    const size_t image = log.find("🖼️ 处理图片URL: http://127.0.0.1:1/a\n");
    const size_t failed = log.find("⚠️ 图片处理失败: ");
    const size_t tools = log.find("🔧 检测到工具调用: 2 个工具\n");
    ASSERT_NE(image, std::string::npos) << log;
    ASSERT_NE(tools, std::string::npos) << log;
    EXPECT_LT(image, failed);
    EXPECT_LT(failed, tools);

    ClientKey key;
    key.Name = "k";
    key.Models = std::vector<std::string>{"gpt-*"};
    r = Preprocess(body, &log, &key);
    EXPECT_EQ(r.requestedModel, "m1");
    EXPECT_EQ(r.body, R"({"messages":[{"content":[{"image_url":{"url":"http://127.0.0.1:1/a"},)"
                      R"("type":"image_url"}]}],"model":"m2","tools":[{},{}]})");
    EXPECT_EQ(log.find("图片"), std::string::npos) << log;
    EXPECT_NE(log.find("🔧 检测到工具调用: 2 个工具\n"), std::string::npos) << log;
    // A model the key allows goes on to the image step.
    key.Models = std::vector<std::string>{"m*"};
    Preprocess(body, &log, &key);
    EXPECT_NE(log.find("🖼️ 处理图片URL: "), std::string::npos) << log;
}

// In the converting mode a body with a "messages" array is converted first; others are read
// as they are.
TEST_P(PreprocessPathTest, AnthropicConversionOnlyWithMessages) {
    PreprocessedRequest r = Preprocess(
        R"({"model":"m1","max_tokens":5,"stream":true,"messages":[{"role":"user","content":"hi"}]})",
        nullptr, nullptr, true);
    EXPECT_TRUE(r.converted);
    EXPECT_EQ(r.requestedModel, "m1");
    EXPECT_EQ(r.mapped_model, "m2");
    EXPECT_TRUE(r.stream);
    EXPECT_NE(r.body.find(R"("messages":[{"content":"hi","role":"user"}])"), std::string::npos)
        << r.body;
    EXPECT_NE(r.body.find(R"("model":"m2")"), std::string::npos) << r.body;

    r = Preprocess(R"({"model":"m1","messages":[{"role":"user","content":5}]})", nullptr, nullptr,
                   true);
    EXPECT_FALSE(r.converted);
    EXPECT_TRUE(r.refusal.has_value());
    EXPECT_EQ(r.requestedModel, "m1");

    r = Preprocess(R"({"model":"m1","messages":{}})", nullptr, nullptr, true);
    EXPECT_FALSE(r.converted);
    EXPECT_FALSE(r.refusal.has_value());
    EXPECT_EQ(r.body, R"({"messages":{},"model":"m2"})");
}

// Checks both sides of the cut: 60 characters are shown whole, while 61 become the first 57 plus
// "...", which is 60 again.
TEST_F(PreprocessTest, LongAddressesAreCutInTheLog) {
    for (size_t length : {60u, 61u}) {
        std::string url = "http://127.0.0.1:1/";
        // The prefix has 19 characters, so 41 or 42 letters are added to reach the wanted length.
        url += std::string(length - url.size(), 'a');
        JsonArray parts{JsonValue(JsonObject())};
        parts[0].AsObject()->Set("type", "image_url");
        JsonObject image;
        image.Set("url", url);
        parts[0].AsObject()->Set("image_url", std::move(image));
        JsonValue content(std::move(parts));
        testing::internal::CaptureStderr();
        RequestContext context{*client_, configManager.Current(), {}};
        // Zero is the number of images converted; the address is logged even though its download
        // fails.
        EXPECT_EQ(Run(ProcessImageContent(context, content)), 0);
        std::string log = testing::internal::GetCapturedStderr();
        const std::string shown = length == 60 ? url : url.substr(0, 57) + "...";
        EXPECT_NE(log.find("🖼️ 处理图片URL: " + shown + "\n"), std::string::npos) << log;
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PreprocessPathTest,
                         testing::Values(RewritePath::kTape, RewritePath::kTreeReference),
                         [](const testing::TestParamInfo<RewritePath>& info) {
                             return info.param == RewritePath::kTape ? "Tape" : "Tree";
                         });

TEST(ImageBudget, CountTotalAndTimeOfOneRequest) {
    using namespace std::chrono_literals;
    constexpr size_t kMiB = 1024 * 1024;
    Config config;
    config.ImageFetchMaxCount = 2;
    config.ImageFetchMaxTotalMb = 1;
    config.Server.UpstreamTimeout = 10;
    const auto start = ImageBudget::Clock::now();
    ImageBudget budget(config, start);
    EXPECT_EQ(budget.Refusal(start), std::nullopt);
    // One byte more than fits, to tell an image too large.
    EXPECT_EQ(budget.ReadLimit(), kMiB + 1);
    EXPECT_EQ(budget.TimeLeft(start + 4s), 6000ms);
    // With the time used up the result is 1ms and not zero, since zero stands for no limit.
    EXPECT_EQ(budget.TimeLeft(start + 10s), 1ms);
    EXPECT_EQ(budget.Refusal(start + 10s), "images took longer than 10s in all");

    budget.CountFetch();
    // A refused Spend takes nothing: after this one, kMiB - 10 still fits and leaves 10 bytes,
    // hence the read limit of 11 below.
    EXPECT_FALSE(budget.Spend(kMiB + 1));
    EXPECT_TRUE(budget.Spend(kMiB - 10));
    EXPECT_EQ(budget.ReadLimit(), 11u);
    EXPECT_FALSE(budget.Spend(11));
    EXPECT_EQ(budget.TotalRefusal(), "images larger than 1 MiB in all");
    // Ten bytes remain, so another fetch may start despite the refused 11. Spending exactly those
    // ten closes the budget.
    EXPECT_EQ(budget.Refusal(start), std::nullopt);
    EXPECT_TRUE(budget.Spend(10));
    EXPECT_EQ(budget.Refusal(start), "images larger than 1 MiB in all");
    budget.CountFetch();
    // Bytes and count are both used up now, and the count is the reason reported.
    EXPECT_EQ(budget.Refusal(start), "more than 2 images in one request");
}

TEST(ImageBudget, LargeAndZeroSettings) {
    Config config;  // 16 images, 64 MiB, 300 s
    const auto start = ImageBudget::Clock::now();
    // The limit for a single image is lower than the 64 MiB total, so it decides.
    EXPECT_EQ(ImageBudget(config, start).ReadLimit(), ImageDownloadLimit);
    EXPECT_EQ(ImageBudget(config, start).TimeLeft(start), std::chrono::seconds(300));
    {
        // A fetch that timed out spends the step's time, whatever the clock says.
        ImageBudget budget(config, start);
        budget.ExpireTime();
        EXPECT_EQ(budget.Refusal(start), "images took longer than 300s in all");
    }
    config.Server.UpstreamTimeout = 0;  // no time limit
    EXPECT_EQ(ImageBudget(config, start).TimeLeft(start), std::chrono::milliseconds::zero());
    EXPECT_EQ(ImageBudget(config, start).Refusal(start + std::chrono::hours(1)), std::nullopt);
    {
        ImageBudget budget(config, start);
        budget.ExpireTime();
        // Without a time limit, ExpireTime has no effect.
        EXPECT_EQ(budget.Refusal(start), std::nullopt);
    }
    // This many MiB does not fit in a 64-bit byte count; the result must still be the single-image
    // limit, not a wrapped number.
    config.ImageFetchMaxTotalMb = INT64_MAX;
    EXPECT_EQ(ImageBudget(config, start).ReadLimit(), ImageDownloadLimit);
    // Zero here means no images at all, unlike the zero timeout above, which lifts the limit.
    config.ImageFetchMaxCount = 0;
    EXPECT_EQ(ImageBudget(config, start).Refusal(start), "more than 0 images in one request");
}

TEST(AnswerSizeLimit, MebibytesToBytes) {
    EXPECT_EQ(AnswerSizeLimit(0), SIZE_MAX);  // no limit
    EXPECT_EQ(AnswerSizeLimit(1), 1024u * 1024);
    EXPECT_EQ(AnswerSizeLimit(256), 256u * 1024 * 1024);
    // Multiplying by 1024 * 1024 would overflow, so the result stops at SIZE_MAX.
    EXPECT_EQ(AnswerSizeLimit(INT64_MAX), SIZE_MAX);
}

// The suffix wins over the bytes, ignores case and is read before a '?'. A '#' is not cut off, so
// "a.png#frag" falls through to the bytes and gives image/jpeg.
TEST(DetectMimeType, SuffixThenMagicBytes) {
    struct Case {
        std::string url;
        std::string bytes;
        std::string type;
    };
    // The JPEG literals are split because a hex escape takes in all hex digits after it. With 8
    // bytes the JPEG mark is recognized; with 6 it is not, and the image/png default applies.
    const Case cases[] = {
        {"http://x/a.JPG", "", "image/jpeg"},
        {"http://x/a.jpeg?size=2", "", "image/jpeg"},
        {"http://x/a.png", std::string("\xFF\xD8") + "123456", "image/png"},
        {"http://x/a.gif", "", "image/gif"},
        {"http://x/a.webp", "", "image/webp"},
        {"http://x/a.bmp", "", "image/bmp"},
        {"http://x/a.png#frag", std::string("\xFF\xD8") + "123456", "image/jpeg"},
        {"http://x/img", std::string("\xFF\xD8") + "123456", "image/jpeg"},
        {"http://x/img", std::string("\xFF\xD8") + "1234", "image/png"},
        {"http://x/img", "\x89PNG\r\n\x1a\n", "image/png"},
        {"http://x/img", "GIF89a..", "image/gif"},
        {"http://x/img", "RIFFxxxxWAVE", "image/webp"},
        {"http://x/img", "plain text data", "image/png"},
    };
    for (const Case& c : cases) EXPECT_EQ(detectMimeType(c.url, c.bytes), c.type) << c.url;
}

}  // namespace
}  // namespace tavro
