// Feeds arbitrary command lines (arguments separated by NUL bytes) to the flag parsers. An even
// first byte gives them to a client command's flags, an odd one to the sandbox's.
//   - Client: a refusal prints its message and the listing, help prints the listing alone. What
//     is accepted reads back the same from the canonical spelling "--name=value" of every flag
//     given (durations exactly, header rewrites entry by entry), with the positional argument.
//     An export period that is accepted starts before it ends and reaches back at most 3650 days.
//   - Sandbox: an accepted address gives an origin that our URL parser reads back as that
//     address and port, and the sandbox's loopback check agrees with the client's.
#include "cli/flags.h"

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/usage.h"
#include "net/url.h"
#include "quillmar/export.h"
#include "quillmar/tunnel.h"
#include "sandbox/options.h"
#include "support/fuzzing.h"

namespace {

using namespace quillmar;
using fuzzing::check;

// A client command's flags, of every kind there is.
struct Command {
  cli::FlagSet flags{"fuzz"};
  std::string output;
  bool insecure = false;
  int count = 0;
  base::Duration timeout{};
  app::ExportFlags exp;
  app::headerRewrites rewrites;

  Command() {
    flags.setOutput([this](std::string_view text) { output += text; });
    flags.boolVar(insecure, "insecure", false, "bool");
    flags.intVar(count, "n", 3, "int");
    flags.durationVar(timeout, "timeout", std::chrono::seconds(30), "duration");
    flags.stringVar(exp.out, "o", "", "string");
    flags.stringVar(exp.format, "format", "jsonl", "format");
    flags.stringVar(exp.from, "from", "", "time");
    flags.stringVar(exp.to, "to", "", "time");
    flags.stringVar(exp.since, "since", "", "duration");
    flags.int64Var(exp.limit, "limit", 0, "int64");
    flags.var(rewrites, "header-rewrite", "pairs");
  }

  static constexpr const char* kNames[] = {"insecure", "n",  "timeout", "o",    "format",
                                           "from",     "to", "since",   "limit"};

  // The flags given, spelt "--name=value", then "--" and the positional argument.
  std::vector<std::string> canonical(const std::string& positional) const {
    std::vector<std::string> args;
    for (const char* name : kNames) {
      if (flags.isSet(name))
        args.push_back(std::string("--") + name + "=" + flags.lookup(name)->String());
    }
    for (const auto& [name, value] : rewrites.values())
      args.push_back("--header-rewrite=" + name + "=" + value);
    if (!positional.empty()) {
      args.push_back("--");  // the positional argument may look like a flag
      args.push_back(positional);
    }
    return args;
  }

  bool sameValues(const Command& o) const {
    for (const char* name : kNames) {
      if (flags.lookup(name)->String() != o.flags.lookup(name)->String()) return false;
    }
    return timeout == o.timeout && rewrites.values() == o.rewrites.values();
  }
};

void checkClient(const std::vector<std::string>& args) {
  Command first;
  base::Result<std::string> positional = cli::parseArgs(first.flags, args);
  if (!positional) {
    const base::Error& err = positional.error();
    if (base::is(err, cli::ErrHelp)) {
      check(first.output == first.flags.usage(), "help prints the listing");
    } else if (!first.output.empty()) {
      check(first.output == err.message() + "\n" + first.flags.usage(),
            "a refused flag prints its message and the listing");
    } else {
      check(err.message().starts_with("лишние аргументы: "),
            "only extra arguments are refused silently");
    }
    return;
  }
  Command again;
  base::Result<std::string> reread = cli::parseArgs(again.flags, first.canonical(*positional));
  check(reread.has_value() && *reread == *positional && first.sameValues(again),
        "accepted flags read back the same from their canonical spelling");
  for (const auto& [name, value] : first.rewrites.values()) {
    check(!name.empty() && name == base::trimSpace(name), "a header rewrite has a trimmed name");
  }

  const base::Time now = base::Time::FromUnix(std::chrono::hours(24 * 365 * 56), 3 * 3600);
  base::Result<apiclient::ExportQuery> q = app::exportQuery(first.flags, now, first.exp);
  if (!q) return;
  check(q->Format == "jsonl" || q->Format == "har", "an export has a known format");
  check(q->Limit >= 0, "an export limit is not negative");
  check(!q->From || !q->To || *q->From < *q->To, "an export period starts before it ends");
  if (!first.exp.since.empty()) {
    check(*q->From < now && !(*q->From < now.add(-std::chrono::hours(24 * 3650))),
          "--since reaches back at most 3650 days");
  }
}

void checkSandbox(std::vector<std::string> args) {
  // A token file would be read from wherever the input points.
  std::erase_if(args,
                [](const std::string& a) { return a.find("token-file") != std::string::npos; });
  base::Result<sandbox::Options> o = sandbox::parseOptions(args);
  if (!o) return;
  const std::string& address = o->server.address;
  check(sandbox::isLoopback(address) == net::loopbackAddress(address),
        "the sandbox and the client agree on loopback addresses");
  uint16_t port = o->server.port ? o->server.port : 8790;  // 0 picks a port when listening
  std::optional<net::Origin> origin = net::parseOrigin(sandbox::originFor(address, port, false));
  check(origin && origin->port == port, "the sandbox's origin is a URL with its port");
  bool any = address == "0.0.0.0" || address == "::";
  check(any || origin->host == base::lowerASCII(address), "the sandbox's origin names its address");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::vector<std::string> args = fuzzing::split(fuzzing::text(data + 1, size - 1), '\0');
  if (data[0] % 2 == 0) {
    checkClient(args);
  } else {
    checkSandbox(args);
  }
  return 0;
}
