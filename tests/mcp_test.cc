// `quillmar mcp` as an MCP client starts it: usage errors, where the allowlist comes from, and
// a raw session over pipes checked byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/process.h"

namespace quillmar {
namespace {

using testsupport::run;
using testsupport::TempHome;

const std::string kListTools = R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"
                               "\n";

void writeConfig(const TempHome& home, std::string_view text) {
  std::filesystem::create_directories(home.configFile().parent_path());
  std::ofstream(home.configFile()) << text;
}

// The allowlist text the catalogue shows in the target descriptions.
std::string allowedText(const std::string& toolsList) {
  size_t at = toolsList.find("Allowed: ");
  if (at == std::string::npos) return "";
  return toolsList.substr(at + 9, toolsList.find("\"", at) - at - 9);
}

TEST(MCPCommand, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string config;
    std::string err;
  };
  const std::string want = " (want a loopback host and port, e.g. localhost:3000)";
  const std::vector<Case> cases = {
      {{"mcp", "stray", "word"}, "", "ошибка: лишние аргументы: stray word\n"},
      {{"mcp", "--log-size", "0"}, "", "ошибка: --log-size и --body-max — положительные числа\n"},
      {{"mcp", "--body-max=-5"}, "", "ошибка: --log-size и --body-max — положительные числа\n"},
      {{"mcp", "--allow", "3000", "--allow", "10.0.0.1:3000"},
       "",
       "ошибка: --allow: mcplocal: invalid allow entry: \"10.0.0.1:3000\"" + want + "\n"},
      {{"mcp", "--allow", " "}, "", "ошибка: --allow: mcplocal: invalid allow entry: empty\n"},
      {{"mcp"},
       R"({"mcp_allow":["3000","http://127.1:3000"]})",
       "ошибка: mcp_allow в конфиге: mcplocal: invalid allow entry: \"http://127.1:3000\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    TempHome home;
    if (!c.config.empty()) writeConfig(home, c.config);
    auto r = run(testpaths::kQuillmarExe, c.args, {.env = home.env(), .stdinData = kListTools});
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

TEST(MCPCommand, AllowlistFromFlagsThenConfiguration) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string config;  // "dir": the configuration path is a directory
    std::string allowed;
    std::string warning = "";
  };
  const std::vector<Case> cases = {
      {"none",
       {"mcp"},
       "",
       "none yet — the user must allow a local service with 'quillmar mcp --allow "
       "localhost:PORT'."},
      {"flags in order",
       {"mcp", "--allow", "3000", "--allow", "127.0.0.1:8080"},
       "",
       "localhost:3000, localhost:8080."},
      {"flag first, duplicate dropped",
       {"mcp", "--allow", "localhost:3000"},
       R"({"mcp_allow":["4000","LOCALHOST:3000"]})",
       "localhost:3000, localhost:4000."},
      {"configuration alone", {"mcp"}, R"({"mcp_allow":["https://[::1]"]})", "localhost:443."},
      {"unreadable configuration",
       {"mcp", "-allow=3000"},
       "dir",
       "localhost:3000.",
       "mcp: config unreadable, mcp_allow ignored: read %: % is a directory\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.config == "dir") {
      std::filesystem::create_directories(home.configFile());
    } else if (!c.config.empty()) {
      writeConfig(home, c.config);
    }
    auto r = run(testpaths::kQuillmarExe, c.args, {.env = home.env(), .stdinData = kListTools});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(allowedText(r.out), c.allowed);
    std::string warning = c.warning;
    for (size_t at; (at = warning.find('%')) != std::string::npos;)
      warning.replace(at, 1, home.configFile().string());
    EXPECT_TRUE(r.err.starts_with(warning)) << r.err;
    EXPECT_EQ(r.err.find("ошибка"), std::string::npos);
  }
}

TEST(MCPCommand, RawSessionOnlyResponseLinesOnStandardOutput) {
  TempHome home;
  const std::string in =
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-03-26","capabilities":{},"clientInfo":{"name":"raw","version":"1"}}})"
      "\r\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      "\n"
      R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])"
      "\n"
      R"({"jsonrpc":"2.0","id":"p","method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","id":3.50,"method":"ping"})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"tunnel_status","arguments":{"x":true}}})";  // no final line feed
  auto r = run(testpaths::kQuillmarExe, {"mcp"}, {.env = home.env(), .stdinData = in});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(
      r.out,
      R"({"jsonrpc":"2.0","id":0,"result":{"protocolVersion":"2025-03-26","capabilities":{"tools":{"listChanged":false}},"serverInfo":{"name":"quillmar-cli","version":")" QUILLMAR_BUILD_VERSION
      R"("}}})"
      "\n"
      R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"batch requests are not supported"}})"
      "\n"
      R"({"jsonrpc":"2.0","id":"p","result":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":3.50,"result":{}})"
      "\n"
      R"({"jsonrpc":"2.0","id":2,"result":{"content":[{"type":"text","text":"{\"reason\":\"mcp.arguments.invalid\"}"}],"isError":true}})"
      "\n");
  EXPECT_NE(
      r.err.find(" level=INFO msg=\"mcp: local server started\" version=" QUILLMAR_BUILD_VERSION
                 "\n"),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" level=INFO msg=\"mcp: tool call\" tool=tunnel_status "
                       "outcome=mcp.arguments.invalid duration_ms="),
            std::string::npos);
  EXPECT_TRUE(r.err.ends_with(" level=INFO msg=\"mcp: local server stopped\"\n")) << r.err;
}

TEST(MCPCommand, InterruptEndsTheServerWithCodeZeroWhileInputStaysOpen) {
  TempHome home;
  testsupport::Process server(testpaths::kQuillmarExe, {"mcp"},
                              {.env = home.env(), .keepStdinOpen = true});
  server.writeStdin(R"({"jsonrpc":"2.0","id":1,"method":"ping"})"
                    "\n");
  ASSERT_TRUE(server.waitForStdout(R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                   "\n",
                                   std::chrono::seconds(10)));
  server.interrupt();
  auto end = server.wait(std::chrono::seconds(10));
  EXPECT_EQ(end.exitCode, 0);
  EXPECT_EQ(server.stdoutText(), R"({"jsonrpc":"2.0","id":1,"result":{}})"
                                 "\n");
  EXPECT_TRUE(server.stderrText().ends_with(" level=INFO msg=\"mcp: local server stopped\"\n"))
      << server.stderrText();
}

}  // namespace
}  // namespace quillmar
