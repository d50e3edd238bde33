/*
 * Turns the sandbox's command line into checked Options, and prints its help from the same
 * declarations. CommandLine's constructor binds each flag to a field that already holds its
 * default, and records the help line from that value at once, before any argument is read.
 * parseOptions() then sets the fields from the arguments, reads the token file and applies the
 * rules that span several flags. Those rules come last because they need the final values,
 * whatever order the flags were given in.
 */
#include "sandbox/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <memory>
#include <utility>

#include "cli/flags.h"

namespace quillmar::sandbox {

// Marks errors in how the program was called, so that a caller can tell them from others. A token
// file that cannot be read, for one, is returned without this mark.
const base::Error ErrUsage = base::Error::New("usage error");

namespace {

base::Error usageError(std::string message) {
  return base::Error::Wrap(std::move(message), {ErrUsage});
}

// The decimal number as written, without spaces; a sign only where N has one.
template <class N>
base::Error parseWhole(std::string_view text, N min, N max, N& out) {
  N n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that does not fit and still reports success, so "12x"
  // would pass as 12 without the check on `end`. A number too large for N is reported through
  // `ec`. `out` is left alone on failure.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return base::Error::New(
        fmt::format("expected a whole number from {} to {}, got \"{}\"", min, max, text));
  }
  out = n;
  return {};
}

template <class N>
N countOf(N n) {
  return n;
}
// The more specialised overload, chosen for durations: 1500ms counts as 1500. Both overloads must
// stand before Whole, which derives its Count type from them.
template <class Rep, class Period>
Rep countOf(std::chrono::duration<Rep, Period> d) {
  return d.count();
}

// A whole number from min to max: a count, or a duration in its own unit.
template <class T>
class Whole final : public cli::Value {
 public:
  using Count = decltype(countOf(std::declval<T>()));

  Whole(T& target, Count min, Count max) : target_(target), min_(min), max_(max) {}
  base::Error Set(std::string_view text) override {
    Count n{};
    base::Error err = parseWhole(text, min_, max_, n);
    // A duration's constructor from a plain number is explicit, so the conversion is spelled out;
    // for a count it changes nothing.
    if (!err) target_ = T(n);
    return err;
  }
  // Reads the bound field itself, so before parsing this is the default that the listing shows.
  std::string String() const override { return std::to_string(countOf(target_)); }
  std::string zeroText() const override { return "0"; }
  std::string_view typeName() const override { return "int"; }

 private:
  T& target_;
  Count min_, max_;
};

// ADDR:PORT: an IP address, IPv6 in brackets, or "localhost"; port 0 picks a free one.
class ListenAddress final : public cli::Value {
 public:
  explicit ListenAddress(ServerOptions& server) : server_(server) {}
  base::Error Set(std::string_view text) override {
    // The last colon separates the port, since an IPv6 address has colons of its own: "[::1]:8080"
    // splits into "[::1]" and "8080".
    size_t colon = text.rfind(':');
    if (colon == std::string_view::npos) return base::Error::New("expected ADDR:PORT");
    std::string host(text.substr(0, colon));
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
      host = host.substr(1, host.size() - 2);
    }
    if (host == "localhost") host = "127.0.0.1";
    // 16 bytes hold an address of either family. The parsed bytes are not used; the text is what
    // gets stored.
    unsigned char probe[16];
    if (inet_pton(AF_INET, host.c_str(), probe) != 1 &&
        inet_pton(AF_INET6, host.c_str(), probe) != 1) {
      return base::Error::New("\"" + host + "\" is not an IP address");
    }
    server_.address = host;
    return parseWhole<uint16_t>(text.substr(colon + 1), 0, 65535, server_.port);
  }
  std::string String() const override {
    // A colon can occur just in an IPv6 address here, as the port is kept apart. Putting the
    // brackets back gives text that Set() accepts again.
    bool v6 = server_.address.find(':') != std::string::npos;
    std::string host = v6 ? "[" + server_.address + "]" : server_.address;
    return host + ":" + std::to_string(server_.port);
  }

 private:
  ServerOptions& server_;
};

// The sandbox's flags, each declared once: bound to where its value goes and listed, in the
// order declared, by the text --help prints. The listing gives each flag's default from the
// value it is bound to, so the default is written only where the setting is declared.
class CommandLine {
 public:
  CommandLine();
  // The flags refer to this object's own fields, so a copy's flags would write into the original.
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  // Flags take "--name value" or "--name=value", one or two leading dashes; switches take no
  // value. Nothing but flags may be given. This is stricter than FlagSet::parse, and its
  // messages are the sandbox's own, which scripts read: the grammar is read here and the values
  // are set through the flag set.
  base::Status parse(const std::vector<std::string>& args);
  std::string listing() const;
  const std::vector<FlagListing>& entries() const { return entries_; }

  Options options;
  // This and tokenFile stay out of Options because parseOptions() uses them up in its checks and
  // the result does not carry them.
  bool isPublic = false;
  std::string tokenFile;

 private:
  // Each declares a flag: its name, the word for its value in the listing (none for a switch),
  // its help, where its value goes, and a note on what the default means.
  void text(std::string name, std::string metavar, std::string help, std::string& target,
            std::string note = {});
  void toggle(std::string name, std::string help, bool& target);
  // T is deduced from `target` alone; the bounds are converted to its count type, so plain
  // literals can be passed for them.
  template <class T>
  void whole(std::string name, std::string metavar, std::string help, T& target,
             typename Whole<T>::Count min, typename Whole<T>::Count max, std::string note = {});
  void custom(std::string name, std::string metavar, std::string help,
              std::unique_ptr<cli::Value> value, std::string note = {});
  // Adds the listing's line for a flag declared in flags_.
  void list(const std::string& name, const std::string& metavar, const std::string& help,
            const std::string& note);

  cli::FlagSet flags_{"quillmar-sandbox"};
  std::vector<std::unique_ptr<cli::Value>> values_;
  std::vector<FlagListing> entries_;
};

CommandLine::CommandLine() {
  Options& o = options;
  custom("listen", "ADDR:PORT", "address to serve on", std::make_unique<ListenAddress>(o.server),
         "port 0 picks a free one");
  toggle("public", "allow a non-loopback --listen address", isPublic);
  text("origin", "URL", "origin used in ingest and confirmation URLs", o.origin, "from --listen");
  text("tls-cert", "FILE", "PEM certificate chain; serve HTTPS with --tls-key", o.server.tlsCert);
  text("tls-key", "FILE", "PEM private key", o.server.tlsKey);
  text("token", "VALUE", "API token of the account", o.token, "a new random one, printed once");
  text("token-file", "FILE", "read the API token from a file instead", tokenFile);
  toggle("path-ingest-urls", "give ingest URLs as /t/<token> instead of full URLs",
         o.pathIngestURLs);
  whole("max-body", "BYTES", "body bytes stored per request", o.limits.maxBody, 0, size_t{1} << 30);
  whole("max-requests", "N", "requests stored per endpoint, oldest dropped", o.limits.maxRequests,
        1, 10'000'000);
  whole("max-export", "N", "requests in one export, announced in X-Export-Limit",
        o.limits.maxExport, 1, 10'000'000);
  whole("max-endpoints", "N", "endpoints per account", o.limits.maxEndpoints, 1, 100'000);
  whole("device-interval", "S", "device login polling interval in seconds", o.device.interval, 1,
        3600);
  whole("device-expires", "S", "device login code lifetime in seconds", o.device.lifetime, 1,
        86400);
  whole("threads", "N", "I/O threads", o.server.threads, 1, 256, "one per processor, at least 2");
  whole("tunnel-ping-sec", "S", "keep-alive interval suggested to tunnel clients", o.tunnel.pingSec,
        0, 3600);
  whole("tunnel-deliver-timeout-sec", "S", "how long a sender waits for the tunnel's answer",
        o.tunnel.deliverTimeoutSec, 0, 3600);
  whole("max-tunnels", "N", "open tunnel sessions per account", o.tunnel.maxTunnels, 1, 10'000);
  whole("tunnel-hello-timeout-ms", "MS", "close tunnel connections without a hello by then",
        o.tunnel.helloTimeout, 1, 3'600'000);
  whole("tunnel-idle-timeout-ms", "MS", "drop tunnel connections silent this long, pinged at half",
        o.tunnel.idleTimeout, 1, 3'600'000);
  // The shift is done in size_t because 1 << 34 does not fit in an int.
  whole("tunnel-queue-bytes", "N", "frames waiting for one tunnel connection before it is cut off",
        o.tunnel.maxQueueBytes, 1024, size_t{1} << 34);
  whole("max-store-bytes", "N", "stored body bytes across all endpoints, oldest dropped first",
        o.limits.maxStoreBytes, 0, size_t{1} << 40);
  whole("stream-keepalive", "S", "comment line interval on live event streams",
        o.streamKeepaliveSec, 1, 3600);
  whole("mcp-wait-max", "S", "longest wait of the wait_for_request tool", o.mcpWaitMaxSec, 1, 3600);
  toggle("test-hooks", "serve the test control API under /_sandbox/", o.testHooks);
  text("releases", "DIR", "serve the client's release files from DIR under /cli/", o.releases.dir);
  text("min-version", "V", "lowest client version the service accepts (/api/v1/cli)",
       o.releases.minVersion);
  // Help is asked for, not listed.
  flags_.boolVar(o.help, "help", false, "");
  flags_.boolVar(o.help, "h", false, "");
}

void CommandLine::text(std::string name, std::string metavar, std::string help, std::string& target,
                       std::string note) {
  // The target's present value is passed as the default too, so declaring the flag leaves the
  // field as it was.
  flags_.stringVar(target, name, target, help);
  list(name, metavar, help, note);
}

void CommandLine::toggle(std::string name, std::string help, bool& target) {
  flags_.boolVar(target, name, target, help);
  list(name, "", help, "");
}

template <class T>
void CommandLine::whole(std::string name, std::string metavar, std::string help, T& target,
                        typename Whole<T>::Count min, typename Whole<T>::Count max,
                        std::string note) {
  custom(std::move(name), std::move(metavar), std::move(help),
         std::make_unique<Whole<T>>(target, min, max), std::move(note));
}

void CommandLine::custom(std::string name, std::string metavar, std::string help,
                         std::unique_ptr<cli::Value> value, std::string note) {
  // The flag set is given the object, and values_ then takes over its ownership. Moving the
  // unique_ptr does not move the object, so the flag stays bound to it. list() comes last because
  // it looks the flag up by name.
  flags_.var(*value, name, help);
  values_.push_back(std::move(value));
  list(name, metavar, help, note);
}

void CommandLine::list(const std::string& name, const std::string& metavar, const std::string& help,
                       const std::string& note) {
  std::string text = help;
  const cli::Value& v = *flags_.lookup(name);
  // A default equal to the type's zero text is not shown as a value. With the note "x", a default
  // of 5 gives "(default 5; x)" and a zero one gives "(default: x)"; a zero default without a note
  // adds nothing.
  std::string shown = v.String() == v.zeroText() ? "" : v.String();
  if (!shown.empty()) {
    text += " (default " + shown + (note.empty() ? "" : "; " + note) + ")";
  } else if (!note.empty()) {
    text += " (default: " + note + ")";
  }
  entries_.push_back(FlagListing{name, metavar, std::move(text)});
}

base::Status CommandLine::parse(const std::vector<std::string>& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    // A bare "-" or "--" is refused as well, so there is no marker that ends the flags.
    if (!arg.starts_with('-') || arg == "-" || arg == "--") {
      return usageError("unexpected argument \"" + arg + "\"");
    }
    arg.erase(0, arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    // Split at the first '=', so a value may contain more of them: "--token=a=b" sets "a=b".
    // "--token=" gives an empty value, which differs from giving none.
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    cli::Value* flag = flags_.lookup(arg);
    if (!flag) return usageError("unknown flag --" + arg);
    if (flag->isBool()) {
      if (value) return usageError("--" + arg + " takes no value");
      value = "true";
    } else if (!value) {
      if (i + 1 >= args.size()) return usageError("--" + arg + " needs a value");
      // Takes the next argument whatever it looks like, a leading dash included, and moves `i`
      // past it so that it is not read as a flag.
      value = args[++i];
    }
    if (base::Error err = flag->Set(*value)) return usageError("--" + arg + ": " + err.message());
  }
  return {};
}

std::string CommandLine::listing() const {
  std::string out = "Usage: quillmar-sandbox [flags]\n";
  // Descriptions start in one column; a flag too long for it has a line of its own.
  constexpr size_t kColumn = 25;
  for (const FlagListing& f : entries_) {
    std::string head = "  --" + f.name + (f.metavar.empty() ? "" : " " + f.metavar);
    // "  --listen ADDR:PORT" is 20 characters and gets 5 spaces. "  --tunnel-idle-timeout-ms MS"
    // is 29, so its help goes on the next line. A head of exactly 25 wraps too, as no space would
    // be left before the help.
    out += head.size() < kColumn ? head + std::string(kColumn - head.size(), ' ')
                                 : head + "\n" + std::string(kColumn, ' ');
    out += f.help + "\n";
  }
  return out;
}

base::Status readTokenFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New("--token-file: cannot read " + path);
  // At most 4096 bytes are read. A shorter file makes read() fail at its end, so gcount() and not
  // the stream's state tells how much arrived.
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  if (begin == std::string::npos) return usageError("--token-file: the file is empty");
  // Whitespace around the token is dropped, such as the newline an editor adds: "tok\n" has begin
  // 0 and end 2, giving the 3 characters "tok".
  out = text.substr(begin, end - begin + 1);
  return {};
}

}  // namespace

// Made from a new CommandLine that has parsed nothing, so the help shows the defaults and not the
// values of the current run.
std::string usage() { return CommandLine().listing(); }

std::vector<FlagListing> flagListings() { return CommandLine().entries(); }

bool isLoopback(const std::string& host) {
  unsigned char v4[4];
  if (inet_pton(AF_INET, host.c_str(), v4) == 1) return v4[0] == 127;
  unsigned char v6[16];
  if (inet_pton(AF_INET6, host.c_str(), v6) != 1) return false;
  static const unsigned char loopback6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::equal(v6, v6 + 16, loopback6)) return true;
  // An IPv4-mapped loopback address (::ffff:127.x.y.z).
  static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::equal(v6, v6 + 12, mapped) && v6[12] == 127;
}

std::string originFor(const std::string& address, uint16_t port, bool tls) {
  std::string host = address;
  if (host == "0.0.0.0") host = "127.0.0.1";
  if (host == "::") host = "::1";
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return fmt::format("{}://{}:{}", tls ? "https" : "http", host, port);
}

base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  CommandLine line;
  if (base::Status err = line.parse(args)) return base::fail(err);
  Options& o = line.options;
  if (!line.tokenFile.empty()) {
    if (!o.token.empty())
      return base::fail(usageError("--token and --token-file exclude each other"));
    if (base::Status err = readTokenFile(line.tokenFile, o.token)) return base::fail(err);
  }
  if (!isLoopback(o.server.address) && !line.isPublic) {
    return base::fail(
        usageError("--listen " + o.server.address +
                   " is not a loopback address; add --public to serve other machines"));
  }
  if (o.testHooks && !isLoopback(o.server.address)) {
    // The control API approves logins and rewrites answers without any credential.
    return base::fail(usageError("--test-hooks is only allowed on a loopback address"));
  }
  // `o` is a reference into `line`, so a plain return would copy the options; the move takes them
  // out before `line` is destroyed.
  return std::move(o);
}

}  // namespace quillmar::sandbox
