// The login command: where the token comes from, the check against the service, and saving it.
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "apiclient/paths.h"
#include "base/output.h"
#include "base/printf.h"
#include "cli/flags.h"
#include "cli/terminal.h"
#include "cli/usage.h"
#include "clientconfig/config.h"
#include "net/url.h"
#include "quillmar/account.h"
#include "quillmar/origin.h"
#include "reasons/reasons.h"
#include "settings/settings.h"
#include "termsafe/termsafe.h"

namespace quillmar::app {

namespace {

// The menu's answer is one short line; anything longer is not a choice.
constexpr size_t kMaxChoiceBytes = 1024;

size_t maxTokenBytes() { return static_cast<size_t>(settings::get().MaxTokenBytes); }

// Reads `fd` to its end but never more than `limit` bytes; whatever lies beyond stays unread.
// Waits in short slices so that an interrupt ends a read from a pipe that never closes.
base::Result<std::string> readUpTo(const base::Context& ctx, int fd, size_t limit) {
  std::string data;
  char buf[4096];
  while (data.size() < limit) {
    if (ctx.done()) return base::fail(ctx.err());
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      return base::fail(base::Error::New(std::strerror(errno)));
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::fail(base::Error::New(std::strerror(errno)));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

base::Result<std::string> promptHidden(const base::Context& ctx, std::string_view origin) {
  auto line = cli::readHiddenLine(
      ctx, STDIN_FILENO, maxTokenBytes(),
      base::formatf("Вставьте токен со страницы %s/settings/tokens (ввод скрыт): ", origin));
  writeOut("\n");
  if (!line) return base::fail(base::Errorf("read token: {}", line.error()));
  return nonEmptyToken(*line);
}

struct LoginFlags {
  std::string server;
  bool tokenStdin = false;
  std::string token;
  bool web = false;
  bool noBrowser = false;
};

void defineFlags(cli::FlagSet& fs, LoginFlags& f) {
  serverFlag(fs, f.server);
  fs.boolVar(f.tokenStdin, "token-stdin", false,
             "прочитать токен из стандартного ввода (для скриптов)");
  fs.stringVar(f.token, "token", "",
               "токен в аргументе (не рекомендуется: виден в истории команд)");
  fs.boolVar(f.web, "web", false, "войти через браузер: подтвердить код на странице кабинета");
  fs.boolVar(f.noBrowser, "no-browser", false,
             "вход через браузер, но не открывать его самому — только показать адрес и код (для "
             "SSH)");
}

// The token by the sources' precedence: the flag, the browser, the menu, then readToken.
base::Result<std::string> obtainToken(const base::Context& ctx, const LoginFlags& f,
                                      std::string_view origin) {
  if (std::string token(trimSpace(f.token)); !token.empty()) {
    base::writeStderr(
        "внимание: токен в аргументе виден в истории команд; безопаснее quillmar login без "
        "--token (скрытый ввод)\n");
    return token;
  }
  bool device = f.web || f.noBrowser;
  if (!device && !f.tokenStdin && tokenFromEnvironment().empty() && interactive()) {
    device = chooseLogin(ctx, STDIN_FILENO, writeOut);
  }
  if (!device) return readToken(ctx, origin, f.tokenStdin);
  // The frame's context is the one an interrupt or a termination request cancels.
  return deviceLogin(ctx, apiclient::New(origin, ""), writeOut, !f.noBrowser);
}

}  // namespace

base::Result<std::string> nonEmptyToken(std::string_view text) {
  std::string token(trimSpace(text));
  if (token.empty()) return base::fail(base::Error::New(reasons::Format("msg.token.required")));
  return token;
}

bool interactive() { return cli::stdinIsTerminal(); }

base::Result<std::string> readToken(const base::Context& ctx, std::string_view origin,
                                    bool fromStdin) {
  if (std::string token = tokenFromEnvironment(); !token.empty()) return token;
  if (!fromStdin && interactive()) return promptHidden(ctx, origin);
  auto data = readUpTo(ctx, STDIN_FILENO, maxTokenBytes());
  if (!data) return base::fail(base::Errorf("read token: {}", data.error()));
  return nonEmptyToken(*data);
}

bool chooseLogin(const base::Context& ctx, int input, const Output& out) {
  out("Как войти?\n"
      "  1 — через браузер: подтвердить код в кабинете (Enter)\n"
      "  2 — вставить API-токен\n"
      "Выбор [1]: ");
  auto line = cli::readLine(ctx, input, kMaxChoiceBytes);
  return !line || trimSpace(*line) != "2";
}

base::Error loginCmd(const base::Context& ctx, const Args& args) {
  cli::FlagSet fs("login");
  LoginFlags f;
  defineFlags(fs, f);
  if (base::Error err = cli::parseFlags(fs, args)) return err;

  auto cfg = loadConfig(f.server);
  if (!cfg) return cfg.error();
  const std::string& origin = cfg->Server;

  auto token = obtainToken(ctx, f, origin);
  if (!token) return token.error();

  // Nothing is saved until the service has accepted the token.
  apiclient::Me me;
  if (base::Error err = apiclient::New(origin, *token).getJSON(ctx, apiclient::paths::Me, me)) {
    return err;
  }
  if (base::Error err = clientconfig::Save(origin, *token, cfg->MCPAllow)) return err;
  const std::string& who = me.Email.empty() ? me.ID : me.Email;
  writeOut(base::formatf("вход выполнен: %s (%s)\n", termsafe::String(who, false),
                         net::redactedURL(origin)));
  return {};
}

}  // namespace quillmar::app
