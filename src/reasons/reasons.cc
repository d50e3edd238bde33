/*
 * Turns dotted keys into the Russian texts shown to the user. The texts live in two constant
 * tables, one for failure codes and one for the client's own messages, and a single search
 * function serves both. Lookup consults only the failure codes and reports a miss, while Format
 * tries both tables, fills in the values and falls back to the key itself. Nothing here changes at
 * run time, so calls need no particular order.
 */
#include "reasons/reasons.h"

namespace quillmar::reasons {

namespace {

// Both members are views of string literals, which live as long as the program, so a text handed
// out by Lookup stays valid after the call.
struct Entry {
  // Has to be unique within its table, because the search stops at the first match and a second
  // entry would go unseen.
  std::string_view key;
  // Several keys may share a text, as "auth.invalid_token" and "auth.token.invalid" do, so a text
  // cannot be traced back to its key. Since Format passes entries of both tables to formatf, a
  // bare percent sign here would be read as the start of a placeholder.
  std::string_view text;
};

// The reason table: what each failure code of the service, the tunnel and the client means
// for the user. None of these texts holds a placeholder.
constexpr Entry kReasons[] = {
    {"auth.required", "нужен вход — выполните quillmar login"},
    {"auth.invalid_token", "токен не принят — выполните quillmar login заново"},
    {"auth.token.invalid", "токен не принят — выполните quillmar login заново"},
    {"auth.session_required", "это действие доступно только в кабинете, не по токену"},
    {"auth.rate_limited", "слишком много попыток — подождите минуту и повторите"},
    {"auth.locked", "вход временно заблокирован после неудачных попыток — подождите и повторите"},
    {"account.banned",
     "аккаунт заблокирован — причина и срок видны при входе в кабинет; вопросы — в поддержку"},
    {"account.deletion_scheduled",
     "аккаунт ждёт удаления, токены на это время не действуют — отменить удаление можно в "
     "кабинете"},
    {"account.not_found", "аккаунт не найден — возможно, он удалён; проверьте вход в кабинет"},
    {"feature.disabled", "возможность недоступна на вашем тарифе — посмотрите тарифы в кабинете"},
    {"internal.error",
     "сбой на стороне сервиса — попробуйте ещё раз; если повторяется — сообщите в поддержку"},
    {"client.outdated",
     "версия клиента устарела — выполните quillmar update и запустите команду снова"},
    {"protocol.hello_expected", "сервер не понял начало сессии — обновите клиент: quillmar update"},
    {"server.bye", "сервер закрыл сессию — попробуйте запустить команду снова"},
    {"server.restart", "сервер перезапускается — клиент подключится снова сам"},
    {"stream.access_lost",
     "доступ к адресу пропал — лента закрыта; проверьте права и вход в кабинет"},
    {"tunnel.disabled", "туннель не входит в ваш тариф — выберите подходящий на странице тарифов"},
    {"tunnel.sessions.exhausted",
     "открыто максимальное число туннелей по тарифу аккаунта (считаются все адреса) — закройте "
     "лишние или смените тариф"},
    {"endpoint.not_found",
     "адрес не найден — проверьте значение --endpoint (токен адреса из кабинета)"},
    {"endpoint.forbidden", "адрес принадлежит другому аккаунту — выберите свой адрес в кабинете"},
    {"endpoint.limit.reached",
     "на вашем тарифе больше адресов создать нельзя — удалите ненужный (quillmar endpoints delete) "
     "или смените тариф"},
    {"endpoint.create.rate_limited", "слишком много новых адресов подряд — подождите немного"},
    {"export.period.invalid",
     "неверный период: --from должен быть раньше --to, время — вида 2026-09-01 или "
     "2026-09-01T10:00:00+03:00"},
    {"export.format.invalid",
     "такого формата выгрузки нет — укажите --format har или --format jsonl"},
    {"export.limit.invalid", "--limit — целое неотрицательное число"},
    {"export.rate_limited", "слишком много выгрузок подряд — повторите через минуту"},
    {"auth.device.authorization_pending", "вход ещё не подтверждён — подтвердите код в браузере"},
    {"auth.device.slow_down", "слишком частые опросы — подождите и повторите"},
    {"auth.device.expired_token", "код входа истёк — выполните quillmar login заново"},
    {"auth.device.access_denied",
     "вход отклонён в браузере; если это были не вы — ничего делать не нужно"},
    {"auth.device.code_invalid", "код входа не принят — выполните quillmar login заново"},
    {"auth.device.not_found", "код входа не найден — выполните quillmar login заново"},
    {"target.unreachable",
     "локальная цель недоступна — проверьте, что сервис запущен и --target указан верно"},
    {"target.timeout", "локальная цель не ответила вовремя — проверьте её состояние"},
    {"target.bad_request", "не удалось собрать запрос к локальной цели"},
    {"target.body_too_large",
     "ответ локальной цели больше допустимого — проверьте настройку лимита тела"},
    {"target.cancelled",
     "запрос к локальной цели прерван: команда остановлена или оборвалась сессия туннеля"},
};

// The client's own message formats, filled in order.
constexpr Entry kMessages[] = {
    {"msg.tunnel.open", "туннель открыт: %s → %s"},
    {"msg.tunnel.lost", "соединение потеряно (%v), переподключение через %s"},
    {"msg.tunnel.closed", "сервер закрыл туннель: %s"},
    {"msg.tunnel.restart", "сервер перезапускается — переподключение"},
    {"msg.build.no_signing_key",
     "сборка без ключа подписи выпусков: самообновление отключено — переустановите клиент "
     "установщиком с сайта"},
    {"msg.device.expired", "код входа истёк — выполните quillmar login заново"},
    {"msg.device.denied", "вход отклонён в браузере; если это были не вы — ничего делать не нужно"},
    {"msg.device.aborted", "вход отменён"},
    {"msg.login.required", "сначала выполните quillmar login"},
    {"msg.endpoints.none", "у аккаунта нет адресов — создайте адрес в кабинете"},
    {"msg.token.required", "токен не задан"},
};

// Takes a span so that tables of different lengths can share it. The search is linear, which is
// enough for tables this small and leaves their entries free to stand in any order.
std::optional<std::string_view> find(std::span<const Entry> table, std::string_view key) {
  for (const Entry& e : table) {
    // The whole key must match, letter case included: "auth" does not find "auth.required".
    if (e.key == key) return e.text;
  }
  return std::nullopt;
}

}  // namespace

// An empty result tells the caller that the code is not in the failure table. Message keys are not
// found here either: "msg.device.expired" yields nothing, although Format knows it.
std::optional<std::string_view> Lookup(std::string_view code) { return find(kReasons, code); }

// Gives the caller some text for any key, known or not, so a mistyped key shows up as itself in
// the output instead of as an error.
std::string Format(std::string_view key, std::span<const base::FormatArg> values) {
  // Failure codes are tried first and would hide a message with the same key. The "msg." prefix,
  // used only in the second table, keeps the two apart.
  if (auto text = find(kReasons, key)) return base::formatf(*text, values);
  // Values are matched to placeholders by position: "msg.tunnel.open" with the values a and b
  // becomes "туннель открыт: a → b". Changing the order of placeholders in a text therefore means
  // changing its callers too.
  if (auto format = find(kMessages, key)) return base::formatf(*format, values);
  // The values are dropped on this path, since there is no format to put them in.
  return std::string(key);
}

}  // namespace quillmar::reasons
