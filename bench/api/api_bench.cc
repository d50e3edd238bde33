// Cost of one ordinary API call: 1,000 sequential getJSON calls to a local keep-alive server,
// against a bare libcurl loop (one reused easy handle) doing the same requests in the same run.
// Target: one TCP connection for all calls and a per-call cost within 1.5x of the bare loop.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/output.h"
#include "net/testserver.h"

namespace {

using namespace quillmar;
using Clock = std::chrono::steady_clock;

constexpr int kCalls = 1000;
constexpr int kRounds = 5;

const std::string kBody =
    R"({"id":"u_123","email":"someone@example.com","display_name":"Someone Example"})";

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Microseconds per call of the API client; false if a call failed.
bool clientRound(const apiclient::Client& client, double& perCall) {
  auto start = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    apiclient::Me me;
    if (client.getJSON(base::Context::Background(), apiclient::paths::Me, me)) return false;
  }
  perCall = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
  return true;
}

bool curlRound(const std::string& url, double& perCall) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = curl_slist_append(nullptr, "Authorization: Bearer bench-token");
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  bool ok = true;
  auto start = Clock::now();
  for (int i = 0; i < kCalls && ok; ++i) {
    body.clear();
    ok = curl_easy_perform(easy) == CURLE_OK && body == kBody;
  }
  perCall = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  nettest::TestServer server([](const nettest::Seen&) {
    return nettest::Reply{200, {{"Content-Type", "application/json"}}, kBody};
  });
  apiclient::Client client = apiclient::New(server.url(), "bench-token");

  std::vector<double> ours, bare;
  for (int round = 0; round < kRounds; ++round) {
    double a = 0, b = 0;
    if (!clientRound(client, a) || !curlRound(server.url(std::string(apiclient::paths::Me)), b)) {
      base::writeStderr("bench_api: a call failed\n");
      return 1;
    }
    ours.push_back(a);
    bare.push_back(b);
  }
  // One connection for all client calls plus one per bare-libcurl round.
  int clientConnections = server.connections() - kRounds;
  double o = median(ours), r = median(bare);
  base::writeStdout(fmt::format(
      "api: {} sequential getJSON calls x {} rounds (median)\n"
      "  apiclient getJSON: {:.1f} us/call, {} TCP connection(s)\n"
      "  bare libcurl loop: {:.1f} us/call\n"
      "  ratio: {:.2f}x (target <= 1.5x)\n",
      kCalls, kRounds, o, clientConnections, r, o / r));
  return clientConnections == 1 && o / r <= 1.5 ? 0 : 2;
}
