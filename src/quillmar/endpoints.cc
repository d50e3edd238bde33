// The endpoints command: list, create and delete the account's receiving addresses.
#include <fmt/format.h>
#include <unistd.h>

#include <ctime>
#include <vector>

#include "apiclient/paths.h"
#include "base/printf.h"
#include "base/utf8.h"
#include "cli/columns.h"
#include "cli/flags.h"
#include "cli/terminal.h"
#include "cli/usage.h"
#include "net/url.h"
#include "quillmar/account.h"
#include "termsafe/termsafe.h"

namespace quillmar::app {

namespace {

// A confirmation answer is a word; anything longer is not one.
constexpr size_t kMaxAnswerBytes = 1024;

constexpr std::string_view kJSONHelp = "вывести JSON";

// A name as the terminal may show it; "—" for none.
std::string shownName(std::string_view name) {
  // The name is text from the service, so it passes through termsafe before it reaches the
  // terminal.
  return name.empty() ? "—" : termsafe::String(name, false);
}

// The creation day in local time, 2026-09-01.
std::string localDate(const base::Time& t) {
  std::time_t secs = static_cast<std::time_t>(t.unixSeconds());
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// Lower case for the answers we accept: ASCII and Cyrillic letters (Ё and the other letters of
// U+0400..U+040F included); everything else is kept.
std::string lowerText(std::string_view text) {
  // The offsets follow the Unicode layout: Д is U+0414 and д U+0434, 0x20 apart, while Ё is U+0401
  // and ё U+0451, 0x50 apart. Bytes that are not valid UTF-8 are copied as they are, so they
  // cannot turn into an accepted answer.
  std::string out;
  while (!text.empty()) {
    base::utf8::Decoded d = base::utf8::decode(text);
    if (!d.valid) {
      out += text.front();
    } else {
      char32_t r = d.rune;
      if (r >= U'A' && r <= U'Z')
        r += 0x20;
      else if (r >= 0x0410 && r <= 0x042F)
        r += 0x20;
      else if (r >= 0x0400 && r <= 0x040F)
        r += 0x50;
      base::utf8::append(out, r);
    }
    text.remove_prefix(d.size);
  }
  return out;
}

bool meansYes(std::string_view answer) {
  // The whole trimmed answer has to match, so "Да " means yes, while an empty line or "да нет"
  // means no.
  std::string a = lowerText(trimSpace(answer));
  return a == "y" || a == "yes" || a == "д" || a == "да";
}

base::Result<apiclient::EndpointList> fetchList(const base::Context& ctx,
                                                const apiclient::Client& client) {
  apiclient::EndpointList list;
  if (base::Error err = client.getJSON(ctx, apiclient::paths::Endpoints, list)) {
    return base::fail(err);
  }
  return list;
}

base::Status printTable(const std::vector<apiclient::Endpoint>& items, std::string_view origin) {
  cli::ColumnWriter table;
  table.write("ТОКЕН\tНАЗВАНИЕ\tСОЗДАН\tАДРЕС ПРИЁМА\n");
  for (const apiclient::Endpoint& e : items) {
    // Tabs separate the cells and must match the four headings above. Values sent as text by the
    // service go through termsafe first.
    table.write(termsafe::String(e.Token, false) + "\t" + shownName(e.Name) + "\t" +
                localDate(e.CreatedAt) + "\t" +
                termsafe::String(net::redactedURL(completeIngestURL(origin, e.IngestURL)), false) +
                "\n");
  }
  table.flush();
  return {};
}

// The flags every endpoints subcommand has: --server, and --json where it prints records.
struct subcommand {
  // The flags are bound to this object's own fields, and parsing fills them in later, so the
  // object must stay in place until then. Binding in the body is fine although `fs` is declared
  // first, because the fields all exist by that time.
  subcommand(std::string name, bool printsRecords) : fs(std::move(name)) {
    serverFlag(fs, server);
    if (printsRecords) fs.boolVar(asJSON, "json", false, std::string(kJSONHelp));
  }

  // Reads the flags, then gives the client of the account they name.
  base::Result<apiclient::Client> start(const Args& args) {
    // Parsing has to come first: it fills `server`, which authedClient reads on the next line.
    if (base::Error err = cli::parseFlags(fs, args)) return base::fail(err);
    return authedClient(server);
  }

  cli::FlagSet fs;
  std::string server;
  // Stays false for a subcommand that prints no records, as --json is not declared there.
  bool asJSON = false;
};

base::Error endpointListCmd(const base::Context& ctx, const Args& args) {
  subcommand cmd("endpoints", true);
  auto client = cmd.start(args);
  if (!client) return client.error();
  auto list = fetchList(ctx, *client);
  if (!list) return list.error();
  // Comes before the check for an empty list, so that a script asking for JSON does not get the
  // sentence meant for people.
  if (cmd.asJSON) return printJSON(list->Items);
  // A list the service left out and one with no entries are treated alike, and neither is a
  // failure.
  if (!list->Items || list->Items->empty()) {
    writeOut("адресов нет — создайте адрес в кабинете\n");
    return {};
  }
  return printTable(*list->Items, client->Server());
}

// Both the dispatch in endpointsCmd and endpointSubcommands read this table, so a new row is
// enough to make a subcommand reachable and listed.
constexpr Subcommand kSubcommands[] = {
    {"list", "ls", endpointListCmd},
    {"create", "new", endpointCreateCmd},
    {"delete", "rm", endpointDeleteCmd},
};

}  // namespace

// The span refers to the static table, so it stays valid for the life of the process.
std::span<const Subcommand> endpointSubcommands() { return kSubcommands; }

base::Error endpointsCmd(const base::Context& ctx, const Args& args) {
  if (!args.empty()) {
    // The handler gets what follows the subcommand's name, just as a top-level handler gets what
    // follows the command's name.
    Args rest(args.begin() + 1, args.end());
    for (const Subcommand& sub : kSubcommands) {
      if (args.front() == sub.name || args.front() == sub.alias) return sub.handler(ctx, rest);
    }
  }
  // Reached without arguments or when the first one names no subcommand. The arguments are passed
  // on whole, so `endpoints --json` works as the list with its flag.
  return endpointListCmd(ctx, args);
}

base::Error endpointCreateCmd(const base::Context& ctx, const Args& args) {
  subcommand cmd("endpoints create", true);
  auto client = cmd.start(args);
  if (!client) return client.error();

  apiclient::Endpoint created;
  if (base::Error err = client->send(ctx, client->http(), "POST", apiclient::paths::Endpoints,
                                     apiclient::EmptyObject{}, created)) {
    return err;
  }
  // Done before the output splits, so the JSON and the text both carry the full address.
  created.IngestURL = completeIngestURL(client->Server(), created.IngestURL);
  if (cmd.asJSON) return printJSON(created);
  writeOut(base::formatf("создан адрес %s\nадрес приёма: %s\n",
                         termsafe::String(created.Token, false),
                         termsafe::String(net::redactedURL(created.IngestURL), false)));
  return {};
}

base::Error endpointDeleteCmd(const base::Context& ctx, const Args& args) {
  subcommand cmd("endpoints delete", false);
  bool yes = false;
  // This command adds a flag and takes an argument, so it parses for itself with parseArgs and
  // does not call start. The flag must be declared before that call.
  cmd.fs.boolVar(yes, "yes", false, "не спрашивать подтверждение (для скриптов)");
  cmd.fs.completeArgument(cli::Completion::endpoint());
  auto arg = cli::parseArgs(cmd.fs, args);
  if (!arg) return arg.error();
  // endpointToken takes an empty text to mean the account's only endpoint. Without this check, a
  // delete with no argument could pick an endpoint that the user never named.
  if (trimSpace(*arg).empty()) {
    return cli::usagef("укажите адрес: quillmar endpoints delete <токен или адрес приёма>");
  }
  auto client = authedClient(cmd.server);
  if (!client) return client.error();
  auto token = endpointToken(ctx, *client, *arg);
  if (!token) return token.error();

  if (!yes) {
    // With no terminal there is nobody to ask, so the command fails rather than take input from a
    // pipe as consent.
    if (!interactive()) {
      return base::Error::New("удаление необратимо — подтвердите его флагом --yes");
    }
    if (!confirmDelete(ctx, *client, *token, STDIN_FILENO, writeOut)) {
      writeOut("отменено\n");
      // Declining is a normal outcome and gives no error.
      return {};
    }
  }
  if (base::Error err = client->DeleteEndpoint(ctx, *token)) return err;
  writeOut(base::formatf("адрес %s удалён вместе с запросами\n", termsafe::String(*token, false)));
  return {};
}

bool confirmDelete(const base::Context& ctx, const apiclient::Client& client,
                   std::string_view token, int input, const Output& out) {
  std::string description = termsafe::String(token, false);
  // The list serves just to describe the endpoint. If it cannot be fetched or lacks the token, the
  // question is still asked, with the bare token.
  if (auto list = fetchList(ctx, client); list && list->Items) {
    for (const apiclient::Endpoint& e : *list->Items) {
      if (e.Token != token) continue;
      description = base::formatf("%s (%s, создан %s)", termsafe::String(e.Token, false),
                                  shownName(e.Name), localDate(e.CreatedAt));
      break;
    }
  }
  out(base::formatf("Удалить адрес %s вместе со всеми запросами? Это необратимо. [да/Нет]: ",
                    description));
  auto line = cli::readLine(ctx, input, kMaxAnswerBytes);
  // A failed read counts as no, so nothing is deleted without an explicit yes.
  return line && meansYes(*line);
}

}  // namespace quillmar::app
