// The stress suite: the real sandbox and `quillmar tunnel`, a target served here, and webhook
// senders on kept-alive connections, each webhook carrying an id of its own. Every webhook is
// accounted for at its sender and at the target; a scenario prints its figures and fails on any
// loss. Short by default (a minute or two, for scripts/test); QUILLMAR_STRESS=full runs the full
// sizes (scripts/stress).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include "http_target.h"
#include "raw_peers.h"

namespace quillmar::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;

const Millis kLimit{30000};

// Sanitizer builds keep freed memory in quarantine and grow their shadow memory, so their
// resident sizes say nothing about leaks; there the figures are printed, not checked.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kMemoryChecked = false;
#else
constexpr bool kMemoryChecked = true;
#endif

bool fullRun() {
  const char* v = std::getenv("QUILLMAR_STRESS");
  return v != nullptr && std::string_view(v) == "full";
}
int sized(int shortRun, int full) { return fullRun() ? full : shortRun; }

void report(const std::string& line) {
  std::printf("[stress] %s\n", line.c_str());
  std::fflush(stdout);
}

// The local service behind the tunnel: answers each webhook with "id:" and its X-Stress-Id,
// marked as its own, and counts how often it saw each id.
class Target {
 public:
  std::string url() const { return server_.url(); }
  std::map<std::string, int> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  HttpTarget::Response answer(const HttpTarget::Request& req) {
    std::string id(req["X-Stress-Id"]);
    {
      std::lock_guard lock(mu_);
      ++seen_[id];
    }
    HttpTarget::Response res(http::status::ok, 11);
    res.set("X-Stress-Target", "1");
    res.body() = "id:" + id;
    return res;
  }

  mutable std::mutex mu_;
  std::map<std::string, int> seen_;
  HttpTarget server_{
      [this](const HttpTarget::Request& req) { return answer(req); }};  // last: uses the above
};

// How a sender saw one webhook end.
enum class Outcome { target, service, gateway, none, foreign };

// Webhook senders, each on a kept-alive connection of its own, sending every `interval` until
// stopped. A connection that fails is opened again (the webhook on it counts as unanswered).
class Load {
 public:
  Load(const AccountSandbox& sandbox, const std::string& endpoint, int senders, Millis interval,
       std::string tag)
      : path_("/t/" + endpoint + "/s"), hostPort_(hostPort(sandbox.origin())) {
    for (int i = 0; i < senders; ++i) {
      threads_.emplace_back(
          [this, i, interval, tag] { send(tag + "-" + std::to_string(i), interval); });
    }
  }
  ~Load() { stop(); }

  void stop() {
    stopping_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }

  // The figures of a finished load against what the target saw; fails the test on a loss. With
  // `onlyRestarts` every webhook must have the target's answer: a restart notice loses none.
  void account(const std::string& scenario, const Target& target, bool onlyRestarts) {
    std::map<std::string, int> seen = target.seen();
    std::map<Outcome, int> n;
    std::map<std::string, int> reasons;
    int twice = 0, notBack = 0;
    for (const auto& [id, outcome] : outcomes_) {
      ++n[outcome.first];
      if (outcome.first == Outcome::gateway) ++reasons[outcome.second];
      auto at = seen.find(id);
      if (at == seen.end()) continue;
      if (at->second > 1) ++twice;
      if (outcome.first != Outcome::target) ++notBack;
    }
    std::string why;
    for (const auto& [r, k] : reasons) why += " " + r + "=" + std::to_string(k);
    report(scenario + ": " + std::to_string(outcomes_.size()) + " webhooks: target " +
           std::to_string(n[Outcome::target]) + ", service " + std::to_string(n[Outcome::service]) +
           ", gateway " + std::to_string(n[Outcome::gateway]) +
           (why.empty() ? "" : " (" + why.substr(1) + ")") + ", none " +
           std::to_string(n[Outcome::none]) + ", another's answer " +
           std::to_string(n[Outcome::foreign]) + ", twice at the target " + std::to_string(twice) +
           ", answered by the target but not delivered back " + std::to_string(notBack));
    EXPECT_GT(outcomes_.size(), 0u);
    EXPECT_EQ(n[Outcome::none], 0) << scenario;
    EXPECT_EQ(n[Outcome::foreign], 0) << scenario;
    EXPECT_EQ(twice, 0) << scenario;
    if (onlyRestarts) {
      EXPECT_EQ(notBack, 0) << scenario;
      EXPECT_EQ(n[Outcome::target], static_cast<int>(outcomes_.size())) << scenario;
    }
  }

 private:
  void send(const std::string& prefix, Millis interval) {
    asio::io_context io;
    std::optional<beast::tcp_stream> stream;
    beast::flat_buffer buf;
    std::vector<std::pair<std::string, std::pair<Outcome, std::string>>> mine;
    for (int i = 0; !stopping_; ++i) {
      auto next = std::chrono::steady_clock::now() + interval;
      std::string id = prefix + "-" + std::to_string(i);
      std::pair<Outcome, std::string> outcome{Outcome::none, ""};
      try {
        if (!stream) {
          stream.emplace(io);
          stream->expires_after(kLimit);
          stream->connect(tcp::endpoint(asio::ip::make_address(hostPort_.first), hostPort_.second));
          buf.clear();
        }
        http::request<http::string_body> req(http::verb::post, path_, 11);
        req.set(http::field::host, hostPort_.first);
        req.set("X-Stress-Id", id);
        req.body() = id;
        req.prepare_payload();
        stream->expires_after(kLimit);
        http::write(*stream, req);
        http::response<http::string_body> res;
        http::read(*stream, buf, res);
        if (res.result_int() == 200 && res.count("X-Stress-Target") > 0) {
          outcome.first = res.body() == "id:" + id ? Outcome::target : Outcome::foreign;
        } else if (res.result_int() == 200) {
          outcome.first = Outcome::service;
        } else {
          outcome = {Outcome::gateway, std::to_string(res.result_int()) + " " + res.body()};
        }
        if (!res.keep_alive()) stream.reset();
      } catch (const std::exception&) {
        stream.reset();
      }
      mine.emplace_back(id, outcome);
      std::this_thread::sleep_until(next);
    }
    std::lock_guard lock(mu_);
    for (auto& [id, outcome] : mine) outcomes_[id] = outcome;
  }

  std::string path_;
  std::pair<std::string, uint16_t> hostPort_;
  std::atomic<bool> stopping_{false};
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::map<std::string, std::pair<Outcome, std::string>> outcomes_;
};

// Resident memory (bytes), open descriptors and threads of a process.
struct Usage {
  int64_t rss = 0;
  int64_t fds = 0;
  int64_t threads = 0;
};

Usage usageOf(pid_t pid) {
  Usage u;
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) u.rss = std::stoll(line.substr(6)) * 1024;
    if (line.starts_with("Threads:")) u.threads = std::stoll(line.substr(8));
  }
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    ++u.fds;
  }
  return u;
}

std::string mib(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
  return text;
}

// A sandbox with one endpoint, the target, and `quillmar tunnel` between them.
class Scene {
 public:
  explicit Scene(std::vector<std::string> sandboxArgs = {}, Env tunnelEnv = {})
      : sandbox(sandboxArgs), endpoint(newEndpoint(sandbox)) {
    Env env = home.env();
    env["QUILLMAR_TOKEN"] = std::string(AccountSandbox::kToken);
    env["QUILLMAR_NO_UPDATE_CHECK"] = "1";
    env["QUILLMAR_TUNNEL_RESTART_JITTER"] = "0s";
    for (const auto& [k, v] : tunnelEnv) env[k] = v;
    tunnel = std::make_unique<Process>(
        testpaths::kQuillmarExe,
        std::vector<std::string>{"tunnel", "--server", sandbox.origin(), "--endpoint", endpoint,
                                 "--target", target.url()},
        Options{.env = env, .timeout = Millis(3'600'000)});
    EXPECT_TRUE(waitOpened(1));
  }
  ~Scene() {
    tunnel->interrupt();
    tunnel->wait(Millis(10000));
  }
  void hook(const std::string& json) const {
    EXPECT_EQ(sandbox.post("/_sandbox/tunnel", json, false), R"({"ok":true})") << json;
  }
  // Lines of the tunnel's output that contain `text`.
  int lines(std::string_view text) const {
    std::string out = tunnel->stdoutText();
    int n = 0;
    for (size_t at = out.find(text); at != std::string::npos; at = out.find(text, at + 1)) ++n;
    return n;
  }
  bool waitLines(std::string_view text, int n, Millis limit = kLimit) const {
    auto until = std::chrono::steady_clock::now() + limit;
    while (lines(text) < n && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(5ms);
    return lines(text) >= n;
  }
  bool waitOpened(int n) const { return waitLines("туннель открыт", n); }

  TempHome home;
  AccountSandbox sandbox;
  Target target;
  std::string endpoint;
  std::unique_ptr<Process> tunnel;
};

Millis randomPause(Millis from, Millis to) {
  thread_local std::mt19937 random{std::random_device{}()};
  return Millis(std::uniform_int_distribution<int64_t>(from.count(), to.count())(random));
}

// Under load, `events` times at random moments: `event` (the i-th), then the client's next
// session. Gives the load, still running.
std::unique_ptr<Load> underLoad(const Scene& s, int events, const std::string& tag,
                                const std::function<void(int)>& event) {
  auto load =
      std::make_unique<Load>(s.sandbox, s.endpoint, sized(8, 32), Millis(sized(40, 100)), tag);
  for (int i = 0; i < events; ++i) {
    std::this_thread::sleep_for(randomPause(20ms, 250ms));
    event(i);
    EXPECT_TRUE(s.waitOpened(i + 2)) << s.tunnel->stdoutText();
  }
  std::this_thread::sleep_for(200ms);
  load->stop();
  return load;
}

TEST(Stress, RestartNoticesUnderLoad) {
  Scene s;
  const int notices = sized(15, 100);
  auto load = underLoad(s, notices, "restart",
                        [&](int) { s.hook(R"({"action":"bye","reason":"server.restart"})"); });
  EXPECT_EQ(tunnelCountReaches(s.sandbox, "connections", 1), 1);
  load->account(std::to_string(notices) + " restart notices", s.target, true);
}

TEST(Stress, AbruptClosesAndDropsUnderLoad) {
  Scene s;
  const int ends = sized(8, 100);
  auto load = underLoad(s, ends, "abrupt", [&](int i) {
    s.hook(i % 2 == 0 ? R"({"action":"close","code":1011,"reason":"internal"})"
                      : R"({"action":"drop"})");
  });
  load->account(std::to_string(ends) + " abrupt closes and drops", s.target, false);
}

TEST(Stress, ReconnectCyclesLeaveTheClientFlat) {
  Scene s;
  const int cycles = sized(300, 1000);
  const int settled = 100;
  Load load(s.sandbox, s.endpoint, 1, Millis(20), "cycles");
  Usage first, last;
  auto quiet = [&] {
    // Every drained connection closed and joined before measuring.
    EXPECT_EQ(tunnelCountReaches(s.sandbox, "connections", 1), 1);
    std::this_thread::sleep_for(300ms);
    return usageOf(s.tunnel->pid());
  };
  for (int i = 1; i <= cycles; ++i) {
    s.hook(R"({"action":"bye","reason":"server.restart"})");
    ASSERT_TRUE(s.waitOpened(i + 1)) << i;
    if (i == settled) first = quiet();
  }
  last = quiet();
  load.stop();
  report(std::to_string(cycles) + " reconnect cycles: after " + std::to_string(settled) + " rss " +
         mib(first.rss) + ", fds " + std::to_string(first.fds) + ", threads " +
         std::to_string(first.threads) + "; at the end rss " + mib(last.rss) + ", fds " +
         std::to_string(last.fds) + ", threads " + std::to_string(last.threads));
  if (kMemoryChecked) {
    EXPECT_LT(last.rss - first.rss, 1 << 20);
  }
  EXPECT_EQ(last.fds, first.fds);
  EXPECT_EQ(last.threads, first.threads);
  load.account(std::to_string(cycles) + " reconnect cycles", s.target, true);
}

TEST(Stress, PingSilence) {
  // The client pings every second and waits a second for each pong.
  Scene s({"--tunnel-ping-sec", "1"}, {{"QUILLMAR_TUNNEL_PING_TIMEOUT", "1s"}});
  const int silences = sized(2, 5);
  Load load(s.sandbox, s.endpoint, 4, Millis(50), "silence");
  Millis worst{0};
  for (int i = 0; i < silences; ++i) {
    std::this_thread::sleep_for(randomPause(100ms, 500ms));
    auto start = std::chrono::steady_clock::now();
    s.hook(R"({"action":"silence"})");
    ASSERT_TRUE(s.waitLines("(read frame: service stopped answering pings)", i + 1))
        << s.tunnel->stdoutText();
    ASSERT_TRUE(s.waitOpened(i + 2));
    worst = std::max(worst,
                     std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start));
  }
  load.stop();
  report(std::to_string(silences) + " silences: reconnected within " +
         std::to_string(worst.count()) +
         " ms at worst (ping 1 s + time limit 1 s, back-off about 1 s)");
  load.account(std::to_string(silences) + " ping silences", s.target, false);
}

TEST(Stress, SandboxAbuseStaysBounded) {
  const int64_t budget = int64_t{sized(32, 256)} << 20;
  AccountSandbox sandbox({"--max-store-bytes", std::to_string(budget), "--tunnel-queue-bytes",
                          "1048576", "--tunnel-hello-timeout-ms", "500"});
  pid_t pid = sandbox.pid();
  std::string endpoint = newEndpoint(sandbox);
  std::string body(1 << 20, 'b');
  std::string bodyFile = ::testing::TempDir() + "/stress-body";
  std::ofstream(bodyFile, std::ios::binary) << body;
  Usage before = usageOf(pid);

  // Stored bodies: far more than the budget, from a few senders at once.
  const int ingests = sized(150, 1000);
  std::vector<std::thread> senders;
  std::atomic<int> stored{0};
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      for (int i = 0; i < ingests / 4; ++i) {
        RunResult r = run("/usr/bin/curl",
                          {"-sS", "-o", "/dev/null", "-w", "%{http_code}", "--data-binary",
                           "@" + bodyFile, sandbox.origin() + "/t/" + endpoint + "/big"},
                          {.timeout = kLimit});
        if (r.out == "200") ++stored;
      }
    });
  }
  for (auto& t : senders) t.join();
  senders.clear();
  Usage afterStore = usageOf(pid);
  report(std::to_string(ingests) + " ingests of 1 MiB, budget " + mib(budget) + ": sandbox rss " +
         mib(before.rss) + " -> " + mib(afterStore.rss));
  EXPECT_EQ(stored.load(), ingests / 4 * 4);
  // The budget, the test hooks' log of the last 1,000 requests (64 KiB of body each) and room
  // for the allocator.
  if (kMemoryChecked) {
    EXPECT_LT(afterStore.rss - before.rss, budget + (int64_t{64} << 20) + (int64_t{32} << 20));
  }

  // A tunnel client that never reads: webhooks for it do not pile up in the sandbox.
  {
    RawTunnelPeer deaf(sandbox.origin());
    deaf.hello(endpoint);
    deaf.read();
    const int webhooks = sized(48, 200);
    std::atomic<int> cut{0}, answered{0};
    for (int t = 0; t < 8; ++t) {
      senders.emplace_back([&] {
        for (int i = 0; i < webhooks / 8; ++i) {
          RunResult r = run("/usr/bin/curl",
                            {"-sS", "-o", "-", "-w", "\n%{http_code}", "--data-binary",
                             "@" + bodyFile, sandbox.origin() + "/t/" + endpoint + "/deaf"},
                            {.timeout = kLimit});
          if (r.out.ends_with("\n200") || r.out.ends_with("\n502")) ++answered;
          if (r.out.starts_with(R"({"reason":"tunnel.slow_client"})")) ++cut;
        }
      });
    }
    for (auto& t : senders) t.join();
    senders.clear();
    Usage afterDeaf = usageOf(pid);
    report(std::to_string(webhooks) + " webhooks of 1 MiB for a client that does not read: " +
           std::to_string(cut.load()) + " answered 502 tunnel.slow_client, all answered " +
           std::to_string(answered.load()) + "; sandbox rss " + mib(afterDeaf.rss));
    EXPECT_EQ(answered.load(), webhooks / 8 * 8);
    EXPECT_GE(cut.load(), 1);
    if (kMemoryChecked) {
      EXPECT_LT(afterDeaf.rss - afterStore.rss, int64_t{64} << 20);
    }
  }

  // Connections that never say hello are closed.
  const int mute = sized(100, 500);
  {
    std::vector<std::unique_ptr<RawTunnelPeer>> peers;
    for (int i = 0; i < mute; ++i)
      peers.push_back(std::make_unique<RawTunnelPeer>(sandbox.origin()));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(tunnelCountReaches(sandbox, "connections", 0), 0);
    report(
        std::to_string(mute) + " connections without hello closed after " +
        std::to_string(
            std::chrono::duration_cast<Millis>(std::chrono::steady_clock::now() - start).count()) +
        " ms (hello time limit 500 ms)");
  }
}

}  // namespace
}  // namespace quillmar::testsupport
