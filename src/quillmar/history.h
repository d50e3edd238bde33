// The request-history commands `tail` and `replay`: the stored request rebuilt as an outgoing
// HTTP request, the forwarding of live requests and the reconnecting feed.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "apiclient/client.h"
#include "apiclient/records.h"
#include "apiclient/stream.h"
#include "base/context.h"
#include "base/error.h"
#include "net/http.h"
#include "settings/settings.h"

namespace quillmar::app {

// Header overrides of replay: name -> value; the name Host (any case) sets the host header.
using HeaderOverrides = std::map<std::string, std::string>;

// The stored request `r` as a request to `target` (an http(s) URL with a host; trailing "/"
// ignored): the target's path followed by the stored path, the stored query, the decoded body,
// the stored headers minus targetnet::replayLeavesOut in canonical capitalisation, then
// `overrides` (may be null). No network traffic. Fails with "некорректная цель %q: нужен
// http(s)://хост[:порт]", "тело запроса повреждено: %w", or the error of targetnet::newRequest
// or of a header that could not stand as one header line.
base::Result<net::Request> replayRequest(std::string_view target, const HeaderOverrides* overrides,
                                         const apiclient::Request& r);

// "200 OK": the status code and the reason phrase.
std::string statusText(const net::Response& response);

// "  → <url> <status> за <elapsed in whole ms>", outside text terminal-safe.
std::string forwardLine(std::string_view url, std::string_view status, base::Duration elapsed);

// Sends `r` to `target` through `http` and prints the result line on standard output, or a
// failure line on standard error (none when `ctx` ended). Never fails.
void forwardRequest(const base::Context& ctx, const net::HttpClient& http, std::string_view target,
                    const apiclient::Request& r);

// Streams the endpoint's announcements to `handler`, reconnecting after every end with a delay
// that doubles from QUILLMAR_STREAM_BACKOFF up to QUILLMAR_STREAM_BACKOFF_MAX and starts over
// after a connection that lived longer than QUILLMAR_STREAM_BACKOFF_RESET. Waits go through
// sleepCtx. Ends without an error when `ctx` does, and with the error when the token is rejected
// or the endpoint is gone.
base::Status follow(const base::Context& ctx, const apiclient::Client& client,
                    std::string_view endpointToken, const apiclient::RequestHandler& handler,
                    const settings::Values& s = settings::get());

}  // namespace quillmar::app
