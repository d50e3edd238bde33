// Cost of one ordinary API call: 1,000 sequential getJSON calls to a local keep-alive server,
// against a bare libcurl loop (one reused easy handle) doing the same requests in the same run.
// Target: one TCP connection for all calls and a per-call cost within 1.5x of the bare loop.
//
// Both the elapsed time and the CPU time of the calling thread are measured. Elapsed time is
// what a caller waits, server and loopback included; CPU time is what the client itself spends
// and stays steady when other load shares the machine.
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "base/output.h"
#include "net/testserver.h"

namespace {

using namespace quillmar;

constexpr int kCalls = 1000;
constexpr int kRounds = 7;

const std::string kBody =
    R"({"id":"u_123","email":"someone@example.com","display_name":"Someone Example"})";

struct Cost {
  double wall = 0;  // microseconds per call
  double cpu = 0;
};

double threadCPUMicros() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

// Runs `call` kCalls times; false as soon as one fails.
bool measure(const std::function<bool()>& call, Cost& cost) {
  auto wallStart = std::chrono::steady_clock::now();
  double cpuStart = threadCPUMicros();
  for (int i = 0; i < kCalls; ++i)
    if (!call()) return false;
  cost.cpu = (threadCPUMicros() - cpuStart) / kCalls;
  cost.wall =
      std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - wallStart)
          .count() /
      kCalls;
  return true;
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// The reference: what a program using libcurl directly would do for the same requests.
class BareCurl {
 public:
  explicit BareCurl(const std::string& url)
      : easy_(curl_easy_init()),
        headers_(curl_slist_append(nullptr, "Authorization: Bearer bench-token")) {
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, &body_);
  }
  ~BareCurl() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(easy_);
  }
  bool call() {
    body_.clear();
    return curl_easy_perform(easy_) == CURLE_OK && body_ == kBody;
  }

 private:
  CURL* easy_;
  curl_slist* headers_;
  std::string body_;
};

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
  BareCurl bare(server.url(std::string(apiclient::paths::Me)));
  auto ours = [&] {
    apiclient::Me me;
    return !client.getJSON(base::Context::Background(), apiclient::paths::Me, me) &&
           me.ID == "u_123";
  };
  auto reference = [&] { return bare.call(); };

  // Rounds alternate which loop goes first, and each round's ratio pairs two runs made moments
  // apart, so load on a shared machine shifts both sides alike.
  std::vector<double> oursWall, oursCPU, bareWall, bareCPU, wallRatios, cpuRatios;
  for (int round = 0; round < kRounds; ++round) {
    Cost a, b;
    bool ok = round % 2 == 0 ? measure(ours, a) && measure(reference, b)
                             : measure(reference, b) && measure(ours, a);
    if (!ok) {
      base::writeStderr("bench_api: a call failed\n");
      return 1;
    }
    oursWall.push_back(a.wall);
    oursCPU.push_back(a.cpu);
    bareWall.push_back(b.wall);
    bareCPU.push_back(b.cpu);
    wallRatios.push_back(a.wall / b.wall);
    cpuRatios.push_back(a.cpu / b.cpu);
  }
  // The bare loop keeps its own single connection; everything else is the client's.
  int clientConnections = server.connections() - 1;
  double wallRatio = median(wallRatios), cpuRatio = median(cpuRatios);
  base::writeStdout(fmt::format(
      "api: {} sequential getJSON calls, {} rounds, medians\n"
      "  apiclient getJSON: {:.1f} us/call elapsed, {:.1f} us/call CPU, {} TCP connection(s)\n"
      "  bare libcurl loop: {:.1f} us/call elapsed, {:.1f} us/call CPU\n"
      "  ratio: {:.2f}x elapsed, {:.2f}x CPU (target <= 1.5x)\n",
      kCalls, kRounds, median(oursWall), median(oursCPU), clientConnections, median(bareWall),
      median(bareCPU), wallRatio, cpuRatio));
  return clientConnections == 1 && wallRatio <= 1.5 ? 0 : 2;
}
