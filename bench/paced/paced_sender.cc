// An open-loop webhook sender: request i is due at start + i/rate whatever happened to the ones
// before it, and its latency runs from that due time to the last byte of its answer, so a stalled
// answer shows in the figures instead of only slowing the sender down (as in a closed loop). The
// requests go out over a fixed set of keep-alive connections, each carrying one request at a time;
// one found with every connection busy waits for the next free one, its wait counted in its
// latency. How late the sender itself was (woken after the due time) is reported apart.
//
//   paced_sender --address 127.0.0.1:PORT --path /hook.json --rate 1000 --seconds 3
//                [--connections 32] [--cpu NAME=PID[,PID...]]...
//
// Prints one line of NAME=VALUE pairs: the number of requests, failures (no 2xx answer, or none
// within the time limit), latency percentiles and maximum in microseconds, the sender's own lag,
// how many requests waited for a connection, and for each --cpu group the processor time its
// processes (all their threads) spent during the paced phase, per request, in microseconds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using Nanos = std::chrono::nanoseconds;

constexpr std::string_view kBody = R"({"event":"order.paid","id":"ord_1042","amount":1999})";
constexpr size_t kMaxAnswer = 1 << 20;  // an answer larger than this is a failure

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "paced_sender: %s\n", what.c_str());
  std::exit(1);
}

struct CPUGroup {
  std::string name;
  std::vector<int> pids;
  uint64_t before = 0;
};

struct Settings {
  std::string host = "127.0.0.1";
  uint16_t port = 0;
  std::string path = "/";
  double rate = 0;
  double seconds = 0;
  int connections = 32;
  std::vector<CPUGroup> cpu;
};

template <class T>
T number(std::string_view text, const char* flag) {
  T value{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size())
    die(std::string("bad value for ") + flag);
  return value;
}

Settings parse(int argc, char** argv) {
  Settings s;
  for (int i = 1; i < argc; ++i) {
    std::string_view flag = argv[i];
    if (i + 1 >= argc) die("missing value for " + std::string(flag));
    std::string_view value = argv[++i];
    if (flag == "--address") {
      size_t colon = value.rfind(':');
      if (colon == std::string_view::npos) die("--address wants HOST:PORT");
      s.host = std::string(value.substr(0, colon));
      s.port = number<uint16_t>(value.substr(colon + 1), "--address");
    } else if (flag == "--path") {
      s.path = std::string(value);
    } else if (flag == "--rate") {
      s.rate = number<double>(value, "--rate");
    } else if (flag == "--seconds") {
      s.seconds = number<double>(value, "--seconds");
    } else if (flag == "--connections") {
      s.connections = number<int>(value, "--connections");
    } else if (flag == "--cpu") {
      size_t eq = value.find('=');
      if (eq == std::string_view::npos) die("--cpu wants NAME=PID[,PID...]");
      CPUGroup g{std::string(value.substr(0, eq)), {}, 0};
      for (std::string_view rest = value.substr(eq + 1); !rest.empty();) {
        size_t comma = std::min(rest.find(','), rest.size());
        g.pids.push_back(number<int>(rest.substr(0, comma), "--cpu"));
        rest.remove_prefix(std::min(comma + 1, rest.size()));
      }
      s.cpu.push_back(std::move(g));
    } else {
      die("unknown flag " + std::string(flag));
    }
  }
  if (s.port == 0 || s.rate <= 0 || s.seconds <= 0 || s.connections <= 0) {
    die("usage: paced_sender --address HOST:PORT --path PATH --rate R --seconds S [--connections "
        "N] [--cpu NAME=PIDS]");
  }
  return s;
}

// Processor time of every thread of the processes so far, in nanoseconds (the scheduler's own
// account, finer than the clock ticks of /proc/PID/stat).
uint64_t processorTime(const std::vector<int>& pids) {
  uint64_t total = 0;
  for (int pid : pids) {
    std::error_code ec;
    for (const auto& task :
         std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
      std::ifstream in(task.path() / "schedstat");
      uint64_t ns = 0;
      if (in >> ns) total += ns;
    }
  }
  return total;
}

struct Connection {
  int fd = -1;
  bool busy = false;
  Clock::time_point due;  // of the request in flight
  std::string in;
};

class Sender {
 public:
  explicit Sender(const Settings& s) : s_(s) {
    request_ =
        "POST " + s.path + " HTTP/1.1\r\nHost: " + s.host + ":" + std::to_string(s.port) +
        "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(kBody.size()) +
        "\r\n\r\n" + std::string(kBody);
    epoll_ = epoll_create1(EPOLL_CLOEXEC);
    timer_ = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (epoll_ < 0 || timer_ < 0) die("epoll or timerfd: " + std::string(std::strerror(errno)));
    watch(timer_, -1);
    for (int i = 0; i < s.connections; ++i) {
      conns_.emplace_back();
      conns_.back().fd = dial();
    }
    for (size_t i = 0; i < conns_.size(); ++i) watch(conns_[i].fd, static_cast<int>(i));
  }

  // One request on every connection at once, answers awaited: connections and the paths' own
  // connections to the target are open before the paced phase.
  void warmUp() {
    Clock::time_point now = Clock::now();
    for (size_t i = 0; i < conns_.size(); ++i) send(i, now);
    Clock::time_point limit = now + std::chrono::seconds(10);
    while (busyCount() > 0 && Clock::now() < limit) turn(limit);
    if (busyCount() > 0 || failures_ > 0) die("warm-up: some connections got no good answer");
    latencies_.clear();
  }

  void run() {
    for (CPUGroup& g : s_.cpu) g.before = processorTime(g.pids);
    const auto total = static_cast<size_t>(s_.rate * s_.seconds);
    const Nanos interval(static_cast<int64_t>(1e9 / s_.rate));
    const Clock::time_point start = Clock::now() + std::chrono::milliseconds(10);
    auto dueOf = [&](size_t i) { return start + interval * static_cast<int64_t>(i); };
    const Clock::time_point limit = dueOf(total) + std::chrono::seconds(10);
    size_t next = 0;
    while ((next < total || busyCount() > 0) && Clock::now() < limit) {
      Clock::time_point now = Clock::now();
      for (; next < total && dueOf(next) <= now; ++next) {
        Clock::time_point due = dueOf(next);
        if (auto idle = idleConnection()) {
          lags_.push_back((now - due).count());
          send(*idle, due);
        } else {
          waiting_.push_back(due);
          ++queued_;
        }
      }
      Clock::time_point wake = next < total ? dueOf(next) : limit;
      arm(wake);
      turn(wake);
    }
    unanswered_ = busyCount() + waiting_.size() + (total - next);
    report(total);
  }

 private:
  int dial() {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(s_.port);
    if (inet_pton(AF_INET, s_.host.c_str(), &addr.sin_addr) != 1)
      die("--address wants an IPv4 address");
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      die("connect: " + std::string(std::strerror(errno)));
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
  }

  void watch(int fd, int index) {
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = static_cast<uint64_t>(static_cast<int64_t>(index) + 1);  // 0: the timer
    if (epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0)
      die("epoll_ctl: " + std::string(std::strerror(errno)));
  }

  void arm(Clock::time_point at) {
    itimerspec due{};
    auto ns = std::chrono::duration_cast<Nanos>(at.time_since_epoch()).count();
    due.it_value.tv_sec = ns / 1000000000;
    due.it_value.tv_nsec = ns % 1000000000;
    if (due.it_value.tv_sec == 0 && due.it_value.tv_nsec == 0) due.it_value.tv_nsec = 1;
    timerfd_settime(timer_, TFD_TIMER_ABSTIME, &due, nullptr);
  }

  size_t busyCount() const {
    return static_cast<size_t>(
        std::count_if(conns_.begin(), conns_.end(), [](const Connection& c) { return c.busy; }));
  }

  std::optional<size_t> idleConnection() const {
    for (size_t i = 0; i < conns_.size(); ++i) {
      if (!conns_[i].busy && conns_[i].fd >= 0) return i;
    }
    return std::nullopt;
  }

  void send(size_t i, Clock::time_point due) {
    Connection& c = conns_[i];
    c.busy = true;
    c.due = due;
    if (write(c.fd, request_.data(), request_.size()) != static_cast<ssize_t>(request_.size()))
      fail(i);
  }

  // A broken connection is not used again; its request counts as failed.
  void fail(size_t i) {
    Connection& c = conns_[i];
    ++failures_;
    c.busy = false;
    epoll_ctl(epoll_, EPOLL_CTL_DEL, c.fd, nullptr);
    close(c.fd);
    c.fd = -1;
  }

  // Waits until `until` or readiness, and handles what is ready.
  void turn(Clock::time_point until) {
    epoll_event events[64];
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    // The timer wakes the loop at a due time; the wait's own limit only guards against a lost one.
    int n =
        epoll_wait(epoll_, events, 64, static_cast<int>(std::clamp<int64_t>(left + 1, 0, 1000)));
    for (int k = 0; k < n; ++k) {
      if (events[k].data.u64 == 0) {
        uint64_t expirations;
        [[maybe_unused]] ssize_t r = read(timer_, &expirations, sizeof expirations);
        continue;
      }
      receive(events[k].data.u64 - 1);
    }
  }

  void receive(size_t i) {
    Connection& c = conns_[i];
    char buf[16384];
    ssize_t n = read(c.fd, buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EAGAIN) return;
      fail(i);
      return;
    }
    c.in.append(buf, static_cast<size_t>(n));
    std::optional<int> status;
    size_t length = 0;
    if (!complete(c.in, status, length)) {
      if (c.in.size() > kMaxAnswer) fail(i);
      return;
    }
    Clock::time_point now = Clock::now();
    c.in.erase(0, length);
    c.busy = false;
    if (!status || *status < 200 || *status > 299) ++failures_;
    latencies_.push_back((now - c.due).count());
    if (!waiting_.empty()) {
      Clock::time_point due = waiting_.front();
      waiting_.pop_front();
      send(i, due);
    }
  }

  // Whether `in` starts with a whole answer; its status and length when it does.
  static bool complete(const std::string& in, std::optional<int>& status, size_t& length) {
    size_t headEnd = in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return false;
    std::string_view head(in.data(), headEnd + 2);
    if (head.size() > 12 && head.starts_with("HTTP/1."))
      status = std::atoi(std::string(head.substr(9, 3)).c_str());
    size_t body = 0;
    for (size_t at = head.find("\r\n"); at != std::string_view::npos && at + 2 < head.size();
         at = head.find("\r\n", at + 2)) {
      std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      constexpr std::string_view kLength = "content-length:";
      if (line.size() > kLength.size() &&
          std::equal(kLength.begin(), kLength.end(), line.begin(), [](char a, char b) {
            return a == std::tolower(static_cast<unsigned char>(b));
          })) {
        body = static_cast<size_t>(
            std::strtoull(std::string(line.substr(kLength.size())).c_str(), nullptr, 10));
      }
    }
    length = headEnd + 4 + body;
    return in.size() >= length;
  }

  static int64_t percentile(std::vector<int64_t>& v, double p) {
    if (v.empty()) return 0;
    size_t rank = static_cast<size_t>(std::ceil(p / 100 * static_cast<double>(v.size())));
    return v[std::clamp<size_t>(rank, 1, v.size()) - 1];
  }

  void report(size_t total) {
    std::sort(latencies_.begin(), latencies_.end());
    std::sort(lags_.begin(), lags_.end());
    auto us = [](int64_t ns) { return static_cast<double>(ns) / 1000; };
    std::printf(
        "requests=%zu failed=%zu unanswered=%zu p50=%.0f p90=%.0f p99=%.0f p999=%.0f max=%.0f "
        "lag_p99=%.0f lag_max=%.0f waited=%zu",
        total, failures_, unanswered_, us(percentile(latencies_, 50)),
        us(percentile(latencies_, 90)), us(percentile(latencies_, 99)),
        us(percentile(latencies_, 99.9)), us(latencies_.empty() ? 0 : latencies_.back()),
        us(percentile(lags_, 99)), us(lags_.empty() ? 0 : lags_.back()), queued_);
    for (const CPUGroup& g : s_.cpu) {
      double spent = static_cast<double>(processorTime(g.pids) - g.before);
      std::printf(" cpu_%s=%.1f", g.name.c_str(),
                  spent / 1000 / static_cast<double>(std::max<size_t>(total, 1)));
    }
    std::printf("\n");
  }

  Settings s_;
  std::string request_;
  int epoll_ = -1;
  int timer_ = -1;
  std::vector<Connection> conns_;
  std::deque<Clock::time_point> waiting_;  // due times of requests that found no free connection
  std::vector<int64_t> latencies_;         // nanoseconds
  std::vector<int64_t> lags_;              // nanoseconds
  size_t failures_ = 0;
  size_t unanswered_ = 0;
  size_t queued_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  Sender sender(parse(argc, argv));
  sender.warmUp();
  sender.run();
  return 0;
}
