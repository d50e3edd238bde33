// Forwarding against a real web server: nginx started on loopback with a generated
// configuration in a temporary prefix, stopped at the end.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "net/testprocess.h"
#include "targetnet/targetnet.h"
#include "tunnelclient/forward.h"
#include "tunnelclient/testserver_test.h"

// posix_spawnp takes the child's environment as an argument, and POSIX leaves it to the program to
// declare this variable.
extern char** environ;

namespace quillmar::tunnelclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// 418 bytes, 400 of them the same letter, so the gzip form is sure to be shorter, which the
// compression test relies on.
const std::string kHello = std::string(400, 'h') + " hello from nginx\n";

// One nginx serves the whole suite: the static members hold its directory, port and process, while
// each test gets its own fixture object and with it its own client_. The tests only read what the
// server offers, so their order does not matter.
class NginxTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    prefix_ = fs::temp_directory_path() / ("qm-nginx-" + std::to_string(getpid()));
    fs::create_directories(prefix_ / "www/files");
    fs::create_directories(prefix_ / "tmp");
    std::ofstream(prefix_ / "www/hello.txt") << kHello;
    std::ofstream(prefix_ / "www/files/x.txt") << "x file\n";
    std::ofstream(prefix_ / "www/a b.txt") << "spaced\n";
    port_ = testsupport::freePort();
    std::string p = prefix_.string();
    // With "daemon off" and "master_process off" the spawned process is itself the one that
    // serves, so pid_ is the right process to signal and wait for. The temporary stream closes at
    // the end of this statement, so the configuration is complete on disk before nginx starts.
    std::ofstream(prefix_ / "nginx.conf")
        << "daemon off;\nmaster_process off;\nworker_processes 1;\nerror_log " << p
        << "/error.log;\n"
        << "pid " << p << "/nginx.pid;\nevents { worker_connections 64; }\nhttp {\n"
        << "  access_log off;\n  default_type text/plain;\n"
        << "  client_body_temp_path " << p << "/tmp/body;\n  proxy_temp_path " << p
        << "/tmp/proxy;\n"
        << "  fastcgi_temp_path " << p << "/tmp/fastcgi;\n  uwsgi_temp_path " << p
        << "/tmp/uwsgi;\n"
        << "  scgi_temp_path " << p << "/tmp/scgi;\n"
        << "  gzip on;\n  gzip_types text/plain;\n  gzip_min_length 1;\n"
        << "  server {\n    listen 127.0.0.1:" << port_ << ";\n    root " << p << "/www;\n"
        << "    location = /bad { return 502; }\n"
        << "    location = /echo { return 200 \"$request_method $request_uri host=$http_host "
           "id=$http_x_id\"; }\n"
        << "    location = /moved { return 302 /elsewhere; }\n  }\n}\n";
    std::string conf = p + "/nginx.conf", errorLog = p + "/error.log";
    const char* argv[] = {"nginx",      "-p", p.c_str(),        "-c",
                          conf.c_str(), "-e", errorLog.c_str(), nullptr};
    // Failure comes back as a non-zero return value and leaves pid_ unspecified, so it is set to
    // 0, which the rest of the fixture reads as "no process".
    if (posix_spawnp(&pid_, "nginx", nullptr, nullptr, const_cast<char**>(argv), environ) != 0)
      pid_ = 0;
    // Waits at most 250 × 20 ms = 5 s for the port to accept, and not at all when the spawn
    // failed.
    for (int i = 0; i < 250 && pid_ && !testsupport::portAccepts(port_); ++i)
      std::this_thread::sleep_for(20ms);
  }
  static void TearDownTestSuite() {
    if (pid_) {
      ::kill(pid_, SIGTERM);
      int status;
      // Reaps the child, and makes sure it has exited before its directory is removed.
      waitpid(pid_, &status, 0);
    }
    fs::remove_all(prefix_);
  }
  void SetUp() override {
    // A machine without a working nginx skips these tests instead of failing them; the port is
    // probed again before each test.
    if (!pid_ || !testsupport::portAccepts(port_)) GTEST_SKIP() << "nginx did not start";
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Delivers one GET and returns the answer frame. `target` may carry a base path or a query,
  // which is how the cases below test what becomes of them.
  wire::Frame send(std::string target, const Options& options, std::string path,
                   std::string query = "", std::vector<wire::Pair> headers = {}) {
    wire::Frame req{.Type = "request",
                    .DeliveryID = "n1",
                    .Method = "GET",
                    .Path = std::move(path),
                    .Query = std::move(query),
                    .Headers = std::move(headers)};
    return testing::forwardAndWait(base::Context::Background(), target, client_, options, req);
  }

  // The first value under exactly this spelling, as the comparison is case-sensitive; "" stands
  // for a missing header as well as an empty one.
  static std::string header(const wire::Frame& f, std::string_view name) {
    for (const auto& p : f.Headers) {
      if (p.Name == name) return p.Value;
    }
    return "";
  }

  static inline fs::path prefix_;
  static inline int port_ = 0;
  static inline pid_t pid_ = 0;
  net::HttpClient client_ = targetnet::Client(base::Duration{}, 0, false, false);
};

TEST_F(NginxTest, CompressionIsTransparentUnlessTheDeliveryNegotiatesIt) {
  Options o{.BodyMax = 1 << 20};
  wire::Frame plain = send(origin(), o, "/hello.txt");
  ASSERT_EQ(plain.Type, "response") << plain.Message;
  EXPECT_EQ(plain.Status, 200);
  EXPECT_EQ(plain.Body, kHello);
  // The body was already decoded, so a Content-Encoding left in the answer would make the receiver
  // try to decode it a second time.
  EXPECT_EQ(header(plain, "Content-Encoding"), "");
  EXPECT_EQ(header(plain, "Content-Length"), "");

  wire::Frame negotiated = send(origin(), o, "/hello.txt", "", {{"Accept-Encoding", "gzip"}});
  ASSERT_EQ(negotiated.Type, "response") << negotiated.Message;
  EXPECT_EQ(header(negotiated, "Content-Encoding"), "gzip");
  ASSERT_GE(negotiated.Body.size(), 2u);
  // The two bytes that open every gzip stream: the delivery asked for gzip itself, so the body is
  // passed on still compressed.
  EXPECT_EQ(negotiated.Body.substr(0, 2), "\x1f\x8b");
  EXPECT_LT(negotiated.Body.size(), kHello.size());
}

TEST_F(NginxTest, StatusesPathsAndHeadersReachTheTarget) {
  // An empty wantBody or wantLocation means "not checked", as with /bad, where nginx supplies its
  // own error page.
  struct Case {
    std::string name, target;
    Options options;
    std::string path, query;
    std::vector<wire::Pair> headers;
    int wantStatus;
    std::string wantBody, wantLocation;
  };
  // "/moved" must come back as 302: had the redirect been followed, the missing /elsewhere would
  // give 404. In "base path and strip", "/api/x.txt" loses "/api" and lands under "/files/", so
  // nginx serves www/files/x.txt. The target's "ignored=1" must not show up in the echoed request
  // line, which carries only the delivery's own query.
  for (const Case& c : std::vector<Case>{
           {"bad gateway passed back", origin(), {.BodyMax = 4096}, "/bad", "", {}, 502, "", ""},
           {"redirect passed back",
            origin(),
            {.BodyMax = 4096},
            "/moved",
            "",
            {},
            302,
            "",
            "http://127.0.0.1:" + std::to_string(port_) + "/elsewhere"},
           {"host and rewrite",
            origin() + "/?ignored=1",
            {.Rewrite = {{"x-id", "7"}}, .BodyMax = 4096},
            "/echo",
            "a=1&b=2",
            {{"Host", "public-name"}, {"X-Id", "1"}},
            200,
            "GET /echo?a=1&b=2 host=public-name id=7",
            ""},
           {"base path and strip",
            origin() + "/files/",
            {.Strip = "/api", .BodyMax = 4096},
            "/api/x.txt",
            "",
            {},
            200,
            "x file\n",
            ""},
           {"escaped path", origin(), {.BodyMax = 4096}, "/a b.txt", "", {}, 200, "spaced\n", ""},
       }) {
    wire::Frame answer = send(c.target, c.options, c.path, c.query, c.headers);
    // Ends the whole test, not just this case, since the later checks mean nothing without a
    // response.
    ASSERT_EQ(answer.Type, "response") << c.name << ": " << answer.Message;
    EXPECT_EQ(answer.Status, c.wantStatus) << c.name;
    if (!c.wantBody.empty()) {
      EXPECT_EQ(answer.Body, c.wantBody) << c.name;
    }
    if (!c.wantLocation.empty()) {
      EXPECT_EQ(header(answer, "Location"), c.wantLocation) << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmar::tunnelclient
