#pragma once
// Result<T>: a value or an error with its kind and text. Operations return these instead of
// throwing, so failures stay values across module boundaries.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace tavro {

// What failed, for the code that acts on a failure or counts it. The message is for people:
// rewording it changes no decision.
enum class ErrorKind : uint8_t {
    kOther,           // nothing acts on it apart: bad input, configuration, encoding
    kTimeout,         // a time limit ran out (the upstream exchange's, for example)
    kRefusedAddress,  // an address policy refused the address connected to
    kClientGone,      // the client left: its exchange was cancelled, or a write to it failed
    kResolve,         // the host name did not resolve
    kConnect,         // no connection could be made
    kTls,             // TLS set-up, the handshake or the peer's certificate
    kSend,            // writing the request failed
    kReceive,         // the connection failed or ended before the answer did
    kProtocol,        // the answer broke HTTP's framing or its content encoding
    kRedirect,        // too many redirects, or one that cannot be followed
    kBadRequest,      // the request cannot be sent as given (its address, a header field)
    kTooLarge,        // a body over its size limit
    kClosed,          // the response was closed, or its client shut down, before the end
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::kOther;

    bool Is(ErrorKind k) const { return kind == k; }
};

template <typename T>
class [[nodiscard]] Result {
  public:
    Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    const Error& error() const { return std::get<1>(v_); }

  private:
    std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
  public:
    Result() = default;
    Result(Error error) : error_(std::move(error)) {}

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    const Error& error() const { return *error_; }

  private:
    std::optional<Error> error_;
};

}  // namespace tavro
