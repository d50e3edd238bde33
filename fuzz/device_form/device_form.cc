// Sends arbitrary requests to the sandbox's device-login confirmation page, for a login started
// with arbitrary client details. Fields separated by NUL bytes: method, query, form body, client
// version, system, computer name. In the query and the body the bytes 1, 2 and 3 stand for the
// login's user code, the form's nonce and the account's token, which are made anew each time.
//   - A login is approved only by a POST whose form (read by a plain reference reader) holds
//     action=approve, the code, the nonce and the account's token, and then always; it is
//     denied only by one with action=deny, the code and the nonce, and then always.
//   - The account's token never appears in an answer (unless the client details hold it).
//   - The page is HTML whose every tag is one of the page's own, with quoted attributes, and
//     whose text and attribute values hold no markup: outside text reaches it escaped.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sandbox/devicepage.h"
#include "sandbox/store.h"
#include "support/fuzzing.h"

namespace {

using namespace quillmar;
using fuzzing::check;

constexpr std::string_view kToken = "qm_fuzz_account_token_0123456789";

int hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One side of a form pair decoded, or as written when an escape in it is broken.
std::string formDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      out += ' ';
    } else if (s[i] != '%') {
      out += s[i];
    } else if (i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
      out += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
      i += 2;
    } else {
      return std::string(s);
    }
  }
  return out;
}

// The value of the first pair named `name` in an application/x-www-form-urlencoded text.
std::optional<std::string> formValue(std::string_view form, std::string_view name) {
  for (const std::string& part : fuzzing::split(form, '&')) {
    if (part.empty()) continue;
    size_t eq = part.find('=');
    if (formDecode(part.substr(0, eq)) != name) continue;
    return eq == std::string::npos ? "" : formDecode(part.substr(eq + 1));
  }
  return std::nullopt;
}

std::string substitute(std::string_view text, const sandbox::DeviceGrant& grant) {
  std::string out;
  for (char c : text) {
    if (c == '\1') {
      out += grant.userCode;
    } else if (c == '\2') {
      out += grant.formNonce;
    } else if (c == '\3') {
      out += kToken;
    } else {
      out += c;
    }
  }
  return out;
}

// Whether `text` (outside tags, or an attribute value) holds no markup: no tag characters or
// quotes, and "&" only as one of the entities the page writes.
bool plainText(std::string_view text) {
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '<' || c == '>' || c == '"') return false;
    if (c != '&') continue;
    std::string_view rest = text.substr(i);
    bool entity = false;
    for (std::string_view e : {"&amp;", "&lt;", "&gt;", "&quot;", "&#39;"})
      entity = entity || rest.starts_with(e);
    if (!entity) return false;
  }
  return true;
}

// The name="value" attributes of a tag, up to its ">"; false when anything else is there.
bool attributes(std::string_view tag) {
  while (!tag.empty()) {
    if (tag[0] == ' ') {
      tag.remove_prefix(1);
      continue;
    }
    size_t end = tag.find_first_of(" =");
    std::string_view name = tag.substr(0, end);
    for (char c : name) {
      if (!(c >= 'a' && c <= 'z') && c != '-') return false;
    }
    tag.remove_prefix(name.size());
    if (!tag.starts_with("=")) continue;
    if (!tag.starts_with("=\"")) return false;
    size_t close = tag.find('"', 2);
    if (close == std::string_view::npos || !plainText(tag.substr(2, close - 2))) return false;
    tag.remove_prefix(close + 1);
  }
  return true;
}

bool wellFormedPage(std::string_view html) {
  static const std::vector<std::string_view> kTags = {
      "!DOCTYPE", "html", "head", "meta", "title", "style", "body",   "h1",
      "p",        "ul",   "li",   "form", "input", "label", "button", "strong"};
  while (!html.empty()) {
    size_t open = html.find('<');
    if (!plainText(html.substr(0, open))) return false;
    if (open == std::string_view::npos) return true;
    size_t close = html.find('>', open);
    if (close == std::string_view::npos) return false;
    std::string_view tag = html.substr(open + 1, close - open - 1);
    if (tag.starts_with('/')) tag.remove_prefix(1);
    std::string_view name = tag.substr(0, tag.find(' '));
    if (std::find(kTags.begin(), kTags.end(), name) == kTags.end()) return false;
    if (!attributes(tag.substr(name.size()))) return false;
    html.remove_prefix(close + 1);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> f = fuzzing::fields(fuzzing::text(data, size), 6, '\0');
  sandbox::Store store(sandbox::Limits{});
  std::string accountID =
      store.addAccount(sandbox::Account{"", "a@example.com", "A"}, std::string(kToken));
  sandbox::DeviceGrant grant = store.startDevice(f[3], f[4], f[5]);

  sandbox::HttpRequest request;
  request.method = f[0];
  request.query = substitute(f[1], grant);
  request.body = substitute(f[2], grant);
  request.path = "/device";
  request.target = "/device?" + request.query;
  sandbox::HttpResponse answer = sandbox::devicePage(store, accountID, request);

  bool shown = f[3].find(kToken) != std::string::npos || f[4].find(kToken) != std::string::npos ||
               f[5].find(kToken) != std::string::npos;
  check(shown || answer.body.find(kToken) == std::string::npos,
        "the account's token never comes back");
  for (const sandbox::Pair& h : answer.headers) {
    check(h.value.find(kToken) == std::string::npos, "the account's token never comes back");
  }
  if (answer.status != 405) check(wellFormedPage(answer.body), "the page's markup is its own");

  bool post = request.method == "POST";
  std::optional<std::string> action = formValue(request.body, "action");
  bool codeAndNonce = formValue(request.body, "user_code") == grant.userCode &&
                      formValue(request.body, "nonce") == grant.formNonce;
  bool approve =
      post && action == "approve" && codeAndNonce && formValue(request.body, "token") == kToken;
  bool deny = post && action == "deny" && codeAndNonce;
  std::optional<sandbox::DeviceGrant> after = store.deviceByUserCode(grant.userCode);
  check(after.has_value(), "the login is still known");
  check((after->state == sandbox::DeviceState::approved) == approve,
        "a login is approved exactly by its form with the account's token");
  check((after->state == sandbox::DeviceState::denied) == deny,
        "a login is denied exactly by its form");
  if (approve) check(after->accountID == accountID, "an approved login belongs to the account");
  return 0;
}
