// `quillmar tunnel` against the sandbox and a local HTTP target: webhooks sent with curl to the
// ingest URL reach the target and its answer goes back to the sender; refusals, restarts,
// back-off, the delivery slots and the command line.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <future>
#include <regex>
#include <thread>

#include "account_sandbox.h"
#include "http_target.h"
#include "support/process.h"

namespace quillmar::testsupport {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

const Millis kLimit{20000};
const std::string kToken(AccountSandbox::kToken);

// A local HTTP service. It answers 201 with a text that shows what it received (request line,
// the Host and X-* headers, the body); requests to /hang wait until released or until the
// target is stopped.
class Target {
 public:
  ~Target() { release(1000); }  // before the server below waits for its connections
  std::string url() const { return server_.url(); }
  void release(int n = 1) {
    std::lock_guard lock(mu_);
    releases_ += n;
    cv_.notify_all();
  }
  // Waits (bounded) until `n` requests hang; how many do.
  int waitHanging(int n, Millis limit = Millis(10000)) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, limit, [&] { return hanging_ >= n; });
    return hanging_;
  }

 private:
  HttpTarget::Response answer(const HttpTarget::Request& req) {
    if (req.target() == "/hang") {
      std::unique_lock lock(mu_);
      ++hanging_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return releases_ > 0; });
      --releases_;
    }
    std::string seen = std::string(req.method_string()) + " " + std::string(req.target()) + "\n";
    for (const auto& f : req) {
      std::string name(f.name_string());
      if (name == "Host" || name.starts_with("X-"))
        seen += name + ": " + std::string(f.value()) + "\n";
    }
    seen += req.body();
    HttpTarget::Response res(http::status::created, 11);
    res.set("X-Target", "yes");
    res.set(http::field::server, "local-target");
    res.body() = seen;
    return res;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int hanging_ = 0;
  int releases_ = 0;
  HttpTarget server_{
      [this](const HttpTarget::Request& req) { return answer(req); }};  // last: uses the above
};

// One user with the sandbox's account token and one endpoint.
class Scene {
 public:
  explicit Scene(std::vector<std::string> sandboxArgs = {}) : sandbox(sandboxArgs) {
    std::string answer = sandbox.post("/api/v1/endpoints", R"({"name":"tunnel"})", true);
    size_t at = answer.find("\"token\":\"") + 9;
    endpoint = answer.substr(at, answer.find('"', at) - at);
    EXPECT_EQ(endpoint.size(), 16u) << answer;
  }
  Env env(Env extra = {}) const {
    Env e = home.env();
    e["QUILLMAR_TOKEN"] = kToken;
    e["QUILLMAR_NO_UPDATE_CHECK"] = "1";
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }
  std::unique_ptr<Process> tunnel(std::vector<std::string> extra = {}, Env env = {}) const {
    std::vector<std::string> args = {"tunnel", "--server", sandbox.origin(), "--endpoint",
                                     endpoint, "--target", target.url()};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<Process>(testpaths::kQuillmarExe, args,
                                     Options{.env = this->env(env), .timeout = Millis(120000)});
  }
  // A webhook sent with curl: "<status>\n<body>".
  RunResult send(const std::string& pathAndQuery, const std::string& body = "") const {
    return run("/usr/bin/curl",
               {"-sS", "-o", "-", "-w", "\n%{http_code}", "--data-binary", body,
                sandbox.origin() + "/t/" + endpoint + pathAndQuery},
               {.env = home.env(), .timeout = kLimit});
  }
  void hook(const std::string& json) const {
    EXPECT_EQ(sandbox.post("/_sandbox/tunnel", json, false), R"({"ok":true})") << json;
  }
  // The sandbox's view of its tunnel connections: {"sessions":..,"draining":..,"connections":..}.
  std::string state() const {
    RunResult r = run("/usr/bin/curl", {"-sS", sandbox.origin() + "/_sandbox/tunnel"},
                      {.env = home.env(), .timeout = kLimit});
    return r.out.substr(0, r.out.find(",\"pings\""));
  }
  // Waits (bounded) until state() begins with `want`; the last state seen.
  std::string waitState(const std::string& want, Millis limit = Millis(10000)) const {
    auto until = std::chrono::steady_clock::now() + limit;
    std::string seen = state();
    while (!seen.starts_with(want) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(50ms);
      seen = state();
    }
    return seen;
  }

  TempHome home;
  AccountSandbox sandbox;
  Target target;
  std::string endpoint;
};

std::string opened(const Scene& s) {
  return "туннель открыт: " + s.endpoint + " → " + s.target.url() + "\n";
}

// Occurrences of `needle` in `text`.
int count(const std::string& text, const std::string& needle) {
  int n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) ++n;
  return n;
}

TEST(Tunnel, WebhookReachesTheTargetAndTheSenderGetsItsAnswer) {
  Scene s;
  auto tunnel = s.tunnel({"--strip-prefix", "/api", "--header-rewrite", "Host=localhost:3000",
                          "--header-rewrite", "X-A=b=c", "--header-rewrite",
                          "X-Empty=", "--header-rewrite", "X-A=final=1", "--insecure"});
  ASSERT_TRUE(tunnel->waitForStdout(opened(s), kLimit)) << tunnel->stderrText();

  RunResult sent = s.send("/api/hook?x=1", "payload");
  EXPECT_EQ(sent.out, "POST /hook?x=1\nHost: localhost:3000\nX-A: final=1\nX-Empty: \npayload\n201")
      << sent.err;
  ASSERT_TRUE(tunnel->waitForStdout("→ 201", kLimit));
  // The sender sees the target's own headers, its Server header instead of the service's.
  RunResult head =
      run("/usr/bin/curl",
          {"-sS", "-D", "-", "-o", "/dev/null", s.sandbox.origin() + "/t/" + s.endpoint + "/api/h"},
          {.env = s.home.env(), .timeout = kLimit});
  EXPECT_THAT(head.out, HasSubstr("\r\nX-Target: yes\r\n"));
  EXPECT_THAT(head.out, HasSubstr("\r\nServer: local-target\r\n"));
  EXPECT_EQ(count(head.out, "\r\nServer:"), 1) << head.out;
  ASSERT_TRUE(tunnel->waitForStdout("/api/h → 201", kLimit));
  tunnel->interrupt();
  RunResult end = tunnel->wait(Millis(5000));
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.err,
            "внимание: --insecure отключает проверку сертификата цели, только для локальной "
            "разработки\n");
  std::string delivery = end.out.substr(opened(s).size());
  EXPECT_TRUE(std::regex_match(
      delivery,
      std::regex(
          R"(\d\d:\d\d:\d\d [0-9a-f]{8} POST    /api/hook\?x=1 → 201 \((0s|\d+ms|[0-9.]+s)\)\n)"
          R"(\d\d:\d\d:\d\d [0-9a-f]{8} GET     /api/h → 201 \((0s|\d+ms|[0-9.]+s)\)\n)")))
      << delivery;
}

TEST(Tunnel, HowRefusalsEnd) {
  struct Case {
    std::string name, refusal;  // scripted answer to the next connection requests
    std::vector<std::string> extraSandbox;
    bool secondTunnel;  // refused because another tunnel holds the only session
    int exitCode;       // -1: keeps retrying until interrupted
    std::string wantErr, wantOut;
  };
  for (
      const Case& c : std::vector<Case>{
          {"403 tunnel.disabled",
           R"({"action":"refuse","status":403,"body":"{\"reason\":\"tunnel.disabled\"}","count":5})",
           {},
           false,
           1,
           "ошибка: туннель не входит в ваш тариф — выберите подходящий на странице тарифов\n",
           ""},
          {"401 without reason",
           R"({"action":"refuse","status":401,"body":"nope","count":5})",
           {},
           false,
           4,
           "ошибка: ",
           ""},
          {"404 is a network failure, retried",
           R"({"action":"refuse","status":404,"body":"{\"reason\":\"x\"}","count":5})",
           {},
           false,
           -1,
           "",
           "соединение потеряно (connect: websocket upgrade refused: status 404), переподключение "
           "через "},
          {"sessions exhausted, retried",
           "",
           {"--max-tunnels", "1"},
           true,
           -1,
           "",
           "соединение потеряно (tunnel rejected: tunnel.sessions.exhausted), переподключение "
           "через "},
      }) {
    Scene s(c.extraSandbox);
    std::unique_ptr<Process> first;
    if (c.secondTunnel) {
      first = s.tunnel();
      ASSERT_TRUE(first->waitForStdout(opened(s), kLimit)) << c.name;
    }
    if (!c.refusal.empty()) s.hook(c.refusal);
    auto tunnel = s.tunnel();
    if (c.exitCode >= 0) {
      RunResult end = tunnel->wait(kLimit);
      EXPECT_EQ(end.exitCode, c.exitCode) << c.name << ": " << end.err;
      EXPECT_TRUE(end.err.starts_with(c.wantErr)) << c.name << ": " << end.err;
      EXPECT_EQ(end.out, "") << c.name;  // no loss line: the refusal is final
      continue;
    }
    ASSERT_TRUE(tunnel->waitForStdout(c.wantOut, kLimit)) << c.name << ": " << tunnel->stdoutText();
    tunnel->interrupt();
    RunResult end = tunnel->wait(Millis(5000));
    EXPECT_EQ(end.exitCode, 0) << c.name;
    EXPECT_EQ(end.err, "") << c.name;
  }
}

TEST(Tunnel, UnknownEndpointEndsAtOnce) {
  Scene s;
  auto r = run(testpaths::kQuillmarExe,
               {"tunnel", "--server", s.sandbox.origin(), "--endpoint", "nosuchendpoint00",
                "--target", s.target.url()},
               {.env = s.env(), .timeout = kLimit});
  EXPECT_EQ(r.exitCode, 5);
  EXPECT_EQ(r.err,
            "ошибка: адрес не найден — проверьте значение --endpoint (токен адреса из кабинета)\n");
  EXPECT_EQ(r.out, "");
}

// A restart notice moves the client to a new connection while the old one drains. The service
// frees the old session's place at once, sends it nothing new and closes it (1001
// "server.restart") once what it holds is answered: notices in a row never exhaust a limit of
// one session, and no connection is left behind.
TEST(Tunnel, RestartMovesOnWhileTheOldConnectionDrains) {
  Scene s({"--max-tunnels", "1"});
  auto tunnel = s.tunnel();
  ASSERT_TRUE(tunnel->waitForStdout(opened(s), kLimit));
  auto hung = std::async(std::launch::async, [&] { return s.send("/hang", "old"); });
  ASSERT_EQ(s.target.waitHanging(1), 1);
  s.hook(R"({"action":"bye","reason":"server.restart"})");
  ASSERT_TRUE(
      tunnel->waitForStdout("сервер перезапускается — переподключение\n" + opened(s), kLimit))
      << tunnel->stdoutText();
  EXPECT_EQ(s.waitState(R"({"sessions":1,"draining":1,"connections":2)"),
            R"({"sessions":1,"draining":1,"connections":2)");
  // New deliveries go to the new session while the old one still holds the hanging one.
  RunResult fresh = s.send("/new");
  EXPECT_EQ(fresh.out, "POST /new\nHost: " + s.sandbox.origin().substr(7) + "\n\n201") << fresh.err;
  s.target.release();
  EXPECT_EQ(hung.get().out, "POST /hang\nHost: " + s.sandbox.origin().substr(7) + "\nold\n201");
  EXPECT_EQ(s.waitState(R"({"sessions":1,"draining":0,"connections":1)"),
            R"({"sessions":1,"draining":0,"connections":1)");

  for (int i = 2; i <= 5; ++i) {
    s.hook(R"({"action":"bye","reason":"server.restart"})");
    std::string out;
    auto until = std::chrono::steady_clock::now() + kLimit;
    while (count(out = tunnel->stdoutText(), "туннель открыт") < i + 1 &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(count(out, "туннель открыт"), i + 1) << out;
  }
  EXPECT_EQ(s.waitState(R"({"sessions":1,"draining":0,"connections":1)"),
            R"({"sessions":1,"draining":0,"connections":1)");
  EXPECT_EQ(s.send("/after").out, "POST /after\nHost: " + s.sandbox.origin().substr(7) + "\n\n201");
  tunnel->interrupt();
  RunResult end = tunnel->wait(Millis(5000));
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(count(end.out, "соединение потеряно"), 0) << end.out;
}

// A service that never closes a connection it told to go: the client ends it itself once nothing
// has been in flight on it for the delivery limit (0.5 s of the service's 1 s here).
TEST(Tunnel, ADrainingConnectionTheServiceKeepsEndsWhenIdle) {
  Scene s({"--tunnel-deliver-timeout-sec", "1"});
  auto tunnel = s.tunnel();
  ASSERT_TRUE(tunnel->waitForStdout(opened(s), kLimit));
  s.hook(R"({"action":"bye","reason":"server.restart","hold":true})");
  ASSERT_TRUE(
      tunnel->waitForStdout("сервер перезапускается — переподключение\n" + opened(s), kLimit));
  EXPECT_EQ(s.waitState(R"({"sessions":1,"draining":0,"connections":1)"),
            R"({"sessions":1,"draining":0,"connections":1)");
  EXPECT_EQ(s.send("/after").out, "POST /after\nHost: " + s.sandbox.origin().substr(7) + "\n\n201");
  tunnel->interrupt();
  EXPECT_EQ(tunnel->wait(Millis(5000)).exitCode, 0);
}

// A service that stops answering pings: the connection is given up after the ping interval plus
// the ping time limit, and the loss line says why.
TEST(Tunnel, SilenceOfTheServiceIsNamed) {
  Scene s({"--tunnel-ping-sec", "1"});
  auto tunnel = s.tunnel({}, {{"QUILLMAR_TUNNEL_PING_TIMEOUT", "500ms"}});
  ASSERT_TRUE(tunnel->waitForStdout(opened(s), kLimit));
  s.hook(R"({"action":"silence"})");
  ASSERT_TRUE(tunnel->waitForStdout(
      "соединение потеряно (read frame: service stopped answering pings), переподключение через ",
      kLimit))
      << tunnel->stdoutText();
  tunnel->interrupt();
  EXPECT_EQ(tunnel->wait(Millis(5000)).exitCode, 0);
}

TEST(Tunnel, ThirtyTwoHangingDeliveriesHoldBackTheThirtyThird) {
  Scene s;
  auto tunnel = s.tunnel();
  ASSERT_TRUE(tunnel->waitForStdout(opened(s), kLimit));
  std::vector<std::future<RunResult>> senders;
  for (int i = 0; i < 33; ++i)
    senders.push_back(std::async(std::launch::async, [&] { return s.send("/hang"); }));
  EXPECT_EQ(s.target.waitHanging(32), 32);
  EXPECT_EQ(s.target.waitHanging(33, Millis(500)), 32);
  s.target.release();
  EXPECT_EQ(s.target.waitHanging(33), 33);
  s.target.release(32);
  for (auto& f : senders) EXPECT_TRUE(f.get().out.ends_with("\n201"));
  tunnel->interrupt();
  EXPECT_EQ(tunnel->wait(Millis(5000)).exitCode, 0);
}

TEST(Tunnel, SlowOrSilentAnswers) {
  Scene s({"--tunnel-deliver-timeout-sec", "1"});
  auto tunnel = s.tunnel();
  ASSERT_TRUE(tunnel->waitForStdout(opened(s), kLimit));
  // The client gives the target 0.5 s of the service's 1 s, then reports the time-out.
  RunResult slow = s.send("/hang");
  EXPECT_EQ(slow.out, "{\"reason\":\"target.timeout\"}\n502");
  ASSERT_TRUE(tunnel->waitForStdout("/hang → target.timeout (5", kLimit)) << tunnel->stdoutText();
  s.target.release();
  // A session that stops reading answers nothing: the sender gets 504 from the service.
  s.hook(R"({"action":"silence"})");
  RunResult silent = s.send("/x");
  EXPECT_EQ(silent.out, "{\"reason\":\"tunnel.timeout\"}\n504");
  tunnel->interrupt();
  EXPECT_EQ(tunnel->wait(Millis(5000)).exitCode, 0);
}

// A webhook sender on a kept-alive connection of its own, timing its exchanges in-process (a
// curl started per request would hide a few milliseconds in its own start).
class KeptSender {
 public:
  explicit KeptSender(const Scene& s)
      : stream_(io_), host_(s.sandbox.origin().substr(7)), path_("/t/" + s.endpoint + "/paced") {
    size_t colon = host_.rfind(':');
    stream_.expires_after(kLimit);
    stream_.connect(tcp::endpoint(asio::ip::make_address(host_.substr(0, colon)),
                                  static_cast<uint16_t>(std::stoi(host_.substr(colon + 1)))));
    stream_.socket().set_option(tcp::no_delay(true));
  }
  void send() {
    std::string request =
        "POST " + path_ + " HTTP/1.1\r\nHost: " + host_ + "\r\nContent-Length: 2\r\n\r\nhi";
    asio::write(stream_.socket(), asio::buffer(request));
  }
  // The status of the answer, or 0 when none came within the limit.
  unsigned answer() {
    http::response<http::string_body> res;
    beast::error_code ec;
    stream_.expires_after(kLimit);
    http::async_read(stream_, buf_, res, [&](beast::error_code e, size_t) { ec = e; });
    io_.restart();
    io_.run();
    return ec ? 0 : res.result_int();
  }
  // Sends and waits for the answer: its status, and how long it took.
  std::pair<unsigned, std::chrono::microseconds> exchange() {
    auto sent = std::chrono::steady_clock::now();
    send();
    unsigned status = answer();
    return {status, std::chrono::duration_cast<std::chrono::microseconds>(
                        std::chrono::steady_clock::now() - sent)};
  }

 private:
  asio::io_context io_;
  beast::tcp_stream stream_;
  beast::flat_buffer buf_;
  std::string host_, path_;
};

// Webhooks a few milliseconds apart are each answered as soon as the target has answered. The
// tunnel's own connection must not hold a small answer back until the service acknowledges the
// one before it: once two answers overlapped (the burst), every later answer would wait for the
// next delivery to carry that acknowledgement, a whole interval, and the last one for the
// service's delayed acknowledgement, some 40 ms.
TEST(Tunnel, WebhooksAFewMillisecondsApartAreNotHeldBack) {
  Scene s;
  auto tunnel = s.tunnel();
  ASSERT_TRUE(tunnel->waitForStdout(opened(s), kLimit));
  constexpr int kBurst = 16, kPaced = 15;
  // A held answer waits for the next delivery or the service's delayed acknowledgement, at
  // least some 40 ms; sanitizer builds on a busy machine answer within 5-15 ms.
  constexpr auto kInterval = 60ms;
  constexpr auto kQuick = 25ms;
  std::vector<std::unique_ptr<KeptSender>> senders;
  for (int i = 0; i < kBurst + kPaced; ++i) {
    senders.push_back(std::make_unique<KeptSender>(s));
    ASSERT_EQ(senders.back()->exchange().first, 201u);  // connections open before timing
  }
  for (int i = 0; i < kBurst; ++i) senders[i]->send();
  // Each paced webhook goes out at its time whether or not the one before has its answer.
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<std::pair<unsigned, std::chrono::microseconds>>> paced;
  for (int i = 0; i < kPaced; ++i) {
    paced.push_back(std::async(std::launch::async, [&, i] {
      std::this_thread::sleep_until(start + kInterval * (i + 1));
      return senders[kBurst + i]->exchange();
    }));
  }
  std::vector<int64_t> took;
  int quick = 0;
  for (auto& f : paced) {
    auto [status, micros] = f.get();
    EXPECT_EQ(status, 201u);
    took.push_back(micros.count());
    if (micros < kQuick) ++quick;
  }
  for (int i = 0; i < kBurst; ++i) EXPECT_EQ(senders[i]->answer(), 201u);
  EXPECT_GE(quick, kPaced - 3) << "answers (µs): " << ::testing::PrintToString(took);
  tunnel->interrupt();
  EXPECT_EQ(tunnel->wait(Millis(5000)).exitCode, 0);
}

// The delay printed at the end of a loss line.
Millis printedDelay(const std::string& line) {
  std::smatch m;
  if (!std::regex_search(line, m, std::regex(R"(через ([0-9.]+)(ms|s)$)"))) return Millis(-1);
  double v = std::stod(m[1]);
  return Millis(static_cast<int64_t>(m[2] == "s" ? v * 1000 : v));
}

TEST(Tunnel, BackOffAgainstARefusingServiceAndInterruptDuringTheWait) {
  Scene s;
  s.hook(R"({"action":"refuse","status":500,"body":"down","count":3})");
  auto tunnel = s.tunnel();
  ASSERT_TRUE(tunnel->waitForStdout(opened(s), kLimit)) << tunnel->stdoutText();
  std::vector<std::string> lines;
  std::string out = tunnel->stdoutText();
  for (size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(out.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 4u) << out;
  const Millis bases[] = {Millis(1000), Millis(2000), Millis(4000)};
  for (int i = 0; i < 3; ++i) {
    EXPECT_THAT(lines[i],
                HasSubstr("соединение потеряно (connect: websocket upgrade refused: status 500)"));
    Millis d = printedDelay(lines[i]);
    EXPECT_GE(d, bases[i] * 8 / 10) << lines[i];
    EXPECT_LE(d, bases[i] * 12 / 10) << lines[i];
  }
  // After an open session the series starts again at about 1 s.
  s.hook(R"({"action":"refuse","status":500,"body":"down","count":100})");
  s.hook(R"({"action":"close","code":1000})");
  ASSERT_TRUE(tunnel->waitForStdout("status 1000", kLimit));
  std::string last = tunnel->stdoutText();
  last = last.substr(last.rfind("соединение потеряно"));
  last.pop_back();
  EXPECT_GE(printedDelay(last), Millis(800)) << last;
  EXPECT_LE(printedDelay(last), Millis(1200)) << last;
  // Interrupted while waiting: a normal end, at once.
  tunnel->interrupt();
  RunResult end = tunnel->wait(Millis(1500));
  EXPECT_FALSE(end.timedOut);
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(end.err, "");
}

TEST(Tunnel, CommandLineMistakes) {
  TempHome home;
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string errLine;  // the last line of standard error
  };
  for (
      const Case& c : std::vector<Case>{
          {{"--endpoint", "e"}, 2, "ошибка: нужны --endpoint и --target"},
          {{"--endpoint", "e", "--target", "http://localhost:3000", "--header-rewrite", "=x"},
           2,
           R"(ошибка: invalid value "=x" for flag -header-rewrite: ожидается Имя=Значение, получено "=x")"},
          {{"--endpoint", "e", "--target", "http://localhost:3000", "--header-rewrite", "X-A"},
           2,
           R"(ошибка: invalid value "X-A" for flag -header-rewrite: ожидается Имя=Значение, получено "X-A")"},
          {{"--endpoint", "e", "--target", "localhost:3000", "--server", "http://127.0.0.1:9"},
           1,
           R"(ошибка: invalid target "localhost:3000": want http(s)://host:port)"},
      }) {
    std::vector<std::string> args = {"tunnel"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Env env = home.env();
    env["QUILLMAR_TOKEN"] = "t";
    env["QUILLMAR_NO_UPDATE_CHECK"] = "1";
    RunResult r = run(testpaths::kQuillmarExe, args, {.env = env, .timeout = kLimit});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.errLine << "\n" << r.err;
    EXPECT_TRUE(r.err.ends_with(c.errLine + "\n")) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // No token anywhere.
  Env env = home.env();
  env["QUILLMAR_NO_UPDATE_CHECK"] = "1";
  RunResult r = run(testpaths::kQuillmarExe,
                    {"tunnel", "--endpoint", "e", "--target", "http://localhost:3000", "--server",
                     "http://127.0.0.1:9", "--insecure"},
                    {.env = env, .timeout = kLimit});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "ошибка: сначала выполните quillmar login\n");
}

}  // namespace
}  // namespace quillmar::testsupport
