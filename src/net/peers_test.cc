// The client against real peers on loopback: a TLS web server whose certificate comes from a
// test CA made here, and an HTTP proxy, both started with generated configurations.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "net/http.h"
#include "net/httppolicy.h"
#include "net/servernet.h"
#include "net/testprocess.h"
#include "net/testserver.h"

namespace quillmar::net {
namespace {

using nettest::background;
using nettest::ChildProcess;
using nettest::Reply;
using nettest::ScopedEnv;
using nettest::ScratchDir;
using nettest::Seen;
using nettest::TestServer;

// The command passes through a shell, so it may contain operators such as &&. The result is true
// when the exit status is 0.
bool run(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A test CA and a server certificate for 127.0.0.1, 0.0.0.0 and localhost signed by it.
bool makeCertificates(const ScratchDir& dir) {
  std::string d = dir.path();
  dir.write("san.ext", "subjectAltName=IP:127.0.0.1,IP:0.0.0.0,DNS:localhost\n");
  // The order matters: the CA's key and certificate must exist before the server's request can be
  // signed, and && stops at the first step that fails. With -nodes the keys are stored
  // unencrypted, so nginx can start without a passphrase. The final rehash creates the hash-named
  // links by which OpenSSL finds a certificate in a directory, which SSL_CERT_DIR needs.
  return run(fmt::format(
             "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=quillmar-test-ca "
             "-keyout {0}/ca.key -out {0}/ca.crt",
             d)) &&
         run(fmt::format("openssl req -newkey rsa:2048 -nodes -subj /CN=127.0.0.1 "
                         "-keyout {0}/server.key -out {0}/server.csr",
                         d)) &&
         run(fmt::format("openssl x509 -req -in {0}/server.csr -CA {0}/ca.crt -CAkey {0}/ca.key "
                         "-CAcreateserial -days 1 -extfile {0}/san.ext -out {0}/server.crt",
                         d)) &&
         run(fmt::format(
             "mkdir -p {0}/certs && cp {0}/ca.crt {0}/certs/ && openssl rehash {0}/certs", d));
}

class Peers : public testing::Test {
 protected:
  // Runs once for the whole suite, since making keys and starting two servers for each test would
  // be slow. The ports are chosen before the configurations are written because they appear in
  // them.
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_TRUE(makeCertificates(*dir_));
    tlsPort_ = testsupport::freePort();
    plainPort_ = testsupport::freePort();
    otherTLSPort_ = testsupport::freePort();
    std::string d = dir_->path();
    // Doubled braces come out of fmt as single ones, which nginx needs for its blocks; single
    // braces mark the named arguments. The first server redirects once to another scheme and once
    // to another port.
    dir_->write("nginx.conf",
                fmt::format(R"(
daemon off;
master_process off;
pid {d}/nginx.pid;
error_log {d}/nginx-error.log;
events {{ }}
http {{
  access_log off;
  client_body_temp_path {d}/body;
  proxy_temp_path {d}/proxy;
  fastcgi_temp_path {d}/fastcgi;
  uwsgi_temp_path {d}/uwsgi;
  scgi_temp_path {d}/scgi;
  ssl_certificate {d}/server.crt;
  ssl_certificate_key {d}/server.key;
  server {{
    listen 127.0.0.1:{tls} ssl http2;
    location = /to-http {{ return 302 http://127.0.0.1:{plain}/; }}
    location = /to-port {{ return 302 https://127.0.0.1:{other}/; }}
    location / {{ return 200 "tls ok"; }}
  }}
  server {{
    listen 127.0.0.1:{other} ssl http2;
    location / {{ return 200 "other port"; }}
  }}
  server {{
    listen 127.0.0.1:{plain};
    location / {{ return 200 "plain"; }}
  }}
}}
)",
                            fmt::arg("d", d), fmt::arg("tls", tlsPort_),
                            fmt::arg("plain", plainPort_), fmt::arg("other", otherTLSPort_)));
    // With the daemon and the master process switched off in the configuration, nginx stays in the
    // foreground as one process, the very child that is started here.
    nginx_ =
        new ChildProcess({"nginx", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/nginx-error.log"},
                         d + "/nginx.out");
    // A started process does not listen yet. Without this wait the first test could find its
    // connection refused.
    ASSERT_TRUE(nginx_->waitForPort(tlsPort_));

    proxyPort_ = testsupport::freePort();
    // The limit of 20 clients is tied to the number of exchanges in the asynchronous proxy test;
    // lower it and that test has to send fewer.
    dir_->write("tinyproxy.conf",
                fmt::format("Port {}\nListen 127.0.0.1\nTimeout 10\nMaxClients 20\n"
                            "Allow 127.0.0.1\nLogLevel Critical\n",
                            proxyPort_));
    proxy_ =
        new ChildProcess({"tinyproxy", "-d", "-c", d + "/tinyproxy.conf"}, d + "/tinyproxy.out");
    ASSERT_TRUE(proxy_->waitForPort(proxyPort_));
  }

  // The servers go before the directory that holds their configurations and logs. Should the setup
  // stop early, the pointers not yet set are null, and deleting those does nothing.
  static void TearDownTestSuite() {
    delete proxy_;
    delete nginx_;
    delete dir_;
  }

  // The port is set by the suite's setup, so this may be called inside a test but not while static
  // objects are initialized.
  static std::string tlsURL(const std::string& path = "/") {
    return fmt::format("https://127.0.0.1:{}{}", tlsPort_, path);
  }
  static std::string proxyURL() { return fmt::format("http://127.0.0.1:{}", proxyPort_); }

  // Static because googletest makes a new fixture object for each test, while the servers are
  // shared by all of them. The suite's setup creates these objects and its teardown deletes them.
  static inline ScratchDir* dir_ = nullptr;
  static inline ChildProcess* nginx_ = nullptr;
  static inline ChildProcess* proxy_ = nullptr;
  static inline int tlsPort_ = 0, plainPort_ = 0, otherTLSPort_ = 0, proxyPort_ = 0;
};

// Every proxy variable cleared, so that the machine's own settings do not leak into a case.
ScopedEnv noProxies() {
  // A null value stands for a variable that is not set. The caller has to keep the returned object
  // in a named variable, as a temporary would be gone at the end of the statement.
  return ScopedEnv({{"HTTPS_PROXY", nullptr},
                    {"https_proxy", nullptr},
                    {"HTTP_PROXY", nullptr},
                    {"http_proxy", nullptr},
                    {"NO_PROXY", nullptr},
                    {"no_proxy", nullptr}});
}

TEST_F(Peers, CertificatesFromTheEnvironment) {
  auto clean = noProxies();
  // The cases below store pointers into these two strings, so the strings must stay alive and
  // unchanged throughout the loop.
  std::string caFile = dir_->file("ca.crt"), caDir = dir_->file("certs");
  struct Case {
    std::string name;
    const char* file;
    const char* dir;
    bool insecure;
    bool ok;
  } cases[] = {
      {"system roots only", nullptr, nullptr, false, false},
      {"SSL_CERT_FILE", caFile.c_str(), nullptr, false, true},
      {"SSL_CERT_DIR", nullptr, caDir.c_str(), false, true},
      {"insecure", nullptr, nullptr, true, true},
  };
  for (const auto& c : cases) {
    // Set before the client is created, so that the client finds the case's certificate settings
    // whenever it looks for them.
    ScopedEnv env({{"SSL_CERT_FILE", c.file}, {"SSL_CERT_DIR", c.dir}});
    Options o;
    o.insecure = c.insecure;
    // The client is a temporary that is gone after this statement, while the body is read further
    // down. The response therefore has to work without it.
    auto r = HttpClient(o).send(background(), {"GET", tlsURL(), {}, ""});
    if (c.ok) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(*r->readUpTo(100), "tls ok") << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      ASSERT_NE(requestError(r.error()), nullptr);
      // The machine's own roots do not include the CA made for this run, so the handshake fails
      // and must be classified as TLS rather than Connect.
      EXPECT_EQ(requestError(r.error())->Kind, Failure::TLS) << r.error().message();
    }
  }
}

TEST_F(Peers, HTTP2IsNegotiatedUnlessSwitchedOff) {
  auto clean = noProxies();
  ScopedEnv env({{"SSL_CERT_FILE", dir_->file("ca.crt").c_str()}});
  for (bool http1Only : {false, true}) {
    auto client = servernet::Client(std::chrono::seconds(10), http1Only);
    auto r = client.send(background(), {"GET", tlsURL(), {}, ""});
    ASSERT_TRUE(r) << r.error().message();
    // The server offers HTTP/2 on this port in both rounds, so the version depends on the client's
    // switch alone.
    EXPECT_EQ(r->httpVersion(), http1Only ? 1 : 2);
    EXPECT_EQ(*r->readUpTo(100), "tls ok");
  }
}

TEST_F(Peers, ConcurrentRequestsOverHTTP2) {
  auto clean = noProxies();
  ScopedEnv env({{"SSL_CERT_FILE", dir_->file("ca.crt").c_str()}});
  auto client = servernet::Client(std::chrono::seconds(10), false);
  std::atomic<int> good{0};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&] {
        for (int i = 0; i < 25; ++i) {
          auto r = client.send(background(), {"GET", tlsURL(), {}, ""});
          // The version is part of the condition, so a request that fell back to HTTP/1 is not
          // counted. The block's end joins the threads before the total of 4 times 25 is checked.
          if (r && r->httpVersion() == 2 && *r->readUpTo(100) == "tls ok") ++good;
        }
      });
  }
  EXPECT_EQ(good, 100);
}

TEST_F(Peers, RedirectsLeavingTheOriginAreHandedBack) {
  auto clean = noProxies();
  ScopedEnv env({{"SSL_CERT_FILE", dir_->file("ca.crt").c_str()}});
  auto client = servernet::Client(std::chrono::seconds(10), false);
  // The first redirect changes scheme and port, the second the port alone. Both targets would
  // answer 200, so following either would show in the status.
  for (std::string path : {"/to-http", "/to-port"}) {
    auto r = client.send(background(), {"GET", tlsURL(path), {}, ""});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->status(), 302) << path;
  }
}

TEST_F(Peers, ProxiesFromTheEnvironment) {
  // A proxy announces itself in the Via header, so the echoed value tells whether the request
  // passed through one; a direct request gives just "via=".
  TestServer target([](const Seen& s) { return Reply{200, {}, "via=" + s.header("Via")}; });
  // On Linux a connection to 0.0.0.0 reaches the loopback server, but unlike 127.0.0.1 the
  // address is not exempt from proxying.
  std::string url = fmt::format("http://0.0.0.0:{}/", target.port());
  std::string proxy = proxyURL();
  std::string exemptPort = fmt::format("0.0.0.0:{}", target.port());
  struct Case {
    std::string name;
    std::vector<std::pair<const char*, const char*>> env;
    bool proxied;
  } cases[] = {
      {"HTTP_PROXY", {{"HTTP_PROXY", proxy.c_str()}}, true},
      {"http_proxy", {{"http_proxy", proxy.c_str()}}, true},
      {"NO_PROXY", {{"HTTP_PROXY", proxy.c_str()}, {"NO_PROXY", "example.com, 0.0.0.0"}}, false},
      {"no_proxy with port",
       {{"http_proxy", proxy.c_str()}, {"no_proxy", exemptPort.c_str()}},
       false},
      {"HTTPS_PROXY only", {{"HTTPS_PROXY", proxy.c_str()}}, false},
  };
  for (const auto& c : cases) {
    auto clean = noProxies();
    // Declared after `clean`, so it is destroyed before it: the case's variables go first, then
    // the clearing ends.
    ScopedEnv env(c.env);
    auto r =
        servernet::Client(std::chrono::seconds(10), false).send(background(), {"GET", url, {}, ""});
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    std::string body = *r->readUpTo(1000);
    EXPECT_EQ(body.find("tinyproxy") != std::string::npos, c.proxied) << c.name << ": " << body;
  }
}

TEST_F(Peers, HTTPSThroughAProxyAndARefusingOne) {
  auto clean = noProxies();
  ScopedEnv trust({{"SSL_CERT_FILE", dir_->file("ca.crt").c_str()}});
  std::string url = fmt::format("https://0.0.0.0:{}/", tlsPort_);
  {
    // Limited to this block, so that the working proxy's variable is no longer set when the
    // refusing one is tried.
    ScopedEnv env({{"https_proxy", proxyURL().c_str()}});
    auto r =
        servernet::Client(std::chrono::seconds(10), false).send(background(), {"GET", url, {}, ""});
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*r->readUpTo(100), "tls ok");
  }
  // A free port with nothing listening on it, so connecting to the proxy is refused.
  std::string refusing = fmt::format("http://127.0.0.1:{}", testsupport::freePort());
  ScopedEnv env({{"HTTPS_PROXY", refusing.c_str()}});
  auto r =
      servernet::Client(std::chrono::seconds(10), false).send(background(), {"GET", url, {}, ""});
  ASSERT_FALSE(r);
  // The web server itself is up. A proxy that cannot be reached still counts as a failed
  // connection.
  EXPECT_TRUE(base::is(r.error(), servernet::ErrConnect)) << r.error().message();
  EXPECT_EQ(requestError(r.error())->Kind, Failure::Connect);
}

// Asynchronous exchanges share one connection pool driven by socket readiness: TLS sessions
// with HTTP/2 streams multiplexed on one socket, and a proxy's tunnel, must come through whole.
TEST_F(Peers, AsyncExchangesOverTLSAndThroughAProxy) {
  auto clean = noProxies();
  ScopedEnv trust({{"SSL_CERT_FILE", dir_->file("ca.crt").c_str()}});
  struct Case {
    std::string name;
    std::string url;
    const char* proxy;
    int exchanges;  // through the proxy fewer than its 20 clients: the pool keeps its tunnels
  } cases[] = {
      {"direct", tlsURL(), nullptr, 40},
      {"through a proxy", fmt::format("https://0.0.0.0:{}/", tlsPort_), "https_proxy", 16},
  };
  std::string proxy = proxyURL();
  for (const auto& c : cases) {
    // Stays empty in the direct case. Otherwise it lasts until the end of the round, so the
    // variable is set while the exchanges run.
    std::optional<ScopedEnv> env;
    if (c.proxy)
      env.emplace(std::vector<std::pair<const char*, const char*>>{{c.proxy, proxy.c_str()}});
    // A new client for each case starts with no connections of the previous one, which might have
    // been made without the proxy.
    HttpClient client;
    // Created at full size and not resized afterwards, because the callbacks hold references to
    // its elements.
    std::vector<std::promise<base::Result<net::Reply>>> replies(c.exchanges);
    // All exchanges are started before the first is waited for; waiting inside this loop would run
    // them one at a time and share nothing.
    for (auto& reply : replies) {
      client.sendAsync(background(), {"GET", c.url, {}, ""}, 100,
                       [&reply](base::Result<net::Reply> r) { reply.set_value(std::move(r)); });
    }
    for (auto& reply : replies) {
      auto f = reply.get_future();
      ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready) << c.name;
      auto r = f.get();
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      EXPECT_EQ(r->body, "tls ok") << c.name;
    }
  }
}

}  // namespace
}  // namespace quillmar::net
