// The sandbox's routes: webhook ingest under "/t/<token>", the service API under "/api/v1/",
// the device-login confirmation page at "/device" (devicepage.h) and, when enabled, the
// test-hook control API under "/_sandbox/" (hooks.h). Networking-free: the server hands each
// request over as a HttpRequest.
#pragma once

#include <string>

#include "sandbox/exchange.h"
#include "sandbox/hooks.h"
#include "sandbox/mcp.h"
#include "sandbox/releases.h"
#include "sandbox/store.h"
#include "sandbox/stream.h"

namespace quillmar::sandbox {

struct ServiceOptions {
  std::string origin;            // "http://127.0.0.1:8790": base of ingest and confirmation URLs
  bool pathIngestURLs = false;   // give ingest URLs as "/t/<token>" instead of full URLs
  bool testHooks = false;        // serve "/_sandbox/"
  std::string accountID;         // the account the test hooks approve device logins for
  TunnelHub* tunnels = nullptr;  // tunnel sessions that take over ingest while they serve
  ReleaseOptions releases;       // the client's release files under "/cli/"
  StreamHub* streams = nullptr;  // the endpoints' live event streams
  std::chrono::seconds mcpMaxWait{60};  // wait_for_request's ceiling
};

class Service final : public Handler {
 public:
  Service(Store& store, ServiceOptions options);

  BodyLimits bodyLimits(const HttpRequest& head) const override;
  TunnelHub* tunnels() override { return options_.tunnels; }
  void handle(HttpRequest request, Respond respond) override;

  // The same, answering at once; what handle() does for every route served here.
  HttpResponse answer(HttpRequest request);

 private:
  // Routes may take the request's parts: it is not used after them.
  HttpResponse route(HttpRequest& r);
  HttpResponse ingest(HttpRequest& r, const std::string& token);
  HttpResponse api(const HttpRequest& r);
  HttpResponse endpointsAPI(const HttpRequest& r, const Account& account);
  HttpResponse deviceCode(const HttpRequest& r);
  HttpResponse deviceToken(const HttpRequest& r);
  HttpResponse openStream(const Account& account, const std::string& token);
  std::string ingestURL(const std::string& token) const;

  Store& store_;
  ServiceOptions options_;
  TestHooks hooks_;
  MCPTools mcp_;
};

}  // namespace quillmar::sandbox
