// The `replay` command: sends one stored request again to a URL the user names and reports the
// answer in one line. replayRequest is shared with the forwarding of `tail`.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <optional>

#include "base/base64.h"
#include "base/output.h"
#include "base/printf.h"
#include "base/strings.h"
#include "cli/usage.h"
#include "json/json.h"
#include "net/url.h"
#include "quillmar/account.h"
#include "quillmar/history.h"
#include "quillmar/tunnel.h"
#include "render/render.h"
#include "targetnet/request.h"
#include "targetnet/targetnet.h"
#include "termsafe/termsafe.h"

namespace quillmar::app {

namespace {

// Removes every header of that name, whatever its case, then appends one. With "X-A: 1" and "x-a:
// 2" present, setting X-A to 3 leaves a single "X-A: 3" at the end.
void setHeader(net::Headers& headers, const std::string& name, const std::string& value) {
  std::erase_if(headers, [&](const net::Header& h) { return base::equalFoldASCII(h.name, name); });
  headers.push_back({name, value});
}

// The number of "#42", "42"; nothing for anything else.
std::optional<int64_t> requestNumber(std::string_view text) {
  if (text.starts_with('#')) text.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // The whole text must be consumed, so "42x" and "##42" give nothing, as does a number too large
  // for int64_t. "-5" does parse; replayCmd turns it away with its test for a positive id.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Used for the parts of the report line that come from the stored request, the target address or
// the answer.
std::string oneLine(std::string_view text) { return termsafe::String(text, false); }

base::Status checkHeader(std::string_view name, std::string_view value) {
  if (targetnet::headerUse(name, value) != targetnet::HeaderUse::Refuse) return {};
  return base::Error::New(base::formatf("invalid header %q: %q", name, value));
}

}  // namespace

// Builds the request without sending it: target first, then body, stored headers and overrides,
// and the first error ends the work. The stored request supplies method, path and query. A null
// overrides pointer means the headers stay as stored.
base::Result<net::Request> replayRequest(std::string_view target, const HeaderOverrides* overrides,
                                         const apiclient::Request& r) {
  std::string_view base = target;
  while (base.ends_with('/')) base.remove_suffix(1);
  // The address is parsed only if validURL accepts it; both failures end in the same message,
  // which shows the target as given, before trimming.
  std::optional<net::URL> url = net::validURL(base) ? net::parseURL(base) : std::nullopt;
  if (!url) {
    return base::fail(base::Error::New(base::formatf(
        "некорректная цель %q: нужен http(s)://хост[:порт]", net::redactedURL(target))));
  }
  auto body = base::base64::decode(r.BodyBase64);
  if (!body) return base::fail(base::Errorf("тело запроса повреждено: {}", body.error()));
  base::Result<net::Request> out =
      targetnet::newRequest(*url, r.Method.empty() ? "GET" : r.Method, r.Path, r.QueryRaw);
  if (!out) return out;
  out->body = std::move(*body);
  for (const apiclient::Pair& h : json::elements(r.Headers)) {
    // The check precedes the filter, so a refused header stops the replay even if it would have
    // been left out.
    if (base::Status err = checkHeader(h.Name, h.Value)) return base::fail(err);
    if (targetnet::replayLeavesOut(h.Name)) continue;
    // Appending keeps repeated stored headers and their order, whereas an override replaces all of
    // its name.
    out->headers.push_back({targetnet::canonicalName(h.Name), h.Value});
  }
  if (overrides) {
    // Overrides come last so that they win over stored values. They skip the replayLeavesOut
    // filter, so a user can set a header that is not copied from the stored request.
    for (const auto& [name, value] : *overrides) {
      if (base::Status err = checkHeader(name, value)) return base::fail(err);
      setHeader(out->headers,
                base::lowerASCII(name) == "host" ? "Host" : targetnet::canonicalName(name), value);
    }
  }
  return out;
}

// Gives "404 Not Found", or just "404" when the answer has no reason text.
std::string statusText(const net::Response& response) {
  std::string text = std::to_string(response.status());
  if (!response.statusText().empty()) text += " " + response.statusText();
  return text;
}

// Arguments are checked before any client is made. Then the stored request is fetched, rebuilt by
// replayRequest, sent to the target and summed up in one line.
base::Error replayCmd(const base::Context& ctx, const Args& args) {
  std::string server, endpoint, target;
  int64_t id = 0;
  bool showBody = false, insecure = false;
  headerRewrites overrides;
  cli::FlagSet flags("replay");
  serverFlag(flags, server);
  flags.stringVar(endpoint, "endpoint", "",
                  "токен или адрес приёма (если адрес один — можно не указывать)");
  flags.int64Var(id, "id", 0, "номер запроса из ленты");
  flags.stringVar(target, "target", "",
                  "куда повторить, например http://localhost:3000 (путь и параметры — из запроса)");
  flags.boolVar(showBody, "show-body", false, "показать тело ответа");
  flags.boolVar(insecure, "insecure", false, "не проверять TLS-сертификат цели");
  flags.var(overrides, "header", "подменить заголовок, Имя=Значение (можно несколько)");
  flags.complete("endpoint", cli::Completion::endpoint());
  auto positional = cli::parseArgs(flags, args);
  if (!positional) return positional.error();
  // A number given with --id wins: the positional one is read only while id is still 0.
  if (!positional->empty() && id == 0) {
    auto n = requestNumber(*positional);
    if (!n) return cli::usagef("номер запроса — число из ленты, а не %q", *positional);
    id = *n;
  }
  if (id <= 0 || target.empty()) {
    return cli::usagef(
        "нужны номер запроса и --target: quillmar replay 42 --target http://localhost:3000");
  }

  auto client = authedClient(server);
  if (!client) return client.error();
  auto token = endpointToken(ctx, *client, endpoint);
  if (!token) return token.error();
  auto stored = client->Request(ctx, *token, id);
  if (!stored) return stored.error();
  auto request = replayRequest(target, &overrides.values(), *stored);
  if (!request) return request.error();
  // A cut body is replayed all the same; the notice goes to standard error, so standard output
  // holds only the result.
  if (stored->BodyTruncated) {
    base::writeStderr(
        "внимание: тело запроса было обрезано лимитом тарифа — повторяется сохранённая часть\n");
  }

  const settings::Values& s = settings::get();
  net::HttpClient http =
      targetnet::Client(s.TargetTimeout, static_cast<int>(s.MaxRedirects), insecure, false);
  // Copied now because the request is moved into send, and the report still needs both.
  std::string method = request->method, url = request->url;
  auto start = std::chrono::steady_clock::now();
  auto response = http.send(ctx, std::move(*request));
  // Only a missing answer is an error. A status such as 500 is printed like any other and the
  // command succeeds.
  if (!response) return base::Errorf("цель не ответила: {}", response.error());
  std::string body;
  char chunk[16 * 1024];
  // Each read is capped by what is left of the limit, so the body never exceeds it. With a limit
  // of 40000 and full reads, the sizes are 16384, 16384 and 7232.
  while (body.size() < static_cast<size_t>(s.MaxReplayBytes)) {
    auto n = response->read(
        chunk, std::min(sizeof chunk, static_cast<size_t>(s.MaxReplayBytes) - body.size()));
    if (!n || *n == 0) break;
    body.append(chunk, *n);
  }
  // Taken after the loop, so the time covers reading the body as well as waiting for the answer.
  auto elapsed =
      std::chrono::round<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  // The size is that of the bytes read here, so for a longer answer it stops at MaxReplayBytes.
  base::writeStdout(base::formatf("%s %s → %s за %s, %s\n", oneLine(method),
                                  oneLine(net::redactedURL(url)), oneLine(statusText(*response)),
                                  base::Duration(elapsed),
                                  render::sizeText(static_cast<int64_t>(body.size()))));
  if (showBody && !body.empty()) base::writeStdout(body + "\n");
  return {};
}

}  // namespace quillmar::app
