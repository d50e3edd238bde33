// The one place that speaks HTTP with JSON to the service's API. A Client carries the origin
// and the account token, is immutable and safe for concurrent use; every non-success answer
// becomes an APIError (apiclient/apierror.h), every failed exchange wraps ErrServerUnreachable.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "apiclient/apierror.h"
#include "apiclient/export.h"
#include "apiclient/paths.h"
#include "apiclient/records.h"
#include "base/context.h"
#include "base/error.h"
#include "json/json.h"
#include "net/http.h"
#include "settings/settings.h"

namespace quillmar::apiclient {

// Stands for "no request body" and "no answer record" in send().
struct None {};

// Told the bytes of a download received so far and the announced total (-1 when unknown).
using DownloadProgress = std::function<void(int64_t received, int64_t total)>;

// Reads a non-success response's error body (at most `maxErrorBytes`) and headers into an
// APIError and closes the response. An unreadable body just leaves Reason and Interval empty.
APIError apiError(net::Response& response, int64_t maxErrorBytes);

class Client {
 public:
  const std::string& Server() const { return server_; }

  // The two HTTP clients: ordinary calls, and long ones (live stream, export, remote tools).
  const net::HttpClient& http() const { return http_; }
  const net::HttpClient& stream() const { return stream_; }
  base::Duration streamIdle() const { return settings_.StreamIdle; }
  int64_t maxErrorBytes() const { return settings_.MaxErrorBytes; }

  // GET `path` without a body. A 2xx response is returned open for the caller to read; any other
  // status becomes the APIError; a failed exchange "apiclient: server unreachable: <failure>".
  base::Result<net::Response> Do(const base::Context& ctx, const net::HttpClient& http,
                                 std::string_view path) const;

  // Like Do for any method, with an optional JSON body (sent with Content-Type
  // application/json).
  base::Result<net::Response> open(const base::Context& ctx, const net::HttpClient& http,
                                   std::string_view method, std::string_view path,
                                   std::optional<std::string> jsonBody) const;

  // Reads the JSON answer whole within the JSON limit and decodes exactly one value into `out`.
  template <class T>
  base::Status decode(net::Response& body, std::string_view path, T& out) const {
    auto text = readJSON(body, path);
    if (!text) return text.error();
    if (base::Error err = json::decode(*text, out))
      return base::Errorf("apiclient: decode {}: {}", path, err);
    return {};
  }

  // GET with the ordinary client and decode the answer into `out`.
  template <class T>
  base::Status getJSON(const base::Context& ctx, std::string_view path, T& out) const {
    auto r = Do(ctx, http_, path);
    if (!r) return r.error();
    return decode(*r, path, out);
  }

  // Any call with a JSON body (or None) whose answer is decoded into `out` (or, with None,
  // drained within the error-body limit so the connection can be reused).
  template <class In, class Out>
  base::Status send(const base::Context& ctx, const net::HttpClient& http, std::string_view method,
                    std::string_view path, const In& body, Out& out) const {
    std::optional<std::string> encoded;
    if constexpr (!std::is_same_v<In, None>) encoded = json::encode(body);
    auto r = open(ctx, http, method, path, std::move(encoded));
    if (!r) return r.error();
    if constexpr (std::is_same_v<Out, None>) {
      r->discard(static_cast<size_t>(settings_.MaxErrorBytes));
      return {};
    } else {
      return decode(*r, path, out);
    }
  }

  // One page of an endpoint's stored requests, newest first; `before` and `limit` go into the
  // query when positive.
  base::Result<Page> Requests(const base::Context& ctx, std::string_view endpointToken,
                              int64_t before, int64_t limit) const;
  // One stored request in full.
  base::Result<apiclient::Request> Request(const base::Context& ctx, std::string_view endpointToken,
                                           int64_t id) const;
  base::Status DeleteEndpoint(const base::Context& ctx, std::string_view endpointToken) const;
  // Starts the export download of `query` on the streaming client (apiclient/export.h).
  base::Result<ExportStream> Export(const base::Context& ctx, std::string_view endpointToken,
                                    const ExportQuery& query) const;
  // Downloads `path` whole with a fresh client under the download time limit; more than
  // `limit` bytes is ErrResponseTooLarge. `progress`, when given, hears of every piece read.
  base::Result<std::string> Download(const base::Context& ctx, std::string_view path, int64_t limit,
                                     const DownloadProgress& progress = {}) const;
  // Calls the service's MCP tool `name` with `arguments` (`{}` when empty) under
  // QUILLMAR_MCP_REMOTE_TIMEOUT and gives its raw result. A JSON-RPC error comes back as an
  // RPCError (apiclient/mcp.h), an answer without a result (or with null) as ErrMalformedMCP.
  base::Result<json::Raw> CallTool(const base::Context& ctx, std::string_view name,
                                   const json::Raw& arguments) const;

 private:
  friend Client New(std::string_view origin, std::string token, const settings::Values& s);
  Client(std::string server, std::string token, const settings::Values& s);
  base::Result<std::string> readJSON(net::Response& body, std::string_view path) const;

  std::string server_;
  std::string token_;
  net::HttpClient http_;
  net::HttpClient stream_;
  settings::Values settings_;
};

// A client for `origin` (trailing slashes removed) acting with `token` (empty for the calls of
// the device login), with its limits from the settings.
Client New(std::string_view origin, std::string token);
Client New(std::string_view origin, std::string token, const settings::Values& s);

}  // namespace quillmar::apiclient
