// Sends arbitrary bytes to the sandbox's HTTP server over one loopback connection, closes the
// sending side and reads every answer, with a handler that records each request it is handed
// and answers 200 at once. The bytes are read a second time by the HTTP library's own plain
// reader (whole bodies, no transfer-coding rules, no limits of ours):
//   - every request handed over is the reference's request at the same place on the connection:
//     method, target, version, headers in order, the first bytes of the body up to what the
//     handler keeps, the body's size and whether it was cut, so no body bytes are lost or
//     taken for the next request, however the body came (length, chunks, pipelined);
//   - the answers are well-formed HTTP: one 200 per request handed over, in order, and at
//     most one refusal (4xx or 5xx) after them, which ends the connection.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/_experimental/test/stream.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sandbox/server.h"
#include "support/fuzzing.h"

namespace {

using namespace quillmar;
using fuzzing::check;
namespace beast = boost::beast;
namespace http = beast::http;

constexpr size_t kHeaderLimit = 1024;
constexpr sandbox::BodyLimits kLimits{.keep = 64, .refuseAbove = 1024};

std::string_view textOf(beast::string_view s) { return {s.data(), s.size()}; }

class Recorder final : public sandbox::Handler {
 public:
  sandbox::BodyLimits bodyLimits(const sandbox::HttpRequest&) const override { return kLimits; }
  void handle(sandbox::HttpRequest request, sandbox::Respond respond) override {
    {
      std::lock_guard lock(mu_);
      requests_.push_back(std::move(request));
    }
    sandbox::HttpResponse answer;
    answer.body = "ok";
    respond(std::move(answer));
  }
  std::vector<sandbox::HttpRequest> take() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }

 private:
  std::mutex mu_;
  std::vector<sandbox::HttpRequest> requests_;
};

// One server for the whole run, stopped and joined when the process exits.
struct Serving {
  Recorder recorder;
  base::Context ctx = base::WithCancel(base::Context::Background());
  std::unique_ptr<sandbox::Server> server;
  std::thread thread;

  Serving() {
    sandbox::ServerOptions o;
    o.address = "127.0.0.1";
    o.port = 0;
    o.threads = 1;
    o.headerLimit = kHeaderLimit;
    o.readTimeout = std::chrono::seconds(5);
    auto listening = sandbox::Server::Listen(o);
    check(listening.has_value(), "the server listens on loopback");
    server = std::move(*listening);
    thread = std::thread([this] { server->run(ctx, recorder); });
  }
  void stop() {
    ctx.cancel();
    thread.join();
  }
};

Serving& serving() {
  static Serving* s = [] {
    auto* made = new Serving;
    std::atexit([] { serving().stop(); });
    return made;
  }();
  return *s;
}

// Sends `input`, closes the sending side and gives everything that comes back.
std::string exchange(uint16_t port, std::string_view input) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  check(fd >= 0, "a socket opens");
  timeval limit{.tv_sec = 10, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  if (connected != 0 && errno == EINTR) {
    // Interrupted by libFuzzer's timer, the connection goes on being made: wait for it.
    pollfd wait{.fd = fd, .events = POLLOUT, .revents = 0};
    while (::poll(&wait, 1, 10'000) < 0 && errno == EINTR) {
    }
    socklen_t len = sizeof connected;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &connected, &len);
    errno = connected;
  }
  if (connected != 0) std::perror("connect");
  check(connected == 0, "the server accepts");
  for (size_t sent = 0; sent < input.size();) {
    ssize_t n = ::send(fd, input.data() + sent, input.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;  // libFuzzer's timer
    if (n <= 0) break;  // the server may close on a refused request before reading it all
    sent += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string answers;
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0 || (n < 0 && errno == ECONNRESET)) break;
    check(n > 0, "the server answers within the time limit");
    answers.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return answers;
}

struct Reference {
  std::string method, target;
  unsigned version = 0;
  std::vector<sandbox::Pair> headers;  // of the head; a chunked body's trailer is not kept
  std::string body;
};

// The requests the library's plain reader finds, up to the first it cannot read or that closes
// the connection.
std::vector<Reference> referenceRequests(std::string_view input) {
  boost::asio::io_context io;
  beast::test::stream in(io);
  in.append({input.data(), input.size()});
  in.close_remote();
  beast::flat_buffer buffer;
  std::vector<Reference> out;
  for (;;) {
    http::request_parser<http::string_body> p;
    p.header_limit(kHeaderLimit);
    // No body is longer than the input; a larger announced length would only be allocated.
    p.body_limit(input.size());
    beast::error_code ec;
    http::read_header(in, buffer, p, ec);
    if (ec) return out;
    const auto& head = p.get();
    Reference r{std::string(textOf(head.method_string())),
                std::string(textOf(head.target())),
                head.version(),
                {},
                {}};
    for (const auto& f : head)
      r.headers.push_back({std::string(textOf(f.name_string())), std::string(textOf(f.value()))});
    // Whether the connection goes on is the head's to say: a trailer has no say in it.
    bool keepAlive = head.keep_alive();
    http::read(in, buffer, p, ec);
    if (ec) return out;
    r.body = std::move(p.get().body());
    out.push_back(std::move(r));
    if (!keepAlive) return out;
  }
}

void checkRequest(const sandbox::HttpRequest& got, const Reference& want) {
  check(got.method == want.method && got.target == want.target &&
            got.httpVersion == (want.version == 10 ? "HTTP/1.0" : "HTTP/1.1"),
        "the request line is the reference's");
  check(got.headers.size() == want.headers.size(), "the headers are the reference's");
  for (size_t i = 0; i < want.headers.size(); ++i) {
    check(got.headers[i].name == want.headers[i].name &&
              got.headers[i].value == want.headers[i].value,
          "the headers are the reference's, in order");
  }
  const std::string& body = want.body;
  check(got.bodySize == static_cast<int64_t>(body.size()), "the body size is the reference's");
  check(got.body == body.substr(0, kLimits.keep), "the kept body is the reference's");
  check(got.bodyTruncated == (body.size() > kLimits.keep),
        "a body is cut only beyond what is kept");
}

// The statuses of the answers, read with the library's plain reader; HEAD answers carry no body.
void checkAnswers(std::string_view answers, const std::vector<sandbox::HttpRequest>& handled) {
  boost::asio::io_context io;
  beast::test::stream in(io);
  in.append({answers.data(), answers.size()});
  in.close_remote();
  beast::flat_buffer buffer;
  size_t finals = 0;
  bool refused = false;
  while (buffer.size() > 0 || in.buffer().size() > 0) {
    check(!refused, "nothing follows a refusal");
    http::response_parser<http::string_body> p;
    p.skip(finals < handled.size() && handled[finals].method == "HEAD");
    beast::error_code ec;
    http::read(in, buffer, p, ec);
    check(!ec, "every answer is well-formed HTTP");
    int status = p.get().result_int();
    if (status / 100 == 1) continue;
    if (finals < handled.size()) {
      check(status == 200, "each request handed over gets its answer, in order");
    } else {
      check(status >= 400 && !p.get().keep_alive(), "a refusal closes the connection");
      refused = true;
    }
    ++finals;
  }
  check(finals >= handled.size(), "each request handed over is answered");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Serving& s = serving();
  std::string_view input = fuzzing::text(data, size);
  std::string answers = exchange(s.server->port(), input);
  std::vector<sandbox::HttpRequest> handled = s.recorder.take();
  std::vector<Reference> reference = referenceRequests(input);
  check(handled.size() <= reference.size(),
        "no request is handed over that the reference does not read");
  for (size_t i = 0; i < handled.size(); ++i) checkRequest(handled[i], reference[i]);
  checkAnswers(answers, handled);
  return 0;
}
