#pragma once
// The request scan on the document tree (decode, change in place, encode): the reference for
// PreprocessRequest, which reads the body on the token tape and decodes a tree only for the
// steps that need one. Tests and fuzz targets run both on the same bodies; the service uses
// the tape, which hands the requests with remote images or an Anthropic conversion to this.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "relay/context.hpp"
#include "relay/preprocess.hpp"

namespace tavro::tree_reference {

// Same contract, output and log lines as tavro::PreprocessRequest.
boost::asio::awaitable<PreprocessedRequest> PreprocessRequest(RequestContext& context,
                                                              std::string body,
                                                              bool convert_anthropic = false);

}  // namespace tavro::tree_reference
