#include "front/routes.hpp"

#include <cxxabi.h>

#include <array>
#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>
#include <cstdlib>
#include <typeinfo>

#include "common/log.hpp"
#include "common/service_metrics.hpp"
#include "common/text.hpp"
#include "front/client_address.hpp"
#include "relay/error_reply.hpp"
#include "relay/models.hpp"
#include "relay/proxy_handler.hpp"

namespace tavro::front {

namespace asio = boost::asio;

namespace {

enum class Route { kNone, kHealth, kModels, kProxy };

// Matched exactly, for POST alone. RouteLabel returns views of these literals, which live as long
// as the program, so entries must not become views of temporary strings.
constexpr std::array<std::string_view, 9> kProxyPaths = {
    "/v1/chat/completions",   "/v1/completions",        "/v1/messages",
    "/v1/embeddings",         "/v1/images/generations", "/v1/audio/transcriptions",
    "/v1/audio/translations", "/v1/audio/speech",       "/v1/responses",
};

// A known path under another method has no route: HEAD /health and GET /v1/messages both give
// kNone.
Route FindRoute(std::string_view method, std::string_view path) {
    if (method == "GET") {
        if (path == "/health") return Route::kHealth;
        if (path == "/v1/models") return Route::kModels;
        constexpr std::string_view prefix = "/v1/models/";
        // Takes exactly one non-empty segment after the prefix: /v1/models/m1 matches, /v1/models/
        // and /v1/models/a/b do not.
        if (path.starts_with(prefix) && path.size() > prefix.size() &&
            path.find('/', prefix.size()) == std::string_view::npos) {
            return Route::kModels;  // /v1/models/:model
        }
        return Route::kNone;
    }
    if (method == "POST") {
        for (std::string_view p : kProxyPaths) {
            if (path == p) return Route::kProxy;
        }
    }
    return Route::kNone;
}

// The same path with one trailing slash added or removed, when that one has a route.
std::optional<std::string> TrailingSlashAlternative(std::string_view method,
                                                    std::string_view path) {
    std::string other(path);
    // GET /v1/models/ becomes /v1/models. The length test keeps "/" from turning empty; it becomes
    // "//", which has no route.
    if (other.size() > 1 && other.back() == '/') {
        other.pop_back();
    } else {
        other += '/';
    }
    if (FindRoute(method, other) == Route::kNone) return std::nullopt;
    return other;
}

// Redirect puts client text inside a quoted attribute, so quotes are escaped along with the tag
// characters. Other bytes, UTF-8 included, pass unchanged.
std::string HtmlEscape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&#39;"; break;
            case '"': out += "&#34;"; break;
            default: out += c;
        }
    }
    return out;
}

asio::awaitable<void> Redirect(http::Request& request, http::Reply& reply) {
    // Location keeps the client's own spelling of the path and the query string.
    std::string location = request.raw_path;
    if (location.size() > 1 && location.back() == '/') {
        location.pop_back();
    } else {
        location += '/';
    }
    if (!request.raw_query.empty()) location += "?" + request.raw_query;
    reply.SetHeader("Location", location);
    // For methods other than GET, 307 makes the client repeat the method and body, where a 301 may
    // turn a POST into a GET.
    if (request.method == "GET") {
        reply.SetHeader("Content-Type", "text/html; charset=utf-8");
        co_await reply.Send(301,
                            "<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
    } else {
        co_await reply.Send(307, {});
    }
}

asio::awaitable<void> NotFound(http::Reply& reply) {
    reply.SetHeader("Content-Type", "text/plain");
    co_await reply.Send(404, "404 page not found");
}

asio::awaitable<void> Dispatch(KeyFailureLimiter& key_failures, RequestContext& context,
                               http::Request& request, http::Reply& reply) {
    // Plain ifs rather than a switch: GCC 12 miscompiles co_await inside switch cases.
    const Route route = FindRoute(request.method, request.path);
    if (route == Route::kHealth) {
        co_await HealthHandler(request, reply);
    } else if (route == Route::kModels || route == Route::kProxy) {
        // The key check comes before both kinds of handler, and on false nothing more is sent
        // here. /health, redirects and the 404 are answered without it.
        const bool allowed = co_await AuthMiddleware(key_failures, context, request, reply);
        if (allowed && route == Route::kModels) co_await ModelsHandler(context, request, reply);
        if (allowed && route == Route::kProxy) co_await ProxyHandler(context, request, reply);
    } else if (TrailingSlashAlternative(request.method, request.path)) {
        co_await Redirect(request, reply);
    } else {
        co_await NotFound(reply);
    }
}

std::string Demangle(const char* name) {
    int status = 0;
    char* readable = abi::__cxa_demangle(name, nullptr, nullptr, &status);
    // Copied before the free, as the demangled text is malloc'ed. On failure the mangled name is
    // used, and freeing null does nothing.
    std::string out = status == 0 && readable ? readable : name;
    std::free(readable);
    return out;
}

bool IsCredential(std::string_view header) {
    // Names compare without regard to case, as HTTP defines them. RecoveryEntry writes the values
    // of headers not listed here.
    for (std::string_view name : {"Authorization", "x-api-key", "Proxy-Authorization", "Cookie"}) {
        if (EqualsIgnoreCase(header, name)) return true;
    }
    return false;
}

// The method and path a client sent, for the recovery entry.
std::string ShownRoute(const http::Request& request) {
    std::string out;
    AppendShown(out, request.method);
    out += ' ';
    AppendShown(out, request.path);
    return out;
}

// What a failure escaping a handler was. A system error says it by its code; any other
// exception carries nothing but its text, so there the words of a failed write to the
// client ("broken pipe", "connection reset by peer") are all there is to read.
Error FailureOf(const std::exception& e) {
    std::string_view text = e.what();
    bool client_gone = false;
    if (const auto* system = dynamic_cast<const boost::system::system_error*>(&e)) {
        client_gone = system->code() == asio::error::broken_pipe ||
                      system->code() == asio::error::connection_reset;
    } else {
        client_gone = text.find("broken pipe") != std::string_view::npos ||
                      text.find("connection reset by peer") != std::string_view::npos;
    }
    // The message is copied, as text points into the exception, which may be gone once the catch
    // block ends.
    return Error{std::string(text), client_gone ? ErrorKind::kClientGone : ErrorKind::kOther};
}

// Counted once the reply is out; a reply never started gets the server's empty 200.
void CountRequest(const RequestContext& context, const http::Request& request,
                  const http::Reply& reply) {
    const std::string_view route = RouteLabel(request.method, request.path);
    const int status = reply.started() ? reply.status() : 200;
    metrics::CountRequest(route, status, std::chrono::steady_clock::now() - reply.begun());
    if (!context.key_name.empty() && !context.config->Keys.empty()) {
        metrics::CountKeyRequest(context.key_name, route, status);
    }
}

}  // namespace

// Keeps the set of labels fixed, whatever paths clients send: /v1/models/m1 and /v1/models/m2
// share one label, and unrouted requests, POST /health among them, become "other".
std::string_view RouteLabel(std::string_view method, std::string_view path) {
    const Route route = FindRoute(method, path);
    if (route == Route::kHealth) return "/health";
    if (route == Route::kModels) return path == "/v1/models" ? "/v1/models" : "/v1/models/:model";
    if (route == Route::kProxy) {
        for (std::string_view p : kProxyPaths) {
            if (path == p) return p;
        }
    }
    return "other";
}

// Builds one of two entries, between the codes that turn the terminal red and reset it. For a lost
// client it holds the message and request head, and stack goes unused; for other failures, the
// message and stack.
std::string RecoveryEntry(const Error& failure, std::string_view stack,
                          const http::Request& request) {
    std::string timestamp = LogTimestamp();
    std::string entry = "\n\n\x1b[31m" + timestamp + " ";
    if (failure.Is(ErrorKind::kClientGone)) {
        // The request head stands in for the stack. Credentials never reach the log, and
        // what the client wrote is escaped like every other client value.
        entry += failure.message + "\n";
        AppendShown(entry, request.method);
        entry += ' ';
        AppendShown(entry, request.raw_path);
        if (!request.raw_query.empty()) {
            entry += '?';
            AppendShown(entry, request.raw_query);
        }
        entry += " HTTP/1.1\r\n";
        for (const auto& [name, value] : request.headers) {
            AppendShown(entry, name);
            entry += ": ";
            if (IsCredential(name)) {
                entry += '*';
            } else {
                AppendShown(entry, value);
            }
            entry += "\r\n";
        }
        entry += "\r\n";
    } else {
        std::string when = timestamp;
        size_t blank = when.find(' ');
        // Just the first blank changes, so "day time" becomes "day - time".
        if (blank != std::string::npos) when.replace(blank, 1, " - ");
        entry += "[Recovery] " + when + " panic recovered:\n" + failure.message + "\n" +
                 std::string(stack);
    }
    entry += "\x1b[0m\n";
    return entry;
}

// Absorbs what next throws, so that HandleRequest can go on to count the request. The catch blocks
// just note the failure: C++ forbids co_await inside them, so the 500 has to wait until after.
asio::awaitable<void> WithRecovery(http::Request& request, http::Reply& reply, const Chain& next) {
    Error failure;
    std::string stack;
    try {
        co_await next(request, reply);
        co_return;
    } catch (const std::exception& e) {
        failure = FailureOf(e);
        stack = "exception " + Demangle(typeid(e).name()) + " thrown in the handler of " +
                ShownRoute(request) + "\n";
    } catch (...) {
        failure = Error{"unknown failure"};
        stack = "non-standard exception thrown in the handler of " + ShownRoute(request) + "\n";
    }
    WriteStderr(RecoveryEntry(failure, stack, request));
    reply.set_keep_alive(false);
    // No 500 once a reply has started, since a second status line would land inside the first
    // reply, nor to a client that has gone.
    if (!failure.Is(ErrorKind::kClientGone) && !reply.started()) co_await reply.Send(500, {});
}

asio::awaitable<void> HandleRequest(KeyFailureLimiter& key_failures, http::HttpClient& client,
                                    http::Request& request, http::Reply& reply) {
    RequestContext context{client, configManager.Current(), {}};
    // Here rather than at the connection: which proxies are trusted is configuration.
    request.client_address =
        ClientAddress(request.peer_address, request, context.config->Server.TrustedProxies);
    const Chain dispatch = [&key_failures, &context](http::Request& rq, http::Reply& rp) {
        return Dispatch(key_failures, context, rq, rp);
    };
    co_await WithRecovery(request, reply, dispatch);
    CountRequest(context, request, reply);
}

// Consults neither the configuration nor an upstream, so a 200 says that the process is serving
// and no more.
asio::awaitable<void> HealthHandler(http::Request&, http::Reply& reply) {
    reply.SetContentTypeIfNone(kJsonContentType);
    co_await reply.Send(200, R"({"status":"ok"})");
}

}  // namespace tavro::front
