#include "sandbox/devicepage.h"

#include <fmt/format.h>

#include <optional>
#include <string_view>

#include "sandbox/answers.h"
#include "sandbox/text.h"

namespace quillmar::sandbox {

namespace {

HttpResponse html(int status, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers = {
      {"Content-Type", "text/html; charset=utf-8"},
      {"Cache-Control", "no-store"},
      // The page can approve a login: nothing may run in it, frame it or send its form elsewhere.
      {"Content-Security-Policy",
       "default-src 'none'; style-src 'unsafe-inline'; form-action 'self'; frame-ancestors 'none'"},
      {"X-Frame-Options", "DENY"},
      {"Referrer-Policy", "no-referrer"},
  };
  r.body = std::move(body);
  return r;
}

std::string page(std::string_view title, std::string_view content) {
  return fmt::format(
      "<!DOCTYPE html>\n<html lang=\"ru\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
      "<title>{0}</title><style>body{{font-family:sans-serif;max-width:32em;margin:3em auto;"
      "padding:0 1em}}.code{{font:2em monospace;letter-spacing:.1em}}button{{font-size:1em;"
      "margin-right:1em;padding:.4em "
      "1.2em}}</style></head>\n<body><h1>{0}</h1>\n{1}</body></html>\n",
      escapeHTML(title), content);
}

// The grant a confirmation page can still decide.
std::optional<DeviceGrant> pendingGrant(const Store& store, const std::string& userCode) {
  std::optional<DeviceGrant> grant = store.deviceByUserCode(userCode);
  if (!grant || grant->state != DeviceState::pending) return std::nullopt;
  return grant;
}

HttpResponse codeGone() {
  return html(404, page("Вход в quillmar",
                        "<p>Код не найден, истёк или уже использован. Начните вход заново.</p>\n"));
}

// The page that approves or denies `grant`, after `notice` (HTML). What was typed into the
// token field is never written back into it.
HttpResponse confirmationPage(int status, const DeviceGrant& grant, std::string_view notice) {
  auto row = [](std::string_view label, const std::string& value) {
    return value.empty() ? std::string() : fmt::format("<li>{}: {}</li>", label, escapeHTML(value));
  };
  std::string content = fmt::format(
      "<p>Проверьте, что в терминале показан тот же код:</p>\n<p class=\"code\">{}</p>\n"
      "<ul>{}{}{}</ul>\n{}"
      "<form method=\"post\" action=\"/device\">"
      "<input type=\"hidden\" name=\"user_code\" value=\"{}\">"
      "<input type=\"hidden\" name=\"nonce\" value=\"{}\">"
      "<p>Вход подтверждает владелец аккаунта: введите его API-токен (quillmar-sandbox печатает "
      "его при запуске, если токен не задан флагом --token или --token-file).</p>"
      "<p><label>API-токен аккаунта: <input type=\"password\" name=\"token\" "
      "autocomplete=\"off\" required></label></p>"
      "<button type=\"submit\" name=\"action\" value=\"approve\">Подтвердить вход</button>"
      "<button type=\"submit\" name=\"action\" value=\"deny\" formnovalidate>Отклонить</button>"
      "</form>\n",
      escapeHTML(grant.userCode), row("Клиент", grant.clientVersion), row("Система", grant.os),
      row("Компьютер", grant.host), notice, escapeHTML(grant.userCode),
      escapeHTML(grant.formNonce));
  return html(status, page("Подтвердите вход", content));
}

HttpResponse showPage(const Store& store, const HttpRequest& r) {
  std::optional<std::string> code = lookup(parseQuery(r.query), "user_code");
  std::optional<DeviceGrant> grant = code ? pendingGrant(store, *code) : std::nullopt;
  if (!grant) {
    std::string notice = code ? "<p>Код не найден, истёк или уже использован.</p>\n" : "";
    std::string form =
        "<form method=\"get\" action=\"/device\"><p><label>Код из терминала: <input "
        "name=\"user_code\" autocomplete=\"off\" autofocus></label></p>"
        "<p><button type=\"submit\">Продолжить</button></p></form>\n";
    return html(code ? 404 : 200, page("Вход в quillmar", notice + form));
  }
  return confirmationPage(200, *grant, "");
}

HttpResponse decide(Store& store, const std::string& defaultAccountID, const HttpRequest& r) {
  std::vector<Pair> form = parseQuery(r.body);
  std::string code = lookup(form, "user_code").value_or("");
  std::string action = lookup(form, "action").value_or("");
  if (action != "approve" && action != "deny") {
    return html(400, page("Вход в quillmar", "<p>Неизвестное действие.</p>\n"));
  }
  bool approve = action == "approve";
  // The page and its nonce are open to anyone who can reach the sandbox, so approving, which
  // hands out a token for the account, takes the account's own token, the way a hosted service
  // takes a signed-in person. Denying only ends a login attempt its requester can start again,
  // and whoever is shown a code they did not ask for must be able to refuse it.
  std::string accountID = defaultAccountID;
  if (approve) {
    std::optional<Account> account = store.authenticate(lookup(form, "token").value_or(""));
    if (!account) {
      std::optional<DeviceGrant> grant = pendingGrant(store, code);
      if (!grant) return codeGone();
      return confirmationPage(
          403, *grant,
          "<p role=\"alert\"><strong>Токен не подошёл: вход не подтверждён.</strong></p>\n");
    }
    accountID = account->id;
  }
  if (!store.decideDevice(code, approve, accountID, lookup(form, "nonce").value_or(""))) {
    return codeGone();
  }
  if (approve) {
    return html(200, page("Вход подтверждён", "<p>Можно вернуться в терминал.</p>\n"));
  }
  return html(200, page("Вход отклонён", "<p>Клиент не получит доступ к аккаунту.</p>\n"));
}

}  // namespace

HttpResponse devicePage(Store& store, const std::string& accountID, const HttpRequest& r) {
  if (r.method == "GET" || r.method == "HEAD") return showPage(store, r);
  if (r.method == "POST") return decide(store, accountID, r);
  return methodNotAllowed("GET, HEAD, POST");
}

}  // namespace quillmar::sandbox
