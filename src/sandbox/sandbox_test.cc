// Drives the real quillmar-sandbox executable over loopback sockets, with the command-line curl
// as the client the way webhook senders and the quillmar client use it.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/timetext.h"
#include "json/json.h"
#include "support/paths.h"

// POSIX leaves this declaration to the program. It is handed to posix_spawnp so that children
// inherit the test's environment.
extern char** environ;

namespace quillmar::sandbox {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr char kToken[] = "sandbox-test-token-0123456789";
// Given to the shared sandbox as --max-body. It is small so that bodies around and beyond the cap
// stay cheap to send.
constexpr size_t kMaxBody = 1024;

// A child process with its standard output on a pipe.
struct Child {
  // A pid of -1 means that no child was started. It must be checked before the pid reaches waitpid
  // or kill, where -1 stands for more than one process.
  pid_t pid = -1;
  int out = -1;
};

// The child's standard error goes to ours when `showErrors` (sanitizer reports of the sandbox),
// else to /dev/null.
Child spawn(const std::vector<std::string>& argv, bool showErrors = false) {
  int fds[2];
  // O_CLOEXEC keeps both ends out of children spawned later. A copy of the write end held by one
  // of them would delay the end of output that finish waits for. The duplicate made as descriptor
  // 1 does not carry the flag, so this child keeps its output.
  if (pipe2(fds, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  if (!showErrors) posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> args;
  // The pointers lead into the strings of argv, which therefore have to stay alive and unchanged
  // until the spawn call returns. The cast is needed because the C interface takes non-const
  // pointers.
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent must give up its write end, otherwise it would itself keep the pipe open and a read
  // to the end would never finish.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    return {};
  }
  return {pid, fds[0]};
}

// Reads the child's output to its end and waits for it; gives the exit status (-1 if killed).
int finish(Child& c, std::string& output) {
  char buf[65536];
  // Output is drained before waitpid. In the other order a child that fills the pipe would block
  // on its write and never exit, while this side waited for it.
  for (ssize_t n; (n = read(c.out, buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    output.append(buf, static_cast<size_t>(n));
  }
  close(c.out);
  int status = 0;
  waitpid(c.pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct Finished {
  int exit = -1;
  std::string out;
};

// A command that could not be started gives exit -1 and no output, the same exit value as one
// killed by a signal.
Finished run(const std::vector<std::string>& argv) {
  Child c = spawn(argv);
  Finished r;
  if (c.pid < 0) return r;
  r.exit = finish(c, r.out);
  return r;
}

// Created on the first call and shared from then on. mkdtemp replaces the X characters in place,
// which is why the template is a modifiable string.
std::filesystem::path tempDir() {
  static std::filesystem::path dir = [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qm-sandbox-test-XXXXXX").string();
    return std::filesystem::path(mkdtemp(tmpl.data()));
  }();
  return dir;
}

// Removes the temporary directory once every test has run.
class TempDirCleanup : public ::testing::Environment {
 public:
  void TearDown() override {
    std::error_code ignored;
    // The error_code overload reports a failed removal without throwing, so leftovers in the
    // temporary directory cannot fail the run.
    std::filesystem::remove_all(tempDir(), ignored);
  }
};
// Registered while globals are initialised, before the tests run. GoogleTest takes ownership of
// the environment and deletes it, so nothing here does.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new TempDirCleanup);

// The stream is a temporary that is flushed and closed at the end of its statement, so the file is
// complete before its path reaches another process. A name used again overwrites the earlier file.
std::string writeTemp(const std::string& name, const std::string& data) {
  std::filesystem::path p = tempDir() / name;
  std::ofstream(p, std::ios::binary) << data;
  return p.string();
}

// One curl run as the tests see it. A status of 0 means that no HTTP response could be split from
// the output, for which curlExit may give the cause.
struct Answer {
  int curlExit = -1;
  int status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::string body;

  json::Value json() const {
    auto v = json::parse(body);
    return v ? *v : json::Value();
  }
  // Gives scalars as text so that tests can compare them with plain strings: the number 7 becomes
  // "7" and true becomes "true". A missing member gives "<absent>", which keeps it apart from an
  // empty string, and an array, object or null gives its kind in angle brackets.
  std::string member(std::string_view name) const {
    json::Value v = json();
    const json::Value* m = v.find(name);
    if (!m) return "<absent>";
    if (const std::string* s = m->asString()) return *s;
    if (m->kind() == json::Kind::Number) return std::string(m->numberText());
    if (auto b = m->asBool()) return *b ? "true" : "false";
    return "<" + std::string(json::kindName(m->kind())) + ">";
  }
  std::string reason() const { return member("reason"); }
};

// Splits curl -i output into the final response's status, headers and body.
Answer parseAnswer(int exit, const std::string& raw) {
  Answer a;
  a.curlExit = exit;
  size_t pos = 0;
  // Each pass takes one response head. curl -i also prints an interim "100 Continue" head, which
  // may come when a large body is sent, so that head is skipped and the next one is parsed.
  for (;;) {
    size_t end = raw.find("\r\n\r\n", pos);
    if (end == std::string::npos || raw.compare(pos, 5, "HTTP/") != 0) return a;
    std::string head = raw.substr(pos, end - pos);
    pos = end + 4;
    // For "HTTP/1.1 404 Not Found" this takes the three characters after the first space, "404".
    a.status = std::atoi(head.substr(head.find(' ') + 1, 3).c_str());
    if (a.status == 100) continue;
    a.headers.clear();
    size_t line = head.find("\r\n");
    while (line != std::string::npos) {
      size_t next = head.find("\r\n", line + 2);
      // `line` stands on the CRLF before a header, hence the 2 added to the start and taken off
      // the length. After "HTTP/1.1 200 OK" it is 15; with the next CRLF at 24 the header starts
      // at 17 and has 7 characters, as in "X-A: bc".
      std::string h =
          head.substr(line + 2, next == std::string::npos ? std::string::npos : next - line - 2);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        // tolower is undefined for negative values other than EOF, so the character goes through
        // unsigned char first.
        for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        // A repeated header keeps its last value only, so repetitions have to be checked in the
        // body or in raw output.
        a.headers[name] = h.substr(h.find_first_not_of(' ', colon + 1));
      }
      line = next;
    }
    a.body = raw.substr(pos);
    return a;
  }
}

// Owns one running sandbox process. The constructor starts it and learns its address from the
// first line it prints; requests then go to that address, and the destructor stops the process. An
// empty origin() means that it did not start as expected, which tests check before sending
// anything.
class Sandbox {
 public:
  explicit Sandbox(std::vector<std::string> extra) {
    // Port 0 lets the system pick a free port, so several sandboxes can run at once. The real port
    // is known only from the printed line.
    std::vector<std::string> argv = {testpaths::kSandboxExe, "--listen", "127.0.0.1:0"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    child_ = spawn(argv, true);
    firstLine_ = readLine(10s);
    const std::string prefix = "quillmar-sandbox listening on ";
    if (firstLine_.starts_with(prefix)) origin_ = firstLine_.substr(prefix.size());
  }
  ~Sandbox() { stop(); }

  const std::string& origin() const { return origin_; }
  pid_t pid() const { return child_.pid; }

  // The next line of the sandbox's standard output, or "" after `limit`.
  std::string readLine(std::chrono::milliseconds limit) {
    // The deadline is fixed once, so output that trickles in cannot stretch the wait. Bytes after
    // the newline stay in pending_ for the next call: if two lines arrive in one read, the second
    // is returned later without touching the pipe.
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (pending_.find('\n') == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{child_.out, POLLIN, 0};
      if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
      char buf[4096];
      ssize_t n = read(child_.out, buf, sizeof buf);
      if (n <= 0) return "";
      pending_.append(buf, static_cast<size_t>(n));
    }
    size_t nl = pending_.find('\n');
    std::string line = pending_.substr(0, nl);
    pending_.erase(0, nl + 1);
    return line;
  }

  // Sends SIGTERM and waits up to 10 s; gives the exit status, or -1 when it had to be killed.
  int stop() {
    // Makes a second call harmless: the destructor calls stop again after a test has done so and
    // gets the remembered status. Without this check kill would receive -1 and signal all
    // processes this user may signal.
    if (child_.pid < 0) return exit_;
    kill(child_.pid, SIGTERM);
    int status = 0;
    // 200 rounds of 50 ms make the 10 seconds. WNOHANG lets the loop look without blocking.
    for (int i = 0; i < 200; ++i) {
      if (waitpid(child_.pid, &status, WNOHANG) == child_.pid) {
        exit_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        break;
      }
      std::this_thread::sleep_for(50ms);
      if (i == 199) {
        // exit_ keeps its initial -1 on this path. The blocking waitpid collects the killed child
        // so that it does not stay behind as a zombie.
        kill(child_.pid, SIGKILL);
        waitpid(child_.pid, &status, 0);
      }
    }
    close(child_.out);
    child_.pid = -1;
    return exit_;
  }

  // One request through curl. `body` goes through a file so that binary and large bodies pass.
  Answer call(const std::string& method, const std::string& path, const std::string& body = "",
              std::vector<std::string> extra = {}, bool auth = true) const {
    // -i puts the response head into the output, where parseAnswer expects it, and --max-time
    // keeps a silent server from hanging the test run.
    std::vector<std::string> argv = {"curl", "-s", "-i", "--max-time", "20", "-X", method};
    if (auth) argv.insert(argv.end(), {"-H", std::string("Authorization: Bearer ") + kToken});
    if (!body.empty()) {
      // The counter gives each body its own file. --data-binary sends the file unchanged, whereas
      // curl's plain -d would strip line breaks from it. An empty body skips this block, so the
      // request is sent without any data option.
      static std::atomic<int> n{0};
      argv.insert(argv.end(),
                  {"--data-binary", "@" + writeTemp("body" + std::to_string(++n), body)});
    }
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.push_back(origin_ + path);
    Finished r = run(argv);
    return parseAnswer(r.exit, r.out);
  }

  std::string createEndpoint() const {
    return call("POST", "/api/v1/endpoints", "{}").member("token");
  }

  // What came back on a raw connection, and whether the peer closed it.
  struct RawAnswer {
    std::string got;
    bool closed = false;
  };

  // Sends raw bytes on a fresh connection and gives everything read until the peer closes or
  // two seconds pass without data.
  std::string raw(const std::string& bytes) const { return rawExchange(bytes).got; }

  RawAnswer rawExchange(const std::string& bytes) const {
    int port = std::atoi(origin_.substr(origin_.rfind(':') + 1).c_str());
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    RawAnswer a;
    // MSG_NOSIGNAL turns a connection the server has already closed into a failed send, where
    // SIGPIPE would end the whole test program. On any failure here the answer stays empty and
    // closed stays false.
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size())) {
      pollfd p{fd, POLLIN, 0};
      char buf[65536];
      // The 2000 ms run anew for each wait, so they limit silence and not the whole exchange. A
      // test whose connection stays open pays them once at the end, which is why pipelined
      // requests here finish with "Connection: close".
      while (poll(&p, 1, 2000) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        // Zero bytes from recv mean an orderly close by the server. A reset gives -1 and so does
        // not count as closed.
        a.closed = n == 0;
        if (n <= 0) break;
        a.got.append(buf, static_cast<size_t>(n));
      }
    }
    close(fd);
    return a;
  }

 private:
  Child child_;
  std::string pending_;
  std::string firstLine_;
  std::string origin_;
  int exit_ = -1;
};

class SandboxTest : public ::testing::Test {
 protected:
  // One process serves a whole suite, so its state carries over from test to test; tests therefore
  // create their own endpoints or device codes. DeviceFlowTest inherits these functions and runs
  // them again as a suite of its own, with a fresh process.
  static void SetUpTestSuite() {
    // The one-second device interval keeps the polling tests short. The limit of 600 requests lies
    // above the 500 that the concurrency test stores on one endpoint, so none of those are
    // dropped.
    sandbox_ =
        new Sandbox({"--token", kToken, "--test-hooks", "--max-body", std::to_string(kMaxBody),
                     "--device-interval", "1", "--max-requests", "600"});
  }
  static void TearDownTestSuite() {
    EXPECT_EQ(sandbox_->stop(), 0) << "the sandbox must end cleanly on SIGTERM";
    delete sandbox_;
    sandbox_ = nullptr;
  }
  // A fatal failure in SetUp makes GoogleTest skip the test body, so a sandbox that did not start
  // is reported as such and not as a row of failed requests.
  void SetUp() override { ASSERT_FALSE(sandbox_->origin().empty()) << "sandbox did not start"; }

  const Sandbox& sb() const { return *sandbox_; }
  static Sandbox* sandbox_;
};

Sandbox* SandboxTest::sandbox_ = nullptr;

TEST_F(SandboxTest, RoutesAnswerWithStatusAndReason) {
  const std::string ep = sb().createEndpoint();
  ASSERT_EQ(ep.size(), 16u);
  struct Case {
    std::string method, path, body;
    bool auth;
    int status;
    std::string reason;  // "" when the answer is a success record
  };
  // The first rows show that a missing token is refused even for an endpoint that exists. The /t/
  // routes and the device routes are called without a token and must give their own errors, not
  // 401. An unknown path under /api/v1/ and one outside it get the same reason.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/auth/me", "", false, 401, "auth.invalid_token"},
      {"GET", "/api/v1/endpoints", "", false, 401, "auth.invalid_token"},
      {"POST", "/api/v1/endpoints", "{}", false, 401, "auth.invalid_token"},
      {"DELETE", "/api/v1/endpoints/" + ep, "", false, 401, "auth.invalid_token"},
      {"GET", "/api/v1/endpoints/" + ep + "/requests", "", false, 401, "auth.invalid_token"},
      {"GET", "/api/v1/endpoints/" + ep + "/requests/1", "", false, 401, "auth.invalid_token"},
      {"GET", "/api/v1/auth/me", "", true, 200, ""},
      {"GET", "/api/v1/endpoints/nosuchendpoint/requests", "", true, 404, "endpoint.not_found"},
      {"GET", "/api/v1/endpoints/" + ep + "/requests/99", "", true, 404, "request.not_found"},
      {"GET", "/api/v1/endpoints/" + ep + "/requests?limit=x", "", true, 400,
       "request.invalid_query"},
      {"GET", "/api/v1/endpoints/" + ep + "/requests?before=-1", "", true, 400,
       "request.invalid_query"},
      {"DELETE", "/api/v1/endpoints/nosuchendpoint", "", true, 404, "endpoint.not_found"},
      {"POST", "/api/v1/endpoints", "{\"name\": ", true, 400, "request.invalid_json"},
      {"POST", "/api/v1/endpoints", "[1,2]", true, 400, "request.invalid_json"},
      {"POST", "/api/v1/endpoints", "{\"name\": 5}", true, 400, "request.invalid_json"},
      {"POST", "/api/v1/auth/device/code", "{\"os\":", false, 400, "request.invalid_json"},
      {"POST", "/api/v1/auth/device/token", "{\"device_code\":\"nope\"}", false, 400,
       "auth.device.not_found"},
      {"PUT", "/api/v1/endpoints", "{}", true, 405, "method.not_allowed"},
      {"GET", "/api/v1/auth/device/code", "", false, 405, "method.not_allowed"},
      {"GET", "/api/v1/nothing", "", true, 404, "not_found"},
      {"GET", "/nothing/here", "", false, 404, "not_found"},
      {"POST", "/t/nosuchendpoint", "x", false, 404, "endpoint.not_found"},
      {"POST", "/t/", "x", false, 404, "endpoint.not_found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Answer a = sb().call(c.method, c.path, c.body, {}, c.auth);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.headers["content-type"], "application/json");
    if (!c.reason.empty()) {
      EXPECT_EQ(a.reason(), c.reason);
    }
    if (c.status == 401) {
      EXPECT_EQ(a.headers["www-authenticate"], "Bearer");
    }
  }
  // A token that is merely a prefix or has the wrong scheme is as bad as none.
  for (const std::string& header : {std::string("Authorization: Bearer ") + kToken + "x",
                                    std::string("Authorization: Bearer sandbox-test"),
                                    std::string("Authorization: Basic ") + kToken}) {
    SCOPED_TRACE(header);
    // The last argument turns off the valid Authorization header that call would otherwise add
    // next to the one being tried.
    Answer a = sb().call("GET", "/api/v1/auth/me", "", {"-H", header}, false);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.reason(), "auth.invalid_token");
  }
}

TEST_F(SandboxTest, EndpointLifecycleRecords) {
  Answer created = sb().call("POST", "/api/v1/endpoints", "{\"name\":\"orders <main>\"}");
  ASSERT_EQ(created.status, 201);
  const std::string token = created.member("token");
  EXPECT_EQ(created.member("name"), "orders <main>");
  EXPECT_EQ(created.member("ingest_url"), sb().origin() + "/t/" + token);
  auto when = base::parseRFC3339(created.member("created_at"));
  ASSERT_TRUE(when) << created.body;
  // Both clocks are on this machine, so a minute is ample; the absolute value also accepts a
  // timestamp slightly ahead.
  EXPECT_LT(std::chrono::abs(when->toSystem() - std::chrono::system_clock::now()), 60s);

  Answer list = sb().call("GET", "/api/v1/endpoints");
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.body, HasSubstr("\"token\":\"" + token + "\""));
  EXPECT_THAT(list.body, HasSubstr("orders \\u003cmain\\u003e"));

  Answer deleted = sb().call("DELETE", "/api/v1/endpoints/" + token);
  EXPECT_EQ(deleted.status, 204);
  // Deleting twice is an error and not a repeat of the 204. The token also stops accepting
  // webhooks and leaves the list.
  EXPECT_EQ(sb().call("DELETE", "/api/v1/endpoints/" + token).status, 404);
  EXPECT_EQ(sb().call("POST", "/t/" + token, "late").status, 404);
  EXPECT_THAT(sb().call("GET", "/api/v1/endpoints").body, Not(HasSubstr(token)));
}

TEST_F(SandboxTest, IngestStoresTheWholeRequest) {
  const std::string ep = sb().createEndpoint();
  Answer sent = sb().call(
      "PATCH", "/t/" + ep + "/github/push?x=1&y=a%20b&x=2", "{\"a\":1}",
      {"-H", "Content-Type: application/json", "-H", "X-Order: first", "-H", "X-Order: second"},
      false);
  ASSERT_EQ(sent.status, 200);
  // Numbering starts at 1 for each endpoint, so the id is predictable although the process is
  // shared with other tests.
  EXPECT_EQ(sent.member("request_id"), "1");

  Answer got = sb().call("GET", "/api/v1/endpoints/" + ep + "/requests/1");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.member("id"), "1");
  EXPECT_EQ(got.member("method"), "PATCH");
  EXPECT_EQ(got.member("path"), "/t/" + ep + "/github/push");
  EXPECT_EQ(got.member("query_raw"), "x=1&y=a%20b&x=2");
  EXPECT_EQ(got.member("content_type"), "application/json");
  EXPECT_EQ(got.member("remote_ip"), "127.0.0.1");
  EXPECT_EQ(got.member("host"), sb().origin().substr(7));
  EXPECT_EQ(got.member("http_version"), "HTTP/1.1");
  EXPECT_EQ(got.member("body_size"), "7");
  // The base64 form of the seven bytes {"a":1}.
  EXPECT_EQ(got.member("body_base64"), "eyJhIjoxfQ==");
  EXPECT_EQ(got.member("body_truncated"), "false");
  EXPECT_EQ(got.member("response_status"), "200");
  EXPECT_THAT(got.body, HasSubstr("\"query\":[{\"name\":\"x\",\"value\":\"1\"},{\"name\":\"y\","
                                  "\"value\":\"a b\"},{\"name\":\"x\",\"value\":\"2\"}]"));
  // Headers keep their order and repetitions.
  EXPECT_THAT(got.body,
              HasSubstr("{\"name\":\"X-Order\",\"value\":\"first\"},{\"name\":\"X-Order\","
                        "\"value\":\"second\"}"));
  EXPECT_TRUE(base::parseRFC3339(got.member("received_at")));
}

TEST_F(SandboxTest, PagingBoundaries) {
  const std::string ep = sb().createEndpoint();
  // The five webhooks get the ids 1 to 5 in the order they are sent, which the table below relies
  // on.
  for (int i = 1; i <= 5; ++i)
    ASSERT_EQ(sb().call("POST", "/t/" + ep, "n" + std::to_string(i)).status, 200);
  struct Case {
    std::string query;
    std::vector<int64_t> ids;
    int64_t nextBefore;  // 0: absent
  };
  // Pages run from newest to oldest, and `before` is exclusive. next_before repeats the last id of
  // the page when older requests remain: before=4 with limit=2 gives 3 and 2, and the 2 is passed
  // back to get 1. A limit of 0 acts like no limit given, not as an empty page.
  const std::vector<Case> cases = {
      {"", {5, 4, 3, 2, 1}, 0},
      {"limit=2", {5, 4}, 4},
      {"before=4&limit=2", {3, 2}, 2},
      {"before=2&limit=2", {1}, 0},
      {"before=3&limit=2", {2, 1}, 0},  // exactly the rest: no further page
      {"before=1", {}, 0},
      {"before=100&limit=1", {5}, 5},
      {"limit=0", {5, 4, 3, 2, 1}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    Answer a = sb().call("GET", "/api/v1/endpoints/" + ep + "/requests?" + c.query);
    ASSERT_EQ(a.status, 200);
    json::Value v = a.json();
    std::vector<int64_t> ids;
    const json::Value* items = v.find("items");
    ASSERT_TRUE(items && items->asArray()) << a.body;
    for (const json::Value& item : *items->asArray())
      ids.push_back(item.find("id")->asInt64().value_or(-1));
    EXPECT_EQ(ids, c.ids);
    // Looks for the member itself, because a page without a successor must leave it out and not
    // send 0 or null.
    if (c.nextBefore == 0) {
      EXPECT_EQ(v.find("next_before"), nullptr) << a.body;
    } else {
      EXPECT_EQ(a.member("next_before"), std::to_string(c.nextBefore));
    }
  }
}

TEST_F(SandboxTest, BodyCapAndTruncation) {
  const std::string ep = sb().createEndpoint();
  std::string pattern;
  // The alphabet repeats every 26 bytes, which does not divide 1024. A stored part taken from
  // another block of the body would therefore differ from the expected prefix.
  for (size_t i = 0; pattern.size() < 3 * kMaxBody + 17; ++i)
    pattern += static_cast<char>('a' + i % 26);
  struct Case {
    size_t size;
    bool truncated;
  };
  // The sizes are 1023, 1024, 1025 and 3089 bytes. A body of exactly the cap is stored whole and
  // not marked as truncated.
  const std::vector<Case> cases = {
      {kMaxBody - 1, false}, {kMaxBody, false}, {kMaxBody + 1, true}, {3 * kMaxBody + 17, true}};
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].size);
    std::string body = pattern.substr(0, cases[i].size);
    ASSERT_EQ(sb().call("POST", "/t/" + ep, body, {}, false).status, 200);
    Answer got = sb().call("GET", "/api/v1/endpoints/" + ep + "/requests/" + std::to_string(i + 1));
    // body_size gives what was sent, even when less was stored: the 1025-byte body reports 1025
    // while 1024 bytes come back.
    EXPECT_EQ(got.member("body_size"), std::to_string(cases[i].size));
    EXPECT_EQ(got.member("body_truncated"), cases[i].truncated ? "true" : "false");
    auto stored = base::base64::decode(got.member("body_base64"));
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, body.substr(0, kMaxBody));
  }
  // A large chunked body is read and cut the same way.
  std::string big(256 * 1024, 'z');
  ASSERT_EQ(sb().call("POST", "/t/" + ep, big, {"-H", "Transfer-Encoding: chunked"}, false).status,
            200);
  // Request 5, as the four rows above have taken the first four numbers.
  Answer got = sb().call("GET", "/api/v1/endpoints/" + ep + "/requests/5");
  EXPECT_EQ(got.member("body_size"), std::to_string(big.size()));
  EXPECT_EQ(got.member("body_truncated"), "true");
}

TEST_F(SandboxTest, BadInputGetsAClearStatusAndTheServerLivesOn) {
  const std::string ep = sb().createEndpoint();
  struct Case {
    std::string name;
    std::string bytes;
    std::string statusLine;
  };
  // These go out as raw bytes because curl would not produce most of them. The two bodies over
  // their limit announce a huge length but send almost nothing, so the 413 has to come from the
  // header alone, without waiting for the rest.
  const std::vector<Case> cases = {
      {"oversized headers",
       "GET /t/" + ep + " HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(64 * 1024, 'h') +
           "\r\n\r\n",
       "HTTP/1.1 431 "},
      {"absurd ingest body",
       "POST /t/" + ep + " HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999\r\n\r\nabc",
       "HTTP/1.1 413 "},
      {"API body over its limit",
       "POST /api/v1/endpoints HTTP/1.1\r\nHost: x\r\nContent-Length: 2000000\r\n\r\n{",
       "HTTP/1.1 413 "},
      {"garbage request line", "HELLO THERE\r\n\r\n", "HTTP/1.1 400 "},
      {"bad chunk size",
       "POST /t/" + ep + " HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       "HTTP/1.1 400 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = sb().raw(c.bytes);
    EXPECT_TRUE(got.starts_with(c.statusLine)) << got.substr(0, 200);
  }
  // The bad chunk above was refused before anything was stored; the server still answers.
  EXPECT_EQ(sb().call("GET", "/api/v1/auth/me").status, 200);
  Answer page = sb().call("GET", "/api/v1/endpoints/" + ep + "/requests");
  // Three of the rows were aimed at this endpoint, and none of them may have left a record.
  EXPECT_EQ(page.body, "{\"items\":[]}");
}

// A body is read only when its end is certain: otherwise what follows it would be taken for the
// next request on the connection. A lone "chunked" is the one transfer coding read; each webhook
// below carries a chunked body and a second request pipelined after it.
TEST_F(SandboxTest, TransferCodingsOtherThanALoneChunkedAreRefusedAndTheConnectionCloses) {
  struct Case {
    std::string version;
    std::string codings;  // the Transfer-Encoding header lines
    int status;           // 200: stored and the connection read on
  };
  // Letter case and empty list elements do not matter, so " , CHUNKED ," is still a lone chunked.
  // An unknown coding, or chunked that is repeated, has parameters or is not last, gives 400. A
  // known coding below a final chunked gives 501, also when the list is spread over two header
  // lines.
  const std::vector<Case> cases = {
      {"HTTP/1.1", "Transfer-Encoding: chunked", 200},
      {"HTTP/1.1", "Transfer-Encoding:  , CHUNKED ,", 200},
      {"HTTP/1.1", "Transfer-Encoding: xchunked", 400},
      {"HTTP/1.1", "Transfer-Encoding: chunked, identity", 400},
      {"HTTP/1.1", "Transfer-Encoding: gzip", 400},
      {"HTTP/1.1", "Transfer-Encoding: chunked, chunked", 400},
      {"HTTP/1.1", "Transfer-Encoding: chunked;ext=1", 400},
      {"HTTP/1.1", "Transfer-Encoding: ", 400},
      // An HTTP/1.0 sender knows no transfer codings: its framing cannot be trusted.
      {"HTTP/1.0", "Transfer-Encoding: chunked", 400},
      // Understood framing, but coded bytes this server does not decode.
      {"HTTP/1.1", "Transfer-Encoding: gzip, chunked", 501},
      {"HTTP/1.1", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked", 501},
  };
  // Carries no token, so its 401 body is the sign that the server went on to read it as a request.
  // "Connection: close" ends the exchange without the idle wait.
  const std::string next = "GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version + " " + c.codings);
    // With a new endpoint for each row, request 1 can only be the webhook of that row.
    const std::string ep = sb().createEndpoint();
    Sandbox::RawAnswer a = sb().rawExchange("POST /t/" + ep + " " + c.version + "\r\nHost: x\r\n" +
                                            c.codings + "\r\n\r\n5\r\nhello\r\n0\r\n\r\n" + next);
    EXPECT_TRUE(a.got.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << a.got;
    // Holds for both outcomes: an accepted webhook is followed by the request that asks for the
    // close, and a refused one makes the server close by itself.
    EXPECT_TRUE(a.closed) << a.got;
    bool readOn = a.got.find("{\"reason\":\"auth.invalid_token\"}") != std::string::npos;
    EXPECT_EQ(readOn, c.status == 200) << a.got;
    Answer stored = sb().call("GET", "/api/v1/endpoints/" + ep + "/requests/1");
    if (c.status == 200) {
      EXPECT_EQ(stored.member("body_base64"), "aGVsbG8=");
    } else {
      EXPECT_EQ(stored.status, 404) << stored.body;
      EXPECT_THAT(a.got, HasSubstr("\r\nConnection: close\r\n"));
    }
  }
}

TEST_F(SandboxTest, KeepAliveAndPipelinedRequestsAnswerInOrder) {
  const std::string ep = sb().createEndpoint();
  // All three requests leave in one send, so the later ones are already waiting while the first is
  // answered. The ids 1 and 2 and the 401 then mark the three answers in the received text.
  std::string two = "POST /t/" + ep + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\none" +
                    "POST /t/" + ep + " HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\ntwo" +
                    "GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  std::string got = sb().raw(two);
  size_t first = got.find("{\"ok\":true,\"request_id\":1}");
  size_t second = got.find("{\"ok\":true,\"request_id\":2}");
  size_t third = got.find("{\"reason\":\"auth.invalid_token\"}");
  ASSERT_NE(first, std::string::npos) << got;
  ASSERT_NE(second, std::string::npos) << got;
  ASSERT_NE(third, std::string::npos) << got;
  EXPECT_LT(first, second);
  EXPECT_LT(second, third);
}

// An HTTP/1.0 sender reads its answer until the connection closes unless the answer says the
// connection stays: a kept connection the answer keeps quiet about hangs such a sender.
TEST_F(SandboxTest, Http10SendersAreToldWhetherTheConnectionStays) {
  const std::string ep = sb().createEndpoint();
  const std::string next = "GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  struct Case {
    std::string connection;  // the request's Connection header line, if any
    std::string answered;    // what the answer's head says
    bool kept;
  } cases[] = {
      {"Connection: keep-alive\r\n", "\r\nConnection: keep-alive\r\n", true},
      {"", "\r\nConnection: close\r\n", false},
  };
  for (const Case& c : cases) {
    std::string got = sb().raw("POST /t/" + ep + " HTTP/1.0\r\n" + c.connection +
                               "Content-Length: 3\r\n\r\none" + next);
    EXPECT_NE(got.find(c.answered), std::string::npos) << got;
    // The second request is sent in both cases. Its 401 appears only if the server kept the
    // connection and read on.
    EXPECT_EQ(got.find("{\"reason\":\"auth.invalid_token\"}") != std::string::npos, c.kept) << got;
  }
}

TEST_F(SandboxTest, ConcurrentSendersAreAllStoredWithoutGaps) {
  const std::string ep = sb().createEndpoint();
  constexpr int kSenders = 50;
  constexpr int kEach = 10;
  std::vector<Child> senders;
  for (int s = 0; s < kSenders; ++s) {
    // Each sender is one curl that posts its ten webhooks over one kept-alive connection.
    std::vector<std::string> argv = {"curl"};
    for (int i = 0; i < kEach; ++i) {
      // curl starts a new set of options after --next, so the timeout, output and format options
      // are repeated for each transfer. The "\\n" reaches curl as a backslash and an n, which curl
      // itself turns into a line break.
      if (i > 0) argv.push_back("--next");
      argv.insert(argv.end(),
                  {"-s", "--max-time", "60", "-o", "/dev/null", "-w", "%{http_code}\\n", "-d",
                   "s" + std::to_string(s) + "-" + std::to_string(i), sb().origin() + "/t/" + ep});
    }
    senders.push_back(spawn(argv));
  }
  // All senders were started before the first is waited for, so they run side by side. Each prints
  // only ten lines of four bytes, which fits in its pipe, so none blocks while another is being
  // read.
  for (Child& c : senders) {
    std::string out;
    EXPECT_EQ(finish(c, out), 0);
    EXPECT_EQ(out, [] {
      std::string ok;
      for (int i = 0; i < kEach; ++i) ok += "200\n";
      return ok;
    }());
  }

  std::vector<int64_t> ids;
  std::set<std::string> bodies;
  // Zero asks for the newest page and also ends the loop, when an answer has no next_before. The
  // 500 results fit one page of 500, but the loop would follow further pages too.
  int64_t before = 0;
  do {
    Answer a = sb().call(
        "GET", "/api/v1/endpoints/" + ep + "/requests?limit=500&before=" + std::to_string(before));
    ASSERT_EQ(a.status, 200);
    json::Value v = a.json();
    for (const json::Value& item : *v.find("items")->asArray())
      ids.push_back(*item.find("id")->asInt64());
    before = v.find("next_before") ? *v.find("next_before")->asInt64() : 0;
  } while (before > 0);
  ASSERT_EQ(ids.size(), size_t{kSenders * kEach});
  // The ids must run 500, 499 and so on down to 1. A gap or a number given twice breaks the
  // sequence at that index.
  for (size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(ids[i], static_cast<int64_t>(ids.size() - i));

  // Every sender's every webhook is there once, whatever number it got.
  for (int64_t id : {int64_t{1}, int64_t{250}, int64_t{500}}) {
    Answer a = sb().call("GET", "/api/v1/endpoints/" + ep + "/requests/" + std::to_string(id));
    EXPECT_EQ(a.status, 200);
  }
  Answer received = sb().call("GET", "/_sandbox/received", "", {}, false);
  for (int s = 0; s < kSenders; ++s) {
    for (int i = 0; i < kEach; ++i) {
      // The quotes on both sides make the match exact, so "s1-1" is not found inside the body
      // "s11-1".
      EXPECT_THAT(received.body,
                  HasSubstr("\"body\":\"s" + std::to_string(s) + "-" + std::to_string(i) + "\""));
    }
  }
}

// The device login as the client runs it: code, polls, a decision, the token.
class DeviceFlowTest : public SandboxTest {
 protected:
  struct Code {
    std::string device, user, page;
  };
  Code start() const {
    Answer a =
        sb().call("POST", "/api/v1/auth/device/code",
                  "{\"client_version\":\"1.2.3\",\"os\":\"linux/amd64\",\"host\":\"<i>box</i>\"}",
                  {"-H", "Content-Type: application/json"}, false);
    // 900 seconds is the default lifetime, while the interval of 1 comes from the flag given to
    // the shared sandbox.
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.member("expires_in"), "900");
    EXPECT_EQ(a.member("interval"), "1");
    EXPECT_EQ(a.member("verification_uri"), sb().origin() + "/device");
    return {a.member("device_code"), a.member("user_code"), a.member("verification_uri_complete")};
  }
  Answer poll(const Code& c) const {
    // Sent without a token, because a client that is still logging in has none.
    return sb().call("POST", "/api/v1/auth/device/token", "{\"device_code\":\"" + c.device + "\"}",
                     {}, false);
  }
  // The confirmation form sent as a browser sends it.
  Answer decide(const std::string& form) const {
    return sb().call("POST", "/device", form,
                     {"-H", "Content-Type: application/x-www-form-urlencoded"}, false);
  }
  // The form's nonce, as the confirmation page gives it.
  std::string nonce(const Code& c) const {
    // The page address is absolute and call puts the origin in front by itself, so the origin is
    // cut off here. Each use of this method loads the page again; the result is the 32 characters
    // after the marker, or empty text if the page has no form.
    Answer page = sb().call("GET", c.page.substr(sb().origin().size()), "", {}, false);
    const std::string marker = "name=\"nonce\" value=\"";
    size_t at = page.body.find(marker);
    return at == std::string::npos ? "" : page.body.substr(at + marker.size(), 32);
  }
  // Decides a login through the test control API, with no page, nonce or account token involved.
  Answer hook(const Code& c, const std::string& action) const {
    return sb().call("POST", "/_sandbox/device",
                     "{\"user_code\":\"" + c.user + "\",\"action\":\"" + action + "\"}", {}, false);
  }
};

TEST_F(DeviceFlowTest, ApproveThroughTheConfirmationPage) {
  Code c = start();
  ASSERT_EQ(c.page, sb().origin() + "/device?user_code=" + c.user);
  EXPECT_EQ(poll(c).reason(), "auth.device.authorization_pending");

  Answer page = sb().call("GET", c.page.substr(sb().origin().size()), "", {}, false);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_THAT(page.headers["content-security-policy"], HasSubstr("default-src 'none'"));
  EXPECT_THAT(page.body, HasSubstr(c.user));
  EXPECT_THAT(page.body, HasSubstr("&lt;i&gt;box&lt;/i&gt;"));
  EXPECT_THAT(page.body, Not(HasSubstr("<i>box")));
  // Approving takes the account's token, typed into a labelled password field.
  EXPECT_THAT(page.body,
              HasSubstr("<label>API-токен аккаунта: <input type=\"password\" name=\"token\""));
  // The token is left out so that the checks below can vary it. The refused attempt that follows
  // carries the right token and a wrong nonce, so the nonce alone is the cause of its 404.
  const std::string approve = "user_code=" + c.user + "&action=approve&nonce=" + nonce(c);

  // The form refuses a decision without the page's nonce.
  EXPECT_EQ(decide("user_code=" + c.user + "&action=approve&nonce=bad&token=" + kToken).status,
            404);

  Answer approved = decide(approve + "&token=" + kToken);
  EXPECT_EQ(approved.status, 200);
  EXPECT_THAT(approved.body, HasSubstr("Вход подтверждён"));
  EXPECT_THAT(approved.body, Not(HasSubstr(kToken)));

  // Waits out the one-second interval since the first poll; polling sooner would be answered with
  // slow_down and no token.
  std::this_thread::sleep_for(1100ms);
  Answer issued = poll(c);
  ASSERT_EQ(issued.status, 200) << issued.body;
  std::string token = issued.member("token");
  // The host appears here as it was sent, since JSON text needs no HTML escaping; the page above
  // had to escape it.
  EXPECT_EQ(issued.member("name"), "quillmar on <i>box</i>");
  EXPECT_TRUE(base::parseRFC3339(issued.member("expires_at")));
  Answer me =
      sb().call("GET", "/api/v1/auth/me", "", {"-H", "Authorization: Bearer " + token}, false);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.member("email"), "sandbox@localhost");
  // The code is spent.
  EXPECT_EQ(poll(c).reason(), "auth.device.not_found");
}

// Anyone who can reach the page can read its nonce, so the nonce alone proves nothing: without
// the account's token an approval issues no token.
TEST_F(DeviceFlowTest, ApprovalWithoutTheAccountsTokenIsRefused) {
  Code c = start();
  const std::string approve = "user_code=" + c.user + "&action=approve&nonce=" + nonce(c);
  const std::string account = kToken;
  for (const std::string& token : {std::string("<none>"), std::string(""), account + "x",
                                   account.substr(1), "Bearer%20" + account}) {
    SCOPED_TRACE(token);
    Answer refused = decide(token == "<none>" ? approve : approve + "&token=" + token);
    EXPECT_EQ(refused.status, 403);
    EXPECT_THAT(refused.body, HasSubstr("Токен не подошёл: вход не подтверждён."));
    // The page comes back to try again, without what was typed.
    EXPECT_THAT(refused.body, HasSubstr("name=\"token\""));
    // The token without its first character is contained in all three near misses, so this one
    // check catches any of them being echoed.
    EXPECT_THAT(refused.body, Not(HasSubstr(account.substr(1))));
  }
  // Failed attempts neither decide nor use up the login: it is still pending, and the same nonce
  // then works with the right token.
  EXPECT_EQ(poll(c).reason(), "auth.device.authorization_pending");
  EXPECT_EQ(decide(approve + "&token=" + kToken).status, 200);
}

// Denying needs no token: it only ends the login that asked, and whoever gets a code they did
// not ask for must be able to refuse it.
TEST_F(DeviceFlowTest, DenyThroughTheConfirmationPageWithoutAToken) {
  Code c = start();
  Answer denied = decide("user_code=" + c.user + "&action=deny&nonce=" + nonce(c));
  EXPECT_EQ(denied.status, 200);
  EXPECT_THAT(denied.body, HasSubstr("Вход отклонён"));
  EXPECT_EQ(poll(c).reason(), "auth.device.access_denied");
}

TEST_F(DeviceFlowTest, DenyExpireAndSlowDown) {
  struct Case {
    std::string action;  // test hook applied before the poll
    std::string reason;
  };
  // Each action gets a code of its own, because a code that was denied or has expired takes no
  // further decision.
  for (const Case& k : std::vector<Case>{{"deny", "auth.device.access_denied"},
                                         {"expire", "auth.device.expired_token"}}) {
    SCOPED_TRACE(k.action);
    Code c = start();
    EXPECT_EQ(hook(c, k.action).status, 200);
    Answer a = poll(c);
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.reason(), k.reason);
    EXPECT_EQ(hook(c, "approve").status, 404);  // decided or expired codes stay so
  }

  Code c = start();
  EXPECT_EQ(poll(c).reason(), "auth.device.authorization_pending");
  Answer slow = poll(c);  // at once, inside the one-second interval
  EXPECT_EQ(slow.reason(), "auth.device.slow_down");
  // A poll that comes too early adds five seconds to the interval, so 1 becomes 6, given both in
  // the body and in Retry-After.
  EXPECT_EQ(slow.member("interval"), "6");
  EXPECT_EQ(slow.headers["retry-after"], "6");
}

TEST_F(SandboxTest, ScriptedFaults) {
  // The fault is set for two requests. The loop uses up both, and the call after it must reach the
  // real route again.
  ASSERT_EQ(
      sb().call(
              "POST", "/_sandbox/faults",
              "{\"path\":\"/api/v1/auth/me\",\"count\":2,\"status\":503,\"body\":\"{\\\"reason\\\":"
              "\\\"internal.error\\\"}\",\"headers\":{\"Retry-After\":\"7\"}}",
              {}, false)
          .status,
      200);
  for (int i = 0; i < 2; ++i) {
    Answer a = sb().call("GET", "/api/v1/auth/me");
    EXPECT_EQ(a.status, 503);
    EXPECT_EQ(a.reason(), "internal.error");
    EXPECT_EQ(a.headers["retry-after"], "7");
  }
  EXPECT_EQ(sb().call("GET", "/api/v1/auth/me").status, 200);

  // A dropped answer: the length is announced, half the body comes, then the connection ends.
  ASSERT_EQ(sb().call("POST", "/_sandbox/faults", "{\"path\":\"/api/v1/auth/me\",\"drop\":true}",
                      {}, false)
                .status,
            200);
  Answer cut = sb().call("GET", "/api/v1/auth/me");
  EXPECT_EQ(cut.curlExit, 18);  // partial file
  // A fault without a count applies to a single request, as this normal answer shows.
  EXPECT_EQ(sb().call("GET", "/api/v1/auth/me").status, 200);

  // A delayed answer comes no sooner than asked, and is otherwise the route's own.
  ASSERT_EQ(
      sb().call("POST", "/_sandbox/faults",
                "{\"path\":\"/api/v1/auth/me\",\"method\":\"GET\",\"delay_ms\":300}", {}, false)
          .status,
      200);
  auto started = std::chrono::steady_clock::now();
  Answer late = sb().call("GET", "/api/v1/auth/me");
  // Only a lower bound is checked, since an upper one would fail on a slow machine.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(late.status, 200);
  EXPECT_EQ(late.member("display_name"), "Sandbox");

  // The received log shows whether the right token came, never the token.
  Answer received = sb().call("GET", "/_sandbox/received", "", {}, false);
  EXPECT_THAT(received.body, HasSubstr("[valid token]"));
  EXPECT_THAT(received.body, Not(HasSubstr(kToken)));

  // In turn: a path without its leading slash, a status out of range, a count of zero, cut-off
  // JSON, and a header value whose line break would smuggle in a second header.
  for (std::string bad :
       {"{\"path\":\"nope\"}", "{\"path\":\"/x\",\"status\":42}", "{\"path\":\"/x\",\"count\":0}",
        "{\"path\":", "{\"path\":\"/x\",\"headers\":{\"X\":\"a\\r\\nSet-Cookie: b\"}}"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(sb().call("POST", "/_sandbox/faults", bad, {}, false).status, 400);
  }
}

TEST_F(SandboxTest, ChunkedAnswers) {
  // An ASSERT inside a lambda leaves only the lambda, not the test, so the text of a refused fault
  // is printed to explain the failures that follow.
  auto script = [&](const std::string& fault) {
    ASSERT_EQ(sb().call("POST", "/_sandbox/faults", fault, {}, false).status, 200) << fault;
  };
  // On the wire: a chunk per piece, the empty piece skipped (it would end the body), then the
  // last chunk; the connection serves the next request after it.
  script(R"({"path":"/api/v1/auth/me","status":201,"chunks":["{\"a\":","","1}"]})");
  // The fault covers the first request only. The second reaches the real route without a token, so
  // its 401 shows where the chunked body ended.
  std::string got = sb().raw(
      "GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /api/v1/auth/me HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  ASSERT_TRUE(got.starts_with("HTTP/1.1 201 Created\r\n")) << got;
  size_t bodyAt = got.find("\r\n\r\n") + 4;
  EXPECT_THAT(got.substr(0, bodyAt), HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(got.substr(0, bodyAt), Not(HasSubstr("Content-Length")));
  // {"a": has five bytes and 1} has two, so the sizes on the wire are 5 and 2, and 0 ends the
  // body. The next answer has to start directly behind it.
  EXPECT_TRUE(got.substr(bodyAt).starts_with("5\r\n{\"a\":\r\n2\r\n1}\r\n0\r\n\r\nHTTP/1.1 401 "))
      << got;

  // A route's own answer sent in pieces reaches a real client whole; each piece waits its delay.
  script(
      R"({"path":"/api/v1/auth/me","chunks":["{\"display_name\":","\"Pieces\"}"],"delay_ms":150})");
  auto started = std::chrono::steady_clock::now();
  Answer pieces = sb().call("GET", "/api/v1/auth/me");
  // Two pieces of 150 ms each add up to the 300 ms.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_EQ(pieces.status, 200);
  EXPECT_EQ(pieces.member("display_name"), "Pieces");

  // Cut after the first piece: the client sees an unfinished body.
  script(R"({"path":"/api/v1/auth/me","chunks":["one","two"],"drop":true})");
  EXPECT_EQ(sb().call("GET", "/api/v1/auth/me").curlExit, 18);

  // No pieces at all: an empty body, properly ended.
  script(R"({"path":"/api/v1/auth/me","status":200,"chunks":[]})");
  Answer empty = sb().call("GET", "/api/v1/auth/me");
  // Exit 0 means that curl saw the end of the body. A missing last chunk would give the 18 of the
  // cut answer above.
  EXPECT_EQ(empty.curlExit, 0);
  EXPECT_EQ(empty.body, "");
  EXPECT_EQ(
      sb().call("POST", "/_sandbox/faults", R"({"path":"/x","chunks":"one"})", {}, false).status,
      400);
}

TEST(SandboxProcessTest, HooksAreOffUnlessAskedForAndPathIngestURLs) {
  // Needs a process of its own because the shared one runs with --test-hooks and gives full ingest
  // URLs.
  Sandbox sb({"--token", kToken, "--path-ingest-urls"});
  ASSERT_FALSE(sb.origin().empty());
  EXPECT_EQ(sb.call("GET", "/_sandbox/received", "", {}, false).status, 404);
  Answer created = sb.call("POST", "/api/v1/endpoints", "{}");
  EXPECT_EQ(created.member("ingest_url"), "/t/" + created.member("token"));
  EXPECT_EQ(sb.stop(), 0);
}

TEST(SandboxProcessTest, GeneratedTokenIsPrintedOnceAndWorks) {
  Sandbox sb({});
  ASSERT_FALSE(sb.origin().empty());
  // The constructor has already taken the line with the address, so this is the second line
  // printed.
  std::string token = sb.readLine(5s);
  ASSERT_EQ(token.size(), 48u);
  Answer me =
      sb.call("GET", "/api/v1/auth/me", "", {"-H", "Authorization: Bearer " + token}, false);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(sb.stop(), 0);
}

TEST(SandboxProcessTest, ServesTLS) {
  std::string cert = (tempDir() / "cert.pem").string();
  std::string key = (tempDir() / "key.pem").string();
  // Makes a self-signed certificate that is valid for one day, with an unencrypted key so that no
  // passphrase is asked for. The address is listed as subjectAltName because curl checks the
  // certificate against the address it connects to.
  Finished gen = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                      "ec_paramgen_curve:P-256", "-nodes", "-keyout", key, "-out", cert, "-days",
                      "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(gen.exit, 0);
  Sandbox sb({"--token", kToken, "--tls-cert", cert, "--tls-key", key});
  ASSERT_TRUE(sb.origin().starts_with("https://127.0.0.1:")) << sb.origin();
  // Has curl verify against this certificate, which no system store knows, so the check passes
  // without being switched off.
  Answer me = sb.call("GET", "/api/v1/auth/me", "", {"--cacert", cert});
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.member("display_name"), "Sandbox");
  EXPECT_EQ(sb.stop(), 0);
}

TEST(SandboxProcessTest, RefusesUnsafeOrBrokenInvocations) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string message;
  };
  std::string missing = (tempDir() / "missing.pem").string();
  // Exit 2 marks a mistake in the invocation, and 1 a failure on start, here certificate files
  // that do not exist. The second row shows that --public does not lift the loopback rule for the
  // test hooks.
  const std::vector<Case> cases = {
      {{"--listen", "0.0.0.0:0"}, 2, "not a loopback address"},
      {{"--listen", "0.0.0.0:0", "--public", "--test-hooks"}, 2, "only allowed on a loopback"},
      {{"--listen", "nohost:1"}, 2, "not an IP address"},
      {{"--listen", "127.0.0.1:70000"}, 2, "--listen"},
      {{"--max-body", "-1"}, 2, "--max-body"},
      {{"--bogus"}, 2, "unknown flag --bogus"},
      {{"--tls-cert", missing, "--tls-key", missing, "--listen", "127.0.0.1:0"}, 1, "listen"},
  };
  for (const Case& c : cases) {
    // run sends standard error to /dev/null, so a shell joins it to standard output to make the
    // messages visible. The executable becomes $0 and the arguments become "$@", which passes them
    // on without splitting them again.
    std::vector<std::string> argv = {"sh", "-c", "\"$0\" \"$@\" 2>&1", testpaths::kSandboxExe};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    Finished r = run(argv);
    SCOPED_TRACE(r.out);
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_THAT(r.out, HasSubstr(c.message));
  }
}

}  // namespace
}  // namespace quillmar::sandbox
