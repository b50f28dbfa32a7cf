#pragma once
// Error answers in the form Anthropic clients read, for /v1/messages in the "openai" protocol
// mode: an SDK turns the error's type and status into its own error classes (a 429 into a
// rate-limit error, with the message shown to the user), which an OpenAI-form body defeats.
#include <string>
#include <string_view>

namespace tavro {

// The Anthropic error type for an HTTP status: 400 invalid_request_error, 401
// authentication_error, 403 permission_error, 404 not_found_error, 413 request_too_large,
// 429 rate_limit_error, 529 overloaded_error, other 5xx api_error, other 4xx
// invalid_request_error.
std::string_view AnthropicErrorType(int status);

// {"error":{"message":MESSAGE,"type":TYPE},"type":"error"}
std::string AnthropicErrorBody(std::string_view type, std::string_view message);

// The body for an upstream error answer with `status`: the message is the OpenAI error's
// error.message (or an "error" that is a text), else the body's text cut to 1,000 bytes on a
// character boundary; a body with no text at all names the status instead.
std::string AnthropicErrorFromUpstream(int status, std::string_view upstream_body);

}  // namespace tavro
