/*
 * Keeps the state of one exchange between the pump, which fills it, and the caller, which drains
 * it. The head arrives through OnHead. Body pieces go through OnBody straight into `body`, or into
 * `encoded` until Decode inflates them. The caller's reads empty `body` and wake a pump held back
 * by a full buffer. Fail and Succeed both do nothing once the exchange is done, so the first end
 * stands.
 */
#include "http/client_transfer.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "common/text.hpp"
#include "http/client_core.hpp"

namespace tavro::http {

namespace asio = boost::asio;

namespace detail {

namespace {

// A redirect's body is read to keep its connection for reuse, but not without end.
constexpr size_t kRedirectBodyLimit = 64 * 1024;

}  // namespace

Error ResolveError(const std::string& host) {
    return Error{fmt::format("Could not resolve host: {}", host), ErrorKind::kResolve};
}

Error ClosedError() { return Error{"response closed", ErrorKind::kClosed}; }

Error ShutDownError() { return Error{"HTTP client shut down", ErrorKind::kClosed}; }

Error TimeoutError(std::chrono::milliseconds after, size_t received) {
    return Error{fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                             after.count(), received),
                 ErrorKind::kTimeout};
}

void Transfer::Fail(Error error) {
    if (done()) return;
    // Set before anything is closed or woken, so whichever side resumes finds `done()` true.
    end = End::kFailed;
    failure = std::move(error);
    if (conn) {
        conn->Close();
        conn.reset();
    }
    if (resolver) resolver->cancel();
    // OnDeadlines relies on this: its loop gets past a due transfer only because Retire erases the
    // entry.
    if (auto owner = core.lock()) owner->Retire(*this);
    reader.Wake();
    pump.Wake();
}

Transfer::~Transfer() {
    if (done()) return;
    if (auto owner = core.lock()) owner->Retire(*this);
}

// The connection is left alone here, since Finish has already pooled or closed it.
void Transfer::Succeed() {
    if (done()) return;
    end = End::kSucceeded;
    if (auto owner = core.lock()) owner->Retire(*this);
    reader.Wake();
    pump.Wake();
}

void Transfer::CompleteHeaders(int code, HeaderList& fields) {
    phase = Phase::kBody;
    status = code;
    const std::string_view coding = TrimAsciiSpace(fields.Get("Content-Encoding"));
    const bool decoded = decoding_allowed && !head_only &&
                         (EqualsIgnoreCase(coding, "gzip") || EqualsIgnoreCase(coding, "x-gzip") ||
                          EqualsIgnoreCase(coding, "deflate"));
    if (decoded) inflater = std::make_unique<Inflater>();
    headers.clear();
    headers.reserve(fields.size());
    for (auto& h : fields) {
        // The body is handed out de-chunked, so this field would no longer describe it.
        if (EqualsIgnoreCase(h.name, "Transfer-Encoding")) continue;
        // Both fields describe the compressed bytes: 300 bytes of gzip may inflate to 2000, and a
        // caller trusting the length would stop at 300.
        if (decoded && (EqualsIgnoreCase(h.name, "Content-Encoding") ||
                        EqualsIgnoreCase(h.name, "Content-Length"))) {
            continue;
        }
        headers.Add(std::move(h.name), std::move(h.value));
    }
    fields.clear();
    reader.Wake();
}

void Transfer::OnHead(int code, HeaderList& fields) {
    std::string_view target = TrimAsciiSpace(fields.Get("Location"));
    // A 304, or a 302 with a blank Location, fails this test and goes to the caller as an ordinary
    // answer.
    if (code >= 300 && code < 400 && !target.empty()) {
        // Send follows it once its body is read; the caller never sees it.
        phase = Phase::kRedirect;
        redirect_status = code;
        location = std::string(target);
    } else {
        CompleteHeaders(code, fields);
    }
}

bool Transfer::OnBody(std::string_view piece) {
    if (phase == Phase::kRedirect) {
        // Counted but not stored: 65536 bytes still pass, one more returns false.
        redirect_body += piece.size();
        return redirect_body <= kRedirectBodyLimit;
    }
    // Counts bytes as received, before decoding.
    received += piece.size();
    if (inflater) {
        encoded.append(piece);
    } else {
        body.append(piece);
    }
    return true;
}

Result<void> Transfer::Decode(size_t threshold) {
    // The threshold is tested between steps, so `body` may end above it; what stays in `encoded`
    // waits for a later call.
    while (inflater && !encoded.empty() && body.size() < threshold) {
        auto step = inflater->Step(encoded, body, kReadSize);
        if (!step) return step;
    }
    return Result<void>();
}

}  // namespace detail

// ---- UpstreamResponse ----

UpstreamResponse::UpstreamResponse(std::shared_ptr<detail::Transfer> transfer)
    : transfer_(std::move(transfer)) {}

UpstreamResponse& UpstreamResponse::operator=(UpstreamResponse&& other) noexcept {
    // The pump holds its own reference, so replacing `transfer_` without Close would leave the old
    // exchange running.
    if (this != &other) {
        Close();
        status = other.status;
        headers = std::move(other.headers);
        transfer_ = std::move(other.transfer_);
    }
    return *this;
}

UpstreamResponse::~UpstreamResponse() { Close(); }

asio::awaitable<Result<std::string>> UpstreamResponse::ReadSome() {
    std::string out;
    Result<void> read = co_await AppendSome(out);
    if (!read) co_return read.error();
    co_return out;
}

asio::awaitable<Result<void>> UpstreamResponse::AppendSome(std::string& out) {
    // Our own reference keeps the transfer alive if Close empties `transfer_` during the wait.
    auto t = transfer_;
    if (!t) co_return detail::ClosedError();
    while (t->body.empty() && !t->done()) co_await t->reader.Wait();
    // Bytes that came before a failure are handed out first; the next call reports it. Success
    // with nothing appended means the body has ended.
    if (!t->body.empty()) {
        out += t->body;
        t->body.clear();
        t->Resume();
        co_return Result<void>();
    }
    if (t->failure) co_return *t->failure;
    co_return Result<void>();
}

asio::awaitable<Result<void>> UpstreamResponse::ReadAll(std::string& out, size_t limit) {
    auto t = transfer_;
    if (!t) co_return detail::ClosedError();
    size_t appended = 0;
    while (appended < limit) {
        while (t->body.empty() && !t->done()) co_await t->reader.Wait();
        if (t->body.empty()) break;
        // With a limit of 10 and pieces of 4 and 9 bytes, this takes 4, then 6, and leaves 3 in
        // `body` for a later read.
        size_t take = std::min(limit - appended, t->body.size());
        if (take == t->body.size()) {
            if (out.empty()) {
                out = std::move(t->body);
                t->body.clear();
            } else {
                out += t->body;
                t->body.clear();
            }
            t->Resume();
        } else {
            out.append(t->body, 0, take);
            t->body.erase(0, take);
        }
        appended += take;
    }
    // Once the limit is reached the read succeeds, even if the exchange has failed.
    if (appended < limit && t->failure) co_return *t->failure;
    co_return Result<void>();
}

void UpstreamResponse::Close() {
    if (!transfer_) return;
    auto t = std::move(transfer_);
    // The cancellation belongs to the request, which may end before the transfer does.
    t->cancel_registration.Reset();
    // Closed before its end, the connection is closed too, not pooled.
    if (!t->done()) t->Fail(detail::ClosedError());
    t->reader.Drop();
}

}  // namespace tavro::http
