// The sandbox exposed to peers that misbehave: senders whose head or body is refused while they
// still send it, tunnel connections that never say hello or fall silent, and a tunnel client that
// stops reading what is sent to it.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <future>
#include <thread>

#include "raw_peers.h"

namespace quillmar::testsupport {
namespace {

using namespace std::chrono_literals;

const Millis kLimit{20000};

// Sends `request` whole and only then reads the answer, the way many senders do (curl among
// them); what was read until the server closed, or why nothing was.
std::string sendAllThenRead(const std::string& origin, const std::string& request) {
  auto [host, port] = hostPort(origin);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  inet_pton(AF_INET, host.c_str(), &addr.sin_addr);
  timeval limit{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  std::string got;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) got = "connect failed";
  for (size_t at = 0; got.empty() && at < request.size();) {
    ssize_t n = send(fd, request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n <= 0) got = std::string("send failed: ") + strerror(errno);
    at += n > 0 ? static_cast<size_t>(n) : 0;
  }
  char buf[4096];
  for (ssize_t n; got.empty() || got.starts_with("HTTP/");) {
    n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && got.empty()) got = std::string("recv failed: ") + strerror(errno);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

TEST(Exposed, RefusedSendersGetTheirAnswerNotAReset) {
  AccountSandbox sandbox;
  struct Case {
    std::string name, request, status;
  };
  const std::string big(4 << 20, 'x');  // within what the sandbox reads and drops
  for (const Case& c : std::vector<Case>{
           {"head over the limit",
            "GET /api/v1/me HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", "HTTP/1.1 431 "},
           {"announced body over the limit",
            "POST /api/v1/endpoints HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                std::to_string(big.size()) + "\r\n\r\n" + big,
            "HTTP/1.1 413 "},
       }) {
    for (int i = 0; i < 10; ++i) {
      std::string got = sendAllThenRead(sandbox.origin(), c.request);
      ASSERT_TRUE(got.starts_with(c.status)) << c.name << " #" << i << ": " << got.substr(0, 200);
    }
  }
}

TEST(Exposed, SilentTunnelConnectionsAreClosed) {
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool hello;
  };
  for (const Case& c : std::vector<Case>{
           {"no hello", {"--tunnel-hello-timeout-ms", "300"}, false},
           {"silent after the hello: pinged, then dropped",
            {"--tunnel-idle-timeout-ms", "600"},
            true},
       }) {
    AccountSandbox sandbox(c.flags);
    std::string endpoint = newEndpoint(sandbox);
    RawTunnelPeer peer(sandbox.origin());
    if (c.hello) peer.hello(endpoint);
    EXPECT_EQ(tunnelCount(sandbox, "connections"), 1) << c.name;
    // Neither reads nor sends from here on.
    EXPECT_EQ(tunnelCountReaches(sandbox, "connections", 0), 0) << c.name;
    if (!c.hello) {
      // Told why, then dropped without a closing handshake.
      EXPECT_EQ(peer.read(), R"({"type":"error","reason":"protocol.hello_expected"})");
      EXPECT_ANY_THROW(peer.read());
    }
  }
}

// Webhooks for a tunnel client that never reads pile up no further than the bound: the client is
// cut off, and each sender gets an answer, 502 "tunnel.slow_client" while it waited for that
// client, never the time-out of a delivery that could not be sent.
TEST(Exposed, AClientThatStopsReadingIsCutOff) {
  AccountSandbox sandbox({"--tunnel-queue-bytes", "65536", "--tunnel-deliver-timeout-sec", "15"});
  std::string endpoint = newEndpoint(sandbox);
  RawTunnelPeer peer(sandbox.origin());
  peer.hello(endpoint);
  ASSERT_TRUE(peer.read().starts_with(R"({"type":"welcome")"));
  std::string body = std::string(1 << 20, 'w');
  std::string bodyFile = ::testing::TempDir() + "/exposed-body";
  { std::ofstream(bodyFile, std::ios::binary) << body; }
  std::vector<std::future<RunResult>> senders;
  for (int i = 0; i < 24; ++i) {
    senders.push_back(std::async(std::launch::async, [&] {
      return run("/usr/bin/curl",
                 {"-sS", "-o", "-", "-w", "\n%{http_code}", "--data-binary", "@" + bodyFile,
                  sandbox.origin() + "/t/" + endpoint + "/w"},
                 {.timeout = kLimit});
    }));
  }
  int cut = 0;
  for (auto& f : senders) {
    RunResult r = f.get();
    if (r.out == "{\"reason\":\"tunnel.slow_client\"}\n502") {
      ++cut;
    } else {
      EXPECT_TRUE(r.out.ends_with("\n200")) << r.out << r.err;  // stored once no tunnel served it
    }
  }
  EXPECT_GE(cut, 1);
  EXPECT_EQ(tunnelCountReaches(sandbox, "connections", 0), 0);
}

}  // namespace
}  // namespace quillmar::testsupport
