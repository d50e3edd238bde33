// What comes from outside reaches the terminal and the assistant harmless: escape sequences in
// the service's reasons are shown, not obeyed; the password of a proxy or of the service address
// appears in no output; a proxy the tunnel cannot speak ends the tunnel once.
#include <gtest/gtest.h>

#include "raw_peers.h"
#include "support/socket.h"

namespace quillmar::testsupport {
namespace {

const Millis kLimit{20000};
// Not a name that resolves: only a proxy is ever asked to reach it.
const std::string kFarServer = "https://service.invalid";

Env clientEnv(const TempHome& home, const Env& extra) {
  Env e = home.env();
  e["QUILLMAR_TOKEN"] = std::string(AccountSandbox::kToken);
  for (const auto& [k, v] : extra) e[k] = v;
  return e;
}

// Runs the client to its end, or, when `until` is given, until standard output shows it and
// then interrupts it.
RunResult runClient(const TempHome& home, const std::vector<std::string>& args, const Env& env,
                    const std::string& until) {
  Process p(testpaths::kQuillmarExe, args, {.env = clientEnv(home, env), .timeout = kLimit});
  if (!until.empty()) {
    EXPECT_TRUE(p.waitForStdout(until, kLimit)) << p.stdoutText() << p.stderrText();
    p.interrupt();
  }
  return p.wait();
}

TEST(OutsideText, ReasonsOfTheServiceAreShownNotObeyed) {
  // A window title change, a bell and a screen clear, escaped once more for the hook's JSON.
  const std::string reason = R"(\\u001b]0;PWNED\\u0007\\u001b[2J)";
  const std::string shown = R"(\x1b]0;PWNED\x07\x1b[2J)";
  struct Case {
    std::string name, hookPath, hook;
    std::vector<std::string> args;
    std::string until;  // empty: the command ends by itself
    int exitCode;
    std::string wantErr, wantOut;  // wantOut: a part of standard output
  };
  TempHome home;
  AccountSandbox sandbox;
  std::string endpoint = newEndpoint(sandbox);
  const std::vector<Case> cases = {
      {"API refusal",
       "/_sandbox/faults",
       R"({"path":"/api/v1/endpoints","status":400,"body":"{\"reason\":\")" + reason + R"(\"}"})",
       {"endpoints"},
       "",
       1,
       "ошибка: сервер отказал: " + shown + "\n",
       ""},
      {"tunnel rejection",
       "/_sandbox/tunnel",
       R"({"action":"refuse","status":403,"body":"{\"reason\":\")" + reason + R"(\"}","count":3})",
       {"tunnel", "--endpoint", endpoint, "--target", "http://localhost:3000"},
       "соединение потеряно (tunnel rejected: " + shown + "), переподключение через ",
       0,
       "",
       "соединение потеряно (tunnel rejected: " + shown + "), переподключение через "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sandbox.post(c.hookPath, c.hook, false), R"({"ok":true})");
    RunResult r = runClient(home, c.args, {{"QUILLMAR_SERVER", sandbox.origin()}}, c.until);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.err, c.wantErr);
    EXPECT_NE(r.out.find(c.wantOut), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find_first_of("\x1b\x07"), std::string::npos);
  }
}

TEST(OutsideText, NoPasswordOfAProxyOrTheServiceAddressIsShown) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    Env env;
    std::string until;  // empty: the command ends by itself
    int exitCode;
    std::string want;  // a part of what the command printed
  };
  TempHome home;
  AccountSandbox sandbox;
  std::string endpoint = newEndpoint(sandbox);
  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  const std::vector<std::string> tunnel = {"tunnel", "--endpoint", endpoint, "--target",
                                           "http://user:pass@localhost:3000"};
  const std::vector<Case> cases = {
      {"service address, HTTP client",
       {"endpoints"},
       {{"QUILLMAR_SERVER", "http://user:pass@" + closed}},
       "",
       3,
       "Get \"http://***@" + closed + "/api/v1/endpoints\": dial "},
      {"service address refused",
       {"endpoints", "--server", "http://user:pass@example.com"},
       {},
       "",
       1,
       "ошибка: адрес \"http://***@example.com\" без https: токен ушёл бы открытым текстом\n"},
      {"http proxy, HTTP client",
       {"endpoints"},
       {{"QUILLMAR_SERVER", kFarServer}, {"HTTPS_PROXY", "http://user:pass@" + closed}},
       "",
       3,
       closed},
      {"socks proxy, HTTP client",
       {"endpoints"},
       {{"QUILLMAR_SERVER", kFarServer}, {"https_proxy", "socks5h://user:pass@" + closed}},
       "",
       3,
       "ошибка: "},
      {"http proxy, tunnel",
       tunnel,
       {{"QUILLMAR_SERVER", kFarServer}, {"HTTPS_PROXY", "http://user:pass@" + closed}},
       "соединение потеряно (connect: ",
       0,
       closed},
      {"service address and target, tunnel",
       tunnel,
       {{"QUILLMAR_SERVER", "http://user:pass@" + sandbox.origin().substr(7)}},
       "туннель открыт: " + endpoint + " → http://***@localhost:3000\n",
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult r = runClient(home, c.args, c.env, c.until);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    std::string printed = r.out + r.err;
    EXPECT_NE(printed.find(c.want), std::string::npos) << printed;
    EXPECT_EQ(printed.find("pass"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("user"), std::string::npos) << printed;
  }
}

// The tunnel speaks to http proxies only; any other is a mistake in the configuration that no
// reconnection mends.
TEST(OutsideText, AProxyTheTunnelCannotSpeakEndsItOnce) {
  struct Case {
    std::string proxy, shown;
  };
  TempHome home;
  for (const Case& c : std::vector<Case>{
           {"socks5://user:pass@127.0.0.1:1", "socks5://***@127.0.0.1:1"},
           {"https://proxy.invalid:8443", "https://proxy.invalid:8443"},
       }) {
    SCOPED_TRACE(c.proxy);
    RunResult r =
        runClient(home, {"tunnel", "--endpoint", "ab12cd34", "--target", "http://localhost:3000"},
                  {{"QUILLMAR_SERVER", kFarServer}, {"HTTPS_PROXY", c.proxy}}, "");
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, "ошибка: proxy \"" + c.shown + "\": only http proxies are supported\n");
    EXPECT_EQ(r.out, "");
  }
}

// The same through `quillmar mcp`: what the assistant and the log are told holds no password.
TEST(OutsideText, TheAssistantIsToldNoProxyPassword) {
  struct Case {
    std::string proxy;
    std::string want;  // a part of start_tunnel's answer
  };
  TempHome home;
  const std::string closed = "127.0.0.1:" + std::to_string(freePort());
  const std::string call =
      R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"start_tunnel","arguments":{"endpoint":"ab12cd34ef567890"}}})"
      "\n";
  for (
      const Case& c : std::vector<Case>{
          // Ended at once, not left reconnecting.
          {"socks5://user:pass@127.0.0.1:1",
           R"("text":"{\"reason\":\"tunnel.start_failed\",\"detail\":\"proxy \\\"socks5://***@127.0.0.1:1\\\": )"
           R"(only http proxies are supported\"}"}],"isError":true})"},
          {"http://user:pass@" + closed, R"(\"last_error\":\"connect: dial )" + closed},
      }) {
    SCOPED_TRACE(c.proxy);
    Process mcp(
        testpaths::kQuillmarExe, {"mcp", "--allow", "3000"},
        {.env = clientEnv(home, {{"QUILLMAR_SERVER", kFarServer}, {"HTTPS_PROXY", c.proxy}}),
         .keepStdinOpen = true,
         .timeout = kLimit});
    mcp.writeStdin(call);
    EXPECT_TRUE(mcp.waitForStdout("\n", kLimit)) << mcp.stderrText();
    mcp.closeStdin();
    RunResult r = mcp.wait();
    EXPECT_NE(r.out.find(c.want), std::string::npos) << r.out;
    EXPECT_EQ((r.out + r.err).find("pass"), std::string::npos) << r.out << r.err;
  }
}

}  // namespace
}  // namespace quillmar::testsupport
