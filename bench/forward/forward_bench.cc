// Throughput: 32 threads each take small request frames (JSON text with a base64 body), decode
// them, forward them to a local keep-alive target and encode the answer frame, against 32
// threads sending the same requests with a bare libcurl loop (one reused easy handle each) in
// the same run. Target: at least 75% of the bare loop's deliveries per second.
// Memory: one 20 MiB target body forwarded and its answer frame encoded, with the allocations
// of the forwarding thread counted. Target: peak within 3x the body size.
#include <curl/curl.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "base/output.h"
#include "net/testserver.h"
#include "targetnet/targetnet.h"
#include "tunnelclient/forward.h"
#include "wire/frame.h"

namespace {

// Allocation accounting for the thread that sets `counting`: bytes live and their peak.
thread_local bool counting = false;
thread_local long long liveBytes = 0;
thread_local long long peakBytes = 0;

void* allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (counting) {
    liveBytes += static_cast<long long>(malloc_usable_size(p));
    peakBytes = std::max(peakBytes, liveBytes);
  }
  return p;
}

void release(void* p) {
  if (!p) return;
  if (counting) liveBytes -= static_cast<long long>(malloc_usable_size(p));
  std::free(p);
}

}  // namespace

void* operator new(size_t n) { return allocate(n); }
void* operator new[](size_t n) { return allocate(n); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, size_t) noexcept { release(p); }
void operator delete[](void* p, size_t) noexcept { release(p); }

namespace {

using namespace quillmar;
using Clock = std::chrono::steady_clock;

constexpr int kThreads = 32;
constexpr int kPerThread = 300;
constexpr int kRounds = 3;
constexpr size_t kLargeBody = 20u << 20;

const std::string kRequestBody = R"({"event":"invoice.paid","id":"evt_1","amount":4200,"currency":"eur"})";
const std::string kAnswerBody = R"({"ok":true})";

std::string requestText() {
  wire::Frame f{.Type = "request", .DeliveryID = "0f8e4c1a-5b7d-4a8e-9d1f-2c3b4a5d6e7f", .Method = "POST",
                .Path = "/hooks/billing", .Query = "source=bench",
                .Headers = {{"Content-Type", "application/json"}, {"User-Agent", "sender/1.0"},
                            {"X-Signature", "t=1700000000,v1=5257a869e7ecebeda32affa62cdca3fa51cad7e77a0e56ff536d0ce8e108d8bd"},
                            {"X-Request-Id", "req_8d1f2c3b"}},
                .Body = kRequestBody};
  return wire::Encode(f);
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

template <class F>
double deliveriesPerSecond(F perThread) {
  std::atomic<bool> failed{false};
  auto start = Clock::now();
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      if (!perThread()) failed = true;
    });
  }
  for (auto& t : threads) t.join();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : kThreads * kPerThread / seconds;
}

bool forwardLoop(const net::HttpClient& client, const std::string& target, const std::string& text) {
  tunnelclient::Options options{.BodyMax = 20 << 20, .TargetTimeout = std::chrono::seconds(10)};
  for (int i = 0; i < kPerThread; ++i) {
    base::Result<wire::Frame> request = wire::Decode(text);
    if (!request) return false;
    wire::Frame answer = tunnelclient::forward(base::Context::Background(), target, client, options, *request);
    if (answer.Status != 200 || wire::Encode(answer).empty()) return false;
  }
  return true;
}

bool curlLoop(const std::string& url) {
  CURL* easy = curl_easy_init();
  curl_slist* headers = nullptr;
  for (const char* h : {"Content-Type: application/json", "User-Agent: sender/1.0",
                        "X-Signature: t=1700000000,v1=5257a869e7ecebeda32affa62cdca3fa51cad7e77a0e56ff536d0ce8e108d8bd",
                        "X-Request-Id: req_8d1f2c3b", "Expect:"}) {
    headers = curl_slist_append(headers, h);
  }
  std::string body;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(easy, CURLOPT_POSTFIELDS, kRequestBody.c_str());
  curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(kRequestBody.size()));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &collect);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &body);
  bool ok = true;
  for (int i = 0; i < kPerThread && ok; ++i) {
    body.clear();
    ok = curl_easy_perform(easy) == CURLE_OK && body == kAnswerBody;
  }
  curl_slist_free_all(headers);
  curl_easy_cleanup(easy);
  return ok;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Peak bytes allocated by this thread while forwarding one large body and encoding the answer.
long long largeBodyPeak(const net::HttpClient& client, const std::string& target) {
  wire::Frame request{.Type = "request", .DeliveryID = "big", .Method = "GET", .Path = "/large"};
  tunnelclient::Options options{.BodyMax = 20 << 20, .TargetTimeout = std::chrono::seconds(30)};
  liveBytes = peakBytes = 0;
  counting = true;
  size_t encoded = 0;
  {
    wire::Frame answer = tunnelclient::forward(base::Context::Background(), target, client, options, request);
    if (answer.Body.size() == kLargeBody) encoded = wire::Encode(answer).size();
  }
  counting = false;
  return encoded ? peakBytes : -1;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string large(kLargeBody, 'L');
  nettest::TestServer server([&](const nettest::Seen& seen) {
    nettest::Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = seen.target == "/large" ? large : kAnswerBody;
    return r;
  });
  net::HttpClient client = targetnet::Client(base::Duration{}, 0, false, false);
  std::string target = server.url("/");
  std::string text = requestText();

  std::vector<double> ours, bare;
  int ourConnections = 0;
  for (int round = 0; round < kRounds; ++round) {
    int before = server.connections();
    ours.push_back(deliveriesPerSecond([&] { return forwardLoop(client, target, text); }));
    ourConnections += server.connections() - before;
    bare.push_back(deliveriesPerSecond([&] { return curlLoop(server.url("/hooks/billing?source=bench")); }));
    if (ours.back() < 0 || bare.back() < 0) {
      base::writeStderr("bench_forward: a delivery failed\n");
      return 1;
    }
  }
  long long peak = largeBodyPeak(client, target);
  if (peak < 0) {
    base::writeStderr("bench_forward: the large body did not come back whole\n");
    return 1;
  }
  double o = median(ours), b = median(bare);
  double memRatio = static_cast<double>(peak) / kLargeBody;
  base::writeStdout(fmt::format(
      "forward: {} threads x {} small deliveries x {} rounds (median)\n"
      "  decode + forward + encode: {:.0f} deliveries/s over {} TCP connection(s)\n"
      "  bare libcurl loop:         {:.0f} requests/s\n"
      "  ratio: {:.0f}% (target >= 75%)\n"
      "  20 MiB body forwarded and encoded: peak {:.1f} MiB = {:.2f}x the body (target <= 3x)\n",
      kThreads, kPerThread, kRounds, o, ourConnections, b, 100 * o / b, peak / 1048576.0, memRatio));
  return o / b >= 0.75 && memRatio <= 3 ? 0 : 2;
}
