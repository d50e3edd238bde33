// The `mcp` command: the local MCP server for an AI assistant on standard input and output.
#include <unistd.h>

#include "base/output.h"
#include "cli/usage.h"
#include "mcplocal/mcplocal.h"
#include "quillmar/account.h"
#include "quillmar/buildinfo.h"
#include "quillmar/origin.h"
#include "settings/settings.h"

namespace quillmar::app {

namespace {

// A repeatable flag: every occurrence appends.
class stringList final : public cli::Value {
 public:
  // Accepts any text, repeats included; checking waits until mcpAllowlist parses the collected
  // values.
  base::Error Set(std::string_view text) override {
    values_.emplace_back(text);
    return {};
  }
  std::string String() const override {
    std::string out;
    // The separator depends on whether anything has been written yet: the values a and b give
    // "a,b".
    for (const std::string& v : values_) out += (out.empty() ? "" : ",") + v;
    return out;
  }
  const std::vector<std::string>& values() const { return values_; }

 private:
  std::vector<std::string> values_;
};

}  // namespace

// The --allow values first, then the configuration's mcp_allow, so that the first --allow value
// is start_tunnel's default target.
base::Result<mcplocal::Allowlist> mcpAllowlist(const std::vector<std::string>& flagValues) {
  std::vector<std::string> entries = flagValues;
  base::Result<clientconfig::Config> cfg = clientconfig::Load();
  if (!cfg) {
    // An unreadable configuration is only a warning here, and the --allow values still count. It
    // goes to standard error because standard output carries the server's replies.
    base::writeStderr("mcp: config unreadable, mcp_allow ignored: " + cfg.error().message() + "\n");
  } else {
    // Each configured entry is parsed alone first, so that a bad one is reported under mcp_allow.
    // The joint parse below labels its errors --allow, which would point the user at the wrong
    // place.
    for (const std::string& entry : cfg->MCPAllow) {
      if (auto one = mcplocal::ParseAllowlist({entry}); !one)
        return base::fail(cli::usagef("mcp_allow в конфиге: %v", one.error()));
    }
    entries.insert(entries.end(), cfg->MCPAllow.begin(), cfg->MCPAllow.end());
  }
  base::Result<mcplocal::Allowlist> list = mcplocal::ParseAllowlist(entries);
  if (!list) return base::fail(cli::usagef("--allow: %v", list.error()));
  return list;
}

// Read on every call, so that a login while the server runs counts from the next call on.
base::Result<mcplocal::Credentials> mcpCredentials(const std::string& serverFlag) {
  // loadConfig also checks the origin, so a refused address ends the call before a token is looked
  // up.
  base::Result<clientconfig::Config> cfg = loadConfig(serverFlag);
  if (!cfg) return base::fail(cfg.error());
  std::string token = envOrSavedToken(*cfg);
  if (token.empty()) return base::fail(mcplocal::ErrNoToken);
  return mcplocal::Credentials{cfg->Server, std::move(token)};
}

// Settings supply the flag defaults, then the flags and the allowlist are checked, and only then
// does Serve take over both standard streams. Wrong usage is thus reported before the server
// starts.
base::Error mcpCmd(const base::Context& ctx, const Args& args) {
  const settings::Values& s = settings::get();
  std::string server;
  int64_t logSize = 0, bodyMax = 0;
  stringList allow;
  cli::FlagSet flags("mcp");
  serverFlag(flags, server);
  flags.int64Var(logSize, "log-size", s.MCPLogEntries,
                 "сколько последних доставок туннелей помнит tunnel_logs");
  flags.int64Var(bodyMax, "body-max", s.MCPBodyBytes,
                 "сколько байт тела ответа цели отдаёт replay_request");
  flags.var(allow, "allow",
            "локальный сервис, куда можно туннель и повтор: localhost:3000 (можно несколько раз; "
            "ещё — ключ mcp_allow "
            "в конфиге). Без него start_tunnel и replay_request отказывают");
  if (base::Error err = cli::parseFlags(flags, args)) return err;
  if (!flags.args().empty()) {
    std::string rest;
    for (const std::string& a : flags.args()) rest += (rest.empty() ? "" : " ") + a;
    return cli::usagef("лишние аргументы: %s", rest);
  }
  // The limits apply to the defaults from settings as well as to typed values: 0 and negative
  // numbers are refused, 1 is the smallest accepted.
  if (logSize < 1 || bodyMax < 1)
    return cli::usagef("--log-size и --body-max — положительные числа");
  // Built once at start: an edit of mcp_allow counts only after a restart, unlike a new login,
  // which mcpCredentials picks up.
  base::Result<mcplocal::Allowlist> list = mcpAllowlist(allow.values());
  if (!list) return list.error();

  mcplocal::Options o;
  o.Version = std::string(buildVersion);
  // The flag's value is captured by copy, so the callback does not depend on this function's local
  // variable.
  o.Credentials = [server] { return mcpCredentials(server); };
  o.Log = mcplocal::fdWriter(STDERR_FILENO);
  o.LogSize = logSize;
  o.BodyMax = bodyMax;
  o.Allow = std::move(*list);
  return mcplocal::Serve(ctx, STDIN_FILENO, mcplocal::fdWriter(STDOUT_FILENO), std::move(o));
}

}  // namespace quillmar::app
