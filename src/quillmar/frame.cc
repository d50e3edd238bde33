// Dispatch: the first argument chooses exactly one action.
#include "quillmar/frame.h"

#include <unistd.h>

#include <array>

#include "base/output.h"
#include "cli/usage.h"
#include "quillmar/commands.h"
#include "quillmar/origin.h"
#include "quillmar/updatehooks.h"
#include "reasons/reasons.h"

namespace quillmar::app {

namespace {

base::Error helpCmd(const base::Context&, const Args&) {
  base::writeStdout(helpText());
  return {};
}

base::Error versionCmd(const base::Context&, const Args&) {
  base::writeStdout(versionLine());
  if (missingSigningKey()) {
    base::writeStderr("внимание: " + reasons::Format("msg.build.no_signing_key") + "\n");
  }
  return {};
}

// `config` takes no arguments: whatever follows, "-h" included, is ignored.
base::Error configCmd(const base::Context&, const Args&) { return showConfig(); }

struct Command {
  std::string_view name;
  Handler handler;
};

// The one place where a command name meets its handler. Names compare exactly.
constexpr std::array kCommands{
    Command{"login", loginCmd},
    Command{"tunnel", tunnelCmd},
    Command{"endpoints", endpointsCmd},
    Command{"tail", tailCmd},
    Command{"replay", replayCmd},
    Command{"export", exportCmd},
    Command{"mcp", mcpCmd},
    Command{"update", updateCmd},
    Command{"config", configCmd},
    Command{"version", versionCmd},
    Command{"-v", versionCmd},
    Command{"--version", versionCmd},
    Command{"help", helpCmd},
    Command{"-h", helpCmd},
    Command{"--help", helpCmd},
};

// Commands that never start the update notice: it would be noise next to the help text and
// the version line, and `update` checks for itself.
bool wantsUpdateNotice(std::string_view command) {
  for (std::string_view quiet : {"-h", "-v", "help", "--help", "update", "version", "--version"}) {
    if (command == quiet) return false;
  }
  return true;
}

base::Error dispatch(const base::Context& ctx, std::string_view command, const Args& rest) {
  if (Handler handler = commandHandler(command)) return handler(ctx, rest);
  return cli::usagef("неизвестная команда %q, попробуйте quillmar help", command);
}

}  // namespace

Handler commandHandler(std::string_view command) {
  for (const Command& c : kCommands) {
    if (c.name == command) return c.handler;
  }
  return nullptr;
}

base::Result<std::string> executablePath() {
  // /proc/self/exe names the running file with symbolic links resolved.
  std::array<char, 4096> buf;
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0 || static_cast<size_t>(n) >= buf.size() - 1) {
    return base::fail(base::Error::New("readlink /proc/self/exe: cannot find the executable"));
  }
  return std::string(buf.data(), static_cast<size_t>(n));
}

void removeOldExecutable() {
  auto exe = executablePath();
  if (!exe) return;
  ::unlink((*exe + ".old").c_str());
}

base::Error run(const base::Context& ctx, const std::vector<std::string>& args) {
  if (args.empty()) {
    base::writeStdout(helpText());
    return {};
  }
  removeOldExecutable();
  const std::string& command = args.front();
  Args rest(args.begin() + 1, args.end());
  std::function<void()> finishNotice;
  if (wantsUpdateNotice(command)) finishNotice = updateNotice(serverFlagOf(rest));
  base::Error err = dispatch(ctx, command, rest);
  if (finishNotice) finishNotice();
  return err;
}

}  // namespace quillmar::app
