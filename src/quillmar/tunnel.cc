// The `tunnel` command: keeps a WebSocket tunnel to the service through which every request
// arriving at an endpoint is handed to a local HTTP service, whose answer goes back to the sender.
#include "quillmar/tunnel.h"

#include "base/output.h"
#include "base/quote.h"
#include "cli/usage.h"
#include "quillmar/account.h"
#include "quillmar/buildinfo.h"
#include "quillmar/commands.h"
#include "quillmar/origin.h"
#include "reasons/reasons.h"
#include "targetnet/request.h"
#include "tunnelclient/run.h"

namespace quillmar::app {

base::Error headerRewrites::Set(std::string_view text) {
  // Text without "=" leaves the name empty and so meets the same refusal as text that starts with
  // "=".
  size_t eq = text.find('=');
  std::string_view name =
      eq == std::string_view::npos ? std::string_view() : trimSpace(text.substr(0, eq));
  // A name of white space only is refused too: it would make every delivery an invalid request.
  if (name.empty())
    return base::Error::New("ожидается Имя=Значение, получено " + base::quote(text));
  // Only the name is trimmed: "Host = a=b" stores " a=b" under "Host", with the leading space
  // kept.
  values_[std::string(name)] = std::string(text.substr(eq + 1));
  return {};
}

// Checks everything the command line alone can decide before it loads the configuration and the
// token, so a usage mistake is reported first. Once the options are filled, the outcome of
// tunnelclient::Run is the outcome of the command.
base::Error tunnelCmd(const base::Context& ctx, const Args& args) {
  std::string server, endpoint, target, strip, add;
  bool insecure = false;
  headerRewrites rewrites;
  cli::FlagSet flags("tunnel");
  serverFlag(flags, server);
  flags.stringVar(endpoint, "endpoint", "", "токен адреса приёма");
  flags.stringVar(target, "target", "", "локальная цель, например http://localhost:3000");
  flags.boolVar(insecure, "insecure", false, "не проверять TLS-сертификат цели");
  flags.stringVar(strip, "strip-prefix", "", "убрать приставку пути перед отправкой цели");
  flags.stringVar(add, "add-prefix", "", "добавить приставку пути перед отправкой цели");
  // Set runs for each occurrence of the flag, so the entries gather in this one object, which has
  // to outlive the parsing.
  flags.var(rewrites, "header-rewrite",
            "подменить заголовок, Имя=Значение (можно несколько; для Host обязателен)");
  flags.complete("endpoint", cli::Completion::endpoint());
  if (base::Error err = cli::parseFlags(flags, args)) return err;
  if (endpoint.empty() || target.empty()) return cli::usagef("нужны --endpoint и --target");
  // The flag's name travels with its value so that the message can say which prefix was refused.
  for (const auto& [flag, prefix] :
       {std::pair{"--strip-prefix", &strip}, std::pair{"--add-prefix", &add}}) {
    // An empty prefix means none was asked for and is not checked. checkPath gives a true value
    // when it objects to the path.
    if (!prefix->empty() && targetnet::checkPath(*prefix)) {
      return cli::usagef(
          "%s: приставка пути должна начинаться с \"/\" и не содержать управляющих символов", flag);
    }
  }

  base::Result<clientconfig::Config> cfg = loadConfig(server);
  if (!cfg) return cfg.error();
  std::string token = envOrSavedToken(*cfg);
  // Stops here, before any tunnel is attempted, when envOrSavedToken finds no token.
  if (token.empty()) return base::Error::New(reasons::Format("msg.login.required"));
  if (insecure) {
    base::writeStderr(
        "внимание: --insecure отключает проверку сертификата цели, только для локальной "
        "разработки\n");
  }

  tunnelclient::Options options;
  // Taken from the loaded configuration. The --server text itself serves only as input to
  // loadConfig.
  options.Server = cfg->Server;
  // The local token is empty-handed after this move, so later code must read options.Token.
  options.Token = std::move(token);
  options.Endpoint = endpoint;
  options.Target = target;
  options.Rewrite = rewrites.values();
  options.Insecure = insecure;
  options.Strip = strip;
  options.Add = add;
  options.Version = std::string(buildVersion);
  return tunnelclient::Run(ctx, base::writeStdout, options);
}

}  // namespace quillmar::app
