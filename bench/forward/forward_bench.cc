// Throughput: small request frames (JSON text with a base64 body) are decoded, forwarded to a
// local keep-alive target and their answer frames encoded, 32 at a time as a tunnel session runs
// them, against the same requests sent by a bare libcurl multi loop (32 reused easy handles on
// one thread) in the same run: a diagnostic of the client's own work per delivery, without a
// target (bench/tunnel and bench/paced hold the tunnel's targets).
// Memory: one 20 MiB target body forwarded and its answer frame encoded, with the allocations
// of every thread but the test server's counted. Target: peak within 3x the body size.
#include <curl/curl.h>
#include <fmt/format.h>
#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <new>
#include <string>
#include <vector>

#include "base/output.h"
#include "net/eventloop.h"
#include "net/testserver.h"
#include "net/url.h"
#include "targetnet/targetnet.h"
#include "tunnelclient/forward.h"
#include "wire/frame.h"

namespace {

// Allocation accounting while `counting` is set: bytes live and their peak, over every thread
// that is not `exempt` (the test server's, which hold the target's copy of the body).
std::atomic<bool> counting = false;
thread_local bool exempt = false;
std::atomic<long long> liveBytes = 0;
std::atomic<long long> peakBytes = 0;

void* allocate(size_t n) {
  void* p = std::malloc(n ? n : 1);
  if (!p) throw std::bad_alloc();
  if (counting && !exempt) {
    long long live = liveBytes += static_cast<long long>(malloc_usable_size(p));
    long long peak = peakBytes;
    while (live > peak && !peakBytes.compare_exchange_weak(peak, live)) {
    }
  }
  return p;
}

void release(void* p) {
  if (!p) return;
  if (counting && !exempt) liveBytes -= static_cast<long long>(malloc_usable_size(p));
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

constexpr int kInFlight = 32;
constexpr int kDeliveries = 9600;
constexpr int kRounds = 3;
constexpr size_t kLargeBody = 20u << 20;

const std::string kRequestBody =
    R"({"event":"invoice.paid","id":"evt_1","amount":4200,"currency":"eur"})";
const std::string kAnswerBody = R"({"ok":true})";

std::string requestText() {
  wire::Frame f{
      .Type = "request",
      .DeliveryID = "0f8e4c1a-5b7d-4a8e-9d1f-2c3b4a5d6e7f",
      .Method = "POST",
      .Path = "/hooks/billing",
      .Query = "source=bench",
      .Headers =
          {{"Content-Type", "application/json"},
           {"User-Agent", "sender/1.0"},
           {"X-Signature",
            "t=1700000000,v1=5257a869e7ecebeda32affa62cdca3fa51cad7e77a0e56ff536d0ce8e108d8bd"},
           {"X-Request-Id", "req_8d1f2c3b"}},
      .Body = kRequestBody};
  return wire::Encode(f);
}

size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// Deliveries per second with 32 in flight at once, as a tunnel session runs them: on the event
// loop the target client shares, request frames are decoded and forwarded, and each answer frame
// is encoded where it arrives, which starts the next delivery.
double forwardsPerSecond(net::EventLoop& loop, const net::HttpClient& client,
                         const std::string& target, const std::string& text) {
  const tunnelclient::Options options{.BodyMax = 20 << 20,
                                      .TargetTimeout = std::chrono::seconds(10)};
  const net::URL targetURL = *net::parseURL(target);
  int started = 0, answered = 0;  // touched on the loop only
  bool failed = false;
  std::promise<void> done;
  std::function<void()> deliverOne;
  auto finish = [&](bool good) {
    failed = failed || !good;
    if (started < kDeliveries) deliverOne();
    if (++answered == kDeliveries) done.set_value();  // last: the caller's frame goes with it
  };
  deliverOne = [&] {
    ++started;
    base::Result<wire::Frame> request = wire::Decode(text);
    if (!request) return finish(false);
    tunnelclient::forward(
        base::Context::Background(), targetURL, client, options, *request,
        [&](wire::Frame answer) { finish(answer.Status == 200 && !wire::Encode(answer).empty()); });
  };
  auto start = Clock::now();
  boost::asio::post(loop.io(), [&] {
    for (int i = 0; i < kInFlight; ++i) deliverOne();
  });
  done.get_future().wait();
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  return failed ? -1 : kDeliveries / seconds;
}

wire::Frame forwardAndWait(const net::HttpClient& client, const std::string& target,
                           const tunnelclient::Options& options, const wire::Frame& request) {
  std::promise<wire::Frame> answered;
  tunnelclient::forward(base::Context::Background(), *net::parseURL(target), client, options,
                        request,
                        [&](wire::Frame answer) { answered.set_value(std::move(answer)); });
  return answered.get_future().get();
}

// The same requests with libcurl's own multi interface: 32 reused easy handles on one thread.
double bareRequestsPerSecond(const std::string& url) {
  curl_slist* headers = nullptr;
  for (const char* h :
       {"Content-Type: application/json", "User-Agent: sender/1.0",
        "X-Signature: "
        "t=1700000000,v1=5257a869e7ecebeda32affa62cdca3fa51cad7e77a0e56ff536d0ce8e108d8bd",
        "X-Request-Id: req_8d1f2c3b", "Expect:"}) {
    headers = curl_slist_append(headers, h);
  }
  struct Transfer {
    CURL* easy = curl_easy_init();
    std::string body;
  };
  std::vector<Transfer> transfers(kInFlight);
  CURLM* multi = curl_multi_init();
  int started = 0, finished = 0;
  bool ok = true;
  auto begin = [&](Transfer& t) {
    t.body.clear();
    curl_multi_add_handle(multi, t.easy);
    ++started;
  };
  auto start = Clock::now();
  for (Transfer& t : transfers) {
    curl_easy_setopt(t.easy, CURLOPT_URL, url.c_str());
    curl_easy_setopt(t.easy, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDS, kRequestBody.c_str());
    curl_easy_setopt(t.easy, CURLOPT_POSTFIELDSIZE, static_cast<long>(kRequestBody.size()));
    curl_easy_setopt(t.easy, CURLOPT_ACCEPT_ENCODING, "gzip");
    curl_easy_setopt(t.easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(t.easy, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(t.easy, CURLOPT_WRITEDATA, &t.body);
    curl_easy_setopt(t.easy, CURLOPT_PRIVATE, static_cast<void*>(&t));
    begin(t);
  }
  while (finished < kDeliveries) {
    int running = 0;
    curl_multi_perform(multi, &running);
    int left = 0;
    bool restarted = false;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      char* priv = nullptr;
      curl_easy_getinfo(msg->easy_handle, CURLINFO_PRIVATE, &priv);
      auto* t = reinterpret_cast<Transfer*>(priv);
      ok = ok && msg->data.result == CURLE_OK && t->body == kAnswerBody;
      curl_multi_remove_handle(multi, t->easy);
      ++finished;
      if (started < kDeliveries) {
        begin(*t);
        restarted = true;
      }
    }
    // A handle added since the last perform is started by the next one, not by waiting.
    if (!restarted && finished < kDeliveries) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (Transfer& t : transfers) curl_easy_cleanup(t.easy);
  curl_multi_cleanup(multi);
  curl_slist_free_all(headers);
  return ok ? kDeliveries / seconds : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Peak bytes allocated while forwarding one large body and encoding the answer.
long long largeBodyPeak(const net::HttpClient& client, const std::string& target) {
  wire::Frame request{.Type = "request", .DeliveryID = "big", .Method = "GET", .Path = "/large"};
  tunnelclient::Options options{.BodyMax = 20 << 20, .TargetTimeout = std::chrono::seconds(30)};
  liveBytes = peakBytes = 0;
  counting = true;
  size_t encoded = 0;
  {
    wire::Frame answer = forwardAndWait(client, target, options, request);
    if (answer.Body.size() == kLargeBody) encoded = wire::Encode(answer).size();
  }
  counting = false;
  return encoded ? peakBytes.load() : -1;
}

}  // namespace

int main() {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  const std::string large(kLargeBody, 'L');
  nettest::TestServer server([&](const nettest::Seen& seen) {
    exempt = true;
    nettest::Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = seen.target == "/large" ? large : kAnswerBody;
    return r;
  });
  auto loop = std::make_shared<net::EventLoop>();
  net::Options clientOptions =
      targetnet::ClientOptions(base::Duration{}, 0, false, false, settings::get());
  clientOptions.loop = loop;
  net::HttpClient client(std::move(clientOptions));
  std::string target = server.url("/");
  std::string text = requestText();

  std::vector<double> ours, bare;
  int ourConnections = 0;
  for (int round = 0; round < kRounds; ++round) {
    int before = server.connections();
    ours.push_back(forwardsPerSecond(*loop, client, target, text));
    ourConnections += server.connections() - before;
    bare.push_back(bareRequestsPerSecond(server.url("/hooks/billing?source=bench")));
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
      "forward: {} small deliveries, {} in flight, x {} rounds (median)\n"
      "  decode + forward + encode: {:.0f} deliveries/s over {} TCP connection(s)\n"
      "  bare libcurl multi loop:   {:.0f} requests/s\n"
      "  ratio: {:.0f}% (diagnostic)\n"
      "  20 MiB body forwarded and encoded: peak {:.1f} MiB = {:.2f}x the body (target <= 3x)\n",
      kDeliveries, kInFlight, kRounds, o, ourConnections, b, 100 * o / b, peak / 1048576.0,
      memRatio));
  return memRatio <= 3 ? 0 : 2;
}
