/*
 * Pins the Russian wording that Lookup and Format give against literal copies of the texts, so a
 * rewording in the tables has to be made here as well. Reason codes are checked through both
 * functions from one shared list; then come keys that Lookup has to refuse, messages without and
 * with placeholders, the markers for values that do not match the placeholders, and unknown keys.
 * The tests share no mutable state, so their order does not matter.
 */
#include "reasons/reasons.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/error.h"

namespace quillmar::reasons {
namespace {

using Row = std::pair<std::string, std::string>;

// Every reason code the user can meet, with its text exactly as it must appear.
const std::vector<Row>& reasonRows() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for callers. Two codes may share a text, as auth.invalid_token and auth.token.invalid do; rows
  // are compared one at a time, so that needs no special handling.
  static const std::vector<Row> rows = {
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
      {"protocol.hello_expected",
       "сервер не понял начало сессии — обновите клиент: quillmar update"},
      {"server.bye", "сервер закрыл сессию — попробуйте запустить команду снова"},
      {"server.restart", "сервер перезапускается — клиент подключится снова сам"},
      {"stream.access_lost",
       "доступ к адресу пропал — лента закрыта; проверьте права и вход в кабинет"},
      {"tunnel.disabled",
       "туннель не входит в ваш тариф — выберите подходящий на странице тарифов"},
      {"tunnel.sessions.exhausted",
       "открыто максимальное число туннелей по тарифу аккаунта (считаются все адреса) — закройте "
       "лишние или смените тариф"},
      {"endpoint.not_found",
       "адрес не найден — проверьте значение --endpoint (токен адреса из кабинета)"},
      {"endpoint.forbidden", "адрес принадлежит другому аккаунту — выберите свой адрес в кабинете"},
      {"endpoint.limit.reached",
       "на вашем тарифе больше адресов создать нельзя — удалите ненужный (quillmar endpoints "
       "delete) или смените тариф"},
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
  return rows;
}

// Reason texts hold no placeholders, which is why the two functions must agree: with an empty
// value list Format has nothing to fill and nothing to append.
TEST(ReasonsTest, LookupAndFormatGiveEveryReasonTextExactly) {
  // Guards against a row lost from the list, which the loop alone would pass over. It counts this
  // list and not the table itself, so a new reason code needs its row here and then a count of 38.
  ASSERT_EQ(reasonRows().size(), 37u);
  for (const auto& [code, text] : reasonRows()) {
    // An unknown code gives an empty optional, which compares unequal to the text, so the check
    // fails without dereferencing anything.
    EXPECT_EQ(Lookup(code), text) << code;
    EXPECT_EQ(Format(code), text) << code;
  }
}

TEST(ReasonsTest, LookupKnowsOnlyReasonCodes) {
  // Message keys must not be found by Lookup, even though Format knows them. The last three keys
  // show that the match is exact: capitals, a trailing space or an empty key find nothing.
  for (const std::string key :
       {"msg.tunnel.open", "msg.token.required", "config.invalid", "target.not_allowed",
        "ENDPOINT.NOT_FOUND", "endpoint.not_found ", ""}) {
    EXPECT_EQ(Lookup(key), std::nullopt) << key;
  }
}

TEST(ReasonsTest, FormatGivesMessagesWithoutPlaceholdersUnchanged) {
  // The texts of msg.device.expired and msg.device.denied equal those of auth.device.expired_token
  // and auth.device.access_denied above, so rewording such a pair means editing both lists.
  const std::vector<Row> rows = {
      {"msg.tunnel.restart", "сервер перезапускается — переподключение"},
      {"msg.build.no_signing_key",
       "сборка без ключа подписи выпусков: самообновление отключено — переустановите клиент "
       "установщиком с сайта"},
      {"msg.device.expired", "код входа истёк — выполните quillmar login заново"},
      {"msg.device.denied",
       "вход отклонён в браузере; если это были не вы — ничего делать не нужно"},
      {"msg.device.aborted", "вход отменён"},
      {"msg.login.required", "сначала выполните quillmar login"},
      {"msg.endpoints.none", "у аккаунта нет адресов — создайте адрес в кабинете"},
      {"msg.token.required", "токен не задан"},
  };
  for (const auto& [key, text] : rows) EXPECT_EQ(Format(key), text) << key;
}

TEST(ReasonsTest, FormatFillsMessagePlaceholdersInOrder) {
  using base::Duration;
  EXPECT_EQ(Format("msg.tunnel.open", "ab12cd34", "http://localhost:3000"),
            "туннель открыт: ab12cd34 → http://localhost:3000");
  // Values need not be strings: the error is shown by its message, EOF, and 2500 milliseconds
  // become 2.5s.
  EXPECT_EQ(
      Format("msg.tunnel.lost", base::Error::New("EOF"), Duration(std::chrono::milliseconds(2500))),
      "соединение потеряно (EOF), переподключение через 2.5s");
  // A reason's text can itself be the value of a message. The dereference relies on
  // endpoint.not_found being a known code, which the first test checks.
  EXPECT_EQ(Format("msg.tunnel.closed", *Lookup("endpoint.not_found")),
            "сервер закрыл туннель: адрес не найден — проверьте значение --endpoint (токен адреса "
            "из кабинета)");
}

TEST(ReasonsTest, FormatMarksMissingAndExtraValues) {
  // A missing value leaves its marker at the placeholder, so a single value for msg.tunnel.open
  // fills the first of two and marks the second. Surplus values are appended after the whole text
  // with their type, as int=3 for the number.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {Format("msg.tunnel.open", "ab12cd34"), "туннель открыт: ab12cd34 → %!s(MISSING)"},
      {Format("msg.tunnel.closed"), "сервер закрыл туннель: %!s(MISSING)"},
      {Format("endpoint.not_found", "x"),
       "адрес не найден — проверьте значение --endpoint (токен адреса из кабинета)%!(EXTRA "
       "string=x)"},
      {Format("msg.token.required", 3), "токен не задан%!(EXTRA int=3)"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ReasonsTest, FormatReturnsUnknownKeysUnchangedIgnoringValues) {
  // The key "%s %d" is the telling one: if an unknown key went through the formatter, its own
  // placeholders would be filled or marked as missing instead of coming back literally.
  for (const std::string key : {"target.not_allowed", "msg.unknown", "%s %d", ""}) {
    EXPECT_EQ(Format(key), key);
    EXPECT_EQ(Format(key, "value", 7), key);
  }
}

}  // namespace
}  // namespace quillmar::reasons
