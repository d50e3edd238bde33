#include "sandbox/options.h"

#include <arpa/inet.h>

#include <charconv>
#include <fstream>
#include <functional>
#include <map>

namespace quillmar::sandbox {

const base::Error ErrUsage = base::Error::New("usage error");

namespace {

base::Error usageError(std::string message) {
  return base::Error::Wrap(std::move(message), {ErrUsage});
}

template <class N>
base::Status number(const std::string& flag, const std::string& text, N min, N max, N& out) {
  N n{};
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < min || n > max) {
    return usageError(fmt::format("--{}: expected a whole number from {} to {}, got \"{}\"", flag,
                                  min, max, text));
  }
  out = n;
  return {};
}

base::Status millis(const std::string& flag, const std::string& text, std::chrono::milliseconds& out) {
  int64_t ms = 0;
  base::Status err = number<int64_t>(flag, text, 1, 3'600'000, ms);
  out = std::chrono::milliseconds(ms);
  return err;
}

base::Status listenAddress(const std::string& text, ServerOptions& out) {
  size_t colon = text.rfind(':');
  if (colon == std::string::npos) return usageError("--listen: expected ADDR:PORT");
  std::string host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host == "localhost") host = "127.0.0.1";
  unsigned char probe[16];
  if (inet_pton(AF_INET, host.c_str(), probe) != 1 && inet_pton(AF_INET6, host.c_str(), probe) != 1) {
    return usageError("--listen: \"" + host + "\" is not an IP address");
  }
  out.address = host;
  return number<uint16_t>("listen", text.substr(colon + 1), 0, 65535, out.port);
}

base::Status readTokenFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return base::Error::New("--token-file: cannot read " + path);
  std::string text(4096, '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<size_t>(in.gcount()));
  size_t begin = text.find_first_not_of(" \t\r\n");
  size_t end = text.find_last_not_of(" \t\r\n");
  if (begin == std::string::npos) return usageError("--token-file: the file is empty");
  out = text.substr(begin, end - begin + 1);
  return {};
}

}  // namespace

std::string usage() {
  return "Usage: quillmar-sandbox [flags]\n"
         "  --listen ADDR:PORT     address to serve on (default 127.0.0.1:8790; port 0 picks a "
         "free one)\n"
         "  --public               allow a non-loopback --listen address\n"
         "  --origin URL           origin used in ingest and confirmation URLs (default: from "
         "--listen)\n"
         "  --tls-cert FILE        PEM certificate chain; serve HTTPS with --tls-key\n"
         "  --tls-key FILE         PEM private key\n"
         "  --token VALUE          API token of the account (default: a new random one, printed "
         "once)\n"
         "  --token-file FILE      read the API token from a file instead\n"
         "  --path-ingest-urls     give ingest URLs as /t/<token> instead of full URLs\n"
         "  --max-body BYTES       body bytes stored per request (default 1048576)\n"
         "  --max-requests N       requests stored per endpoint, oldest dropped (default 10000)\n"
         "  --max-export N         requests in one export, announced in X-Export-Limit (default 10000)\n"
         "  --max-endpoints N      endpoints per account (default 100)\n"
         "  --device-interval S    device login polling interval in seconds (default 5)\n"
         "  --device-expires S     device login code lifetime in seconds (default 900)\n"
         "  --threads N            I/O threads (default: one per processor, at least 2)\n"
         "  --tunnel-ping-sec S    keep-alive interval suggested to tunnel clients (default 20)\n"
         "  --tunnel-deliver-timeout-sec S\n"
         "                         how long a sender waits for the tunnel's answer (default 30)\n"
         "  --max-tunnels N        open tunnel sessions per account (default 5)\n"
         "  --tunnel-hello-timeout-ms MS\n"
         "                         close tunnel connections without a hello by then (default 10000)\n"
         "  --tunnel-idle-timeout-ms MS\n"
         "                         drop tunnel connections silent this long, pinged at half "
         "(default 60000)\n"
         "  --tunnel-queue-bytes N frames waiting for one tunnel connection before it is cut off "
         "(default 33554432)\n"
         "  --max-store-bytes N    stored body bytes across all endpoints, oldest dropped first "
         "(default 268435456)\n"
         "  --stream-keepalive S   comment line interval on live event streams (default 30)\n"
         "  --mcp-wait-max S       longest wait of the wait_for_request tool (default 60)\n"
         "  --test-hooks           serve the test control API under /_sandbox/\n"
         "  --releases DIR         serve the client's release files from DIR under /cli/\n"
         "  --min-version V        lowest client version the service accepts (/api/v1/cli)\n";
}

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
  Options o;
  bool isPublic = false;
  std::string tokenFile;
  using Setter = std::function<base::Status(const std::string&)>;
  const std::map<std::string, Setter> valued = {
      {"listen", [&](const std::string& v) { return listenAddress(v, o.server); }},
      {"origin", [&](const std::string& v) { o.origin = v; return base::Status(); }},
      {"tls-cert", [&](const std::string& v) { o.server.tlsCert = v; return base::Status(); }},
      {"tls-key", [&](const std::string& v) { o.server.tlsKey = v; return base::Status(); }},
      {"token", [&](const std::string& v) { o.token = v; return base::Status(); }},
      {"token-file", [&](const std::string& v) { tokenFile = v; return base::Status(); }},
      {"max-body",
       [&](const std::string& v) { return number<size_t>("max-body", v, 0, size_t{1} << 30, o.limits.maxBody); }},
      {"max-requests",
       [&](const std::string& v) { return number<size_t>("max-requests", v, 1, 10'000'000, o.limits.maxRequests); }},
      {"max-export",
       [&](const std::string& v) { return number<size_t>("max-export", v, 1, 10'000'000, o.limits.maxExport); }},
      {"max-endpoints",
       [&](const std::string& v) { return number<size_t>("max-endpoints", v, 1, 100'000, o.limits.maxEndpoints); }},
      {"tunnel-ping-sec",
       [&](const std::string& v) { return number<int>("tunnel-ping-sec", v, 0, 3600, o.tunnel.pingSec); }},
      {"tunnel-deliver-timeout-sec",
       [&](const std::string& v) {
         return number<int>("tunnel-deliver-timeout-sec", v, 0, 3600, o.tunnel.deliverTimeoutSec);
       }},
      {"tunnel-hello-timeout-ms",
       [&](const std::string& v) { return millis("tunnel-hello-timeout-ms", v, o.tunnel.helloTimeout); }},
      {"tunnel-idle-timeout-ms",
       [&](const std::string& v) { return millis("tunnel-idle-timeout-ms", v, o.tunnel.idleTimeout); }},
      {"tunnel-queue-bytes",
       [&](const std::string& v) {
         return number<size_t>("tunnel-queue-bytes", v, 1024, size_t{1} << 34, o.tunnel.maxQueueBytes);
       }},
      {"max-store-bytes",
       [&](const std::string& v) { return number<size_t>("max-store-bytes", v, 0, size_t{1} << 40, o.limits.maxStoreBytes); }},
      {"stream-keepalive",
       [&](const std::string& v) { return number<int>("stream-keepalive", v, 1, 3600, o.streamKeepaliveSec); }},
      {"mcp-wait-max",
       [&](const std::string& v) { return number<int>("mcp-wait-max", v, 1, 3600, o.mcpWaitMaxSec); }},
      {"max-tunnels",
       [&](const std::string& v) { return number<int>("max-tunnels", v, 1, 10'000, o.tunnel.maxTunnels); }},
      {"device-interval",
       [&](const std::string& v) {
         int64_t s = 0;
         auto err = number<int64_t>("device-interval", v, 1, 3600, s);
         o.device.interval = std::chrono::seconds(s);
         return err;
       }},
      {"device-expires",
       [&](const std::string& v) {
         int64_t s = 0;
         auto err = number<int64_t>("device-expires", v, 1, 86400, s);
         o.device.lifetime = std::chrono::seconds(s);
         return err;
       }},
      {"releases", [&](const std::string& v) { o.releases.dir = v; return base::Status(); }},
      {"min-version", [&](const std::string& v) { o.releases.minVersion = v; return base::Status(); }},
      {"threads", [&](const std::string& v) { return number<unsigned>("threads", v, 1, 256, o.server.threads); }},
  };
  const std::map<std::string, bool*> switches = {
      {"public", &isPublic},
      {"path-ingest-urls", &o.pathIngestURLs},
      {"test-hooks", &o.testHooks},
      {"help", &o.help},
      {"h", &o.help},
  };

  for (size_t i = 0; i < args.size(); ++i) {
    std::string arg = args[i];
    if (!arg.starts_with('-') || arg == "-" || arg == "--") {
      return base::fail(usageError("unexpected argument \"" + arg + "\""));
    }
    arg.erase(0, arg.starts_with("--") ? 2 : 1);
    std::optional<std::string> value;
    if (size_t eq = arg.find('='); eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    if (auto s = switches.find(arg); s != switches.end()) {
      if (value) return base::fail(usageError("--" + arg + " takes no value"));
      *s->second = true;
      continue;
    }
    auto f = valued.find(arg);
    if (f == valued.end()) return base::fail(usageError("unknown flag --" + arg));
    if (!value) {
      if (i + 1 >= args.size()) return base::fail(usageError("--" + arg + " needs a value"));
      value = args[++i];
    }
    if (base::Status err = f->second(*value)) return base::fail(err);
  }

  if (!tokenFile.empty()) {
    if (!o.token.empty()) return base::fail(usageError("--token and --token-file exclude each other"));
    if (base::Status err = readTokenFile(tokenFile, o.token)) return base::fail(err);
  }
  if (!isLoopback(o.server.address) && !isPublic) {
    return base::fail(usageError("--listen " + o.server.address +
                                 " is not a loopback address; add --public to serve other machines"));
  }
  if (o.testHooks && !isLoopback(o.server.address)) {
    // The control API approves logins and rewrites answers without any credential.
    return base::fail(usageError("--test-hooks is only allowed on a loopback address"));
  }
  return o;
}

}  // namespace quillmar::sandbox
