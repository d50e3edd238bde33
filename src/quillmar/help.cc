// The help text and the version line.
#include <string>

#include "quillmar/buildinfo.h"
#include "quillmar/frame.h"

namespace quillmar::app {

namespace {

// Kept as one literal so that what users read is what a reviewer sees here, line for line.
constexpr std::string_view kHelp =
    "quillmar — клиент сервиса приёма вебхуков\n"
    "\n"
    "Команды:\n"
    "  login       войти (через браузер или токеном) и сохранить токен\n"
    "  tunnel      пробросить запросы на локальный адрес\n"
    "  endpoints   список адресов приёма; endpoints create | delete — завести, удалить\n"
    "  tail        лента запросов в терминале, вживую\n"
    "  replay      повторить сохранённый запрос на свой адрес\n"
    "  export      выгрузить историю запросов (JSON Lines или HAR, за период)\n"
    "  mcp         MCP для ИИ-ассистента (stdio): все инструменты сервиса и туннель\n"
    "              с повтором на localhost; запускает MCP-клиент, не человек\n"
    "  update      обновить клиент до последней версии\n"
    "  config      показать текущие настройки\n"
    "  version     версия клиента\n"
    "\n"
    "Адрес приёма передаётся просто аргументом (quillmar tail ab12cd34) или не указывается,\n"
    "если в аккаунте он один; вместо токена адреса можно указать полный адрес приёма (URL).\n"
    "Справка по команде: quillmar <команда> -h\n"
    "\n"
    "Коды возврата:\n"
    "  0  успех (в том числе -h/--help)\n"
    "  1  прочий сбой\n"
    "  2  неверный вызов: флаги или аргументы\n"
    "  3  сеть: сервер или цель недоступны, таймаут\n"
    "  4  авторизация: токен не принят\n"
    "  5  не найдено: адрес, запрос, сборка\n"
    "\n"
    "Примеры:\n"
    "  quillmar login\n"
    "  quillmar login --web\n"
    "  quillmar tunnel --endpoint ab12cd34 --target http://localhost:3000 \\\n"
    "      --header-rewrite Host=localhost:3000\n"
    "  quillmar endpoints create\n"
    "  quillmar endpoints delete ab12cd34\n"
    "  quillmar tail\n"
    "  quillmar tail ab12cd34 --headers\n"
    "  quillmar tail --forward http://localhost:3000/webhook\n"
    "  quillmar replay 42 --target http://localhost:3000\n"
    "  quillmar export -o requests.jsonl\n"
    "  quillmar export --format har --since 24h -o requests.har\n"
    "  quillmar export --from 2026-09-01 --to 2026-09-08 -o week.jsonl\n"
    "  quillmar update\n"
    "\n"
    "ИИ-ассистенты (MCP): лучше всего, когда MCP-клиент сам запускает quillmar mcp. Используется\n"
    "вход, выполненный командой quillmar login, — токен в настройках клиента не нужен.\n"
    "Пример настройки MCP-клиента:\n"
    "  {\n"
    "    \"mcpServers\": {\n"
    "      \"quillmar\": {\n"
    "        \"command\": \"quillmar\",\n"
    "        \"args\": [\"mcp\", \"--allow\", \"localhost:3000\"]\n"
    "      }\n"
    "    }\n"
    "  }\n"
    "Инструменты: все MCP-инструменты сервиса, а также start_tunnel, stop_tunnel, tunnel_status,\n"
    "tunnel_logs и replay_request (только через клиент). Туннель и повтор идут только на эту\n"
    "машину и только на сервисы, разрешённые флагом --allow localhost:PORT (можно повторять)\n"
    "или ключом mcp_allow в файле настроек; без них ассистент не может ни открыть туннель,\n"
    "ни повторить запрос.\n";

}  // namespace

// The view points at a string literal, which lives as long as the program, so callers may keep it
// without copying. Both `helpCmd` and `run` with no arguments write it unchanged, so the closing
// line feed has to stay in the literal.
std::string_view helpText() { return kHelp; }

// Builds a new string on each call from the two build values. With version "1.2.0" and commit
// "ab12" the result is "quillmar 1.2.0 (ab12)" and a line feed; with an empty commit it is
// "quillmar 1.2.0" and a line feed.
std::string versionLine() {
  std::string line = "quillmar ";
  // The version is appended unchecked. An empty one would leave the line with nothing after the
  // program's name but the space, or with two spaces before the parenthesis.
  line += buildVersion;
  // The space and both parentheses belong to the commit and are left out together with it, so a
  // build without a commit does not print an empty "()".
  if (!buildCommit.empty()) {
    line += " (";
    line += buildCommit;
    line += ")";
  }
  // `versionCmd` passes the text straight to standard output and adds nothing, so without this the
  // next output, such as the shell's prompt, would continue on the same line.
  line += "\n";
  return line;
}

}  // namespace quillmar::app
