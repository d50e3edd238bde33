// The client's commands, read by running each handler until it has declared its flags.
#include <fcntl.h>
#include <unistd.h>

#include "docgen/model.h"
#include "quillmar/commands.h"
#include "quillmar/frame.h"

namespace quillmar::docgen {

namespace {

// Standard output and error go nowhere while it lives: a handler without flags of its own
// (config, version) runs to its end under the inspector and prints what it prints.
class Silenced {
 public:
  Silenced() {
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    for (int fd : {1, 2}) {
      saved_[fd - 1] = ::dup(fd);
      if (null >= 0) ::dup2(null, fd);
    }
    if (null >= 0) ::close(null);
  }
  ~Silenced() {
    for (int fd : {1, 2}) {
      if (saved_[fd - 1] < 0) continue;
      ::dup2(saved_[fd - 1], fd);
      ::close(saved_[fd - 1]);
    }
  }
  Silenced(const Silenced&) = delete;
  Silenced& operator=(const Silenced&) = delete;

 private:
  int saved_[2];
};

std::vector<Flag> flagsOf(const cli::FlagSet& set) {
  std::vector<Flag> out;
  for (cli::FlagInfo& f : set.describe()) {
    out.push_back(Flag{std::move(f.name), f.isBool ? "" : std::move(f.typeName), std::move(f.help),
                       std::move(f.completion)});
  }
  return out;
}

// The flags and argument that `handler` declares, with the command's names.
Command inspect(std::string_view name, std::string_view alias, app::Handler handler) {
  Command c{.name = std::string(name), .alias = std::string(alias)};
  cli::FlagSet::setInspector([&c](const cli::FlagSet& set) {
    c.flags = flagsOf(set);
    c.argument = set.argumentCompletion();
  });
  {
    // A cancelled context: whatever the handler would start ends at once.
    base::Context ctx = base::WithCancel(base::Context::Background());
    ctx.cancel();
    Silenced quiet;
    (void)handler(ctx, {});
  }
  cli::FlagSet::setInspector(nullptr);
  return c;
}

}  // namespace

base::Result<Command> clientProgram(const HelpText& help) {
  const Block* list = help.section("Команды");
  constexpr std::string_view kDash = " — ";
  size_t dash = help.title.find(kDash);
  if (!list || dash == std::string::npos) {
    return base::fail(base::Error::New("the help text has no title or no \"Команды:\" block"));
  }
  Command program{.name = help.title.substr(0, dash),
                  .summary = help.title.substr(dash + kDash.size())};
  for (const Entry& e : entries(*list)) {
    app::Handler handler = app::commandHandler(e.term);
    if (!handler) {
      return base::fail(base::Error::New("the help text names \"" + e.term +
                                         "\", which the dispatch table does not know"));
    }
    Command command = inspect(e.term, "", handler);
    command.summary = e.text;
    if (e.term == "endpoints") {
      for (const app::Subcommand& sub : app::endpointSubcommands()) {
        command.subcommands.push_back(inspect(sub.name, sub.alias, sub.handler));
      }
    }
    program.subcommands.push_back(std::move(command));
  }
  return program;
}

}  // namespace quillmar::docgen
