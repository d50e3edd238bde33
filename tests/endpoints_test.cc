// `quillmar endpoints` against the sandbox: the table, the empty account, JSON output, creation,
// deletion by token or ingest URL with and without confirmation, and which token is used.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "account_sandbox.h"
#include "support/process.h"

namespace quillmar::testsupport {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

const Millis kLimit{20000};
const std::string kToken(AccountSandbox::kToken);
const std::string kNotFound =
    "ошибка: адрес или запрос не найден — проверьте токен адреса и номер запроса (адреса "
    "аккаунта — quillmar endpoints)\n";

// The value of a string member in compact or indented JSON text.
std::string member(const std::string& json, const std::string& name) {
  // The key stops at the colon and the next quote is searched for, which is why "token":"x" and
  // "token": "x" both give x. The member must hold a string; an escaped quote would end the value
  // early, and an absent name gives an empty result.
  std::string key = "\"" + name + "\":";
  size_t at = json.find(key);
  if (at == std::string::npos) return {};
  at = json.find('"', at + key.size()) + 1;
  return json.substr(at, json.find('"', at) - at);
}

// `text` padded with spaces to `width` characters.
std::string pad(const std::string& text, size_t width) {
  size_t chars = 0;
  // UTF-8 continuation bytes look like 10xxxxxx and are skipped, so every character counts once:
  // "ТОКЕН" is 10 bytes but 5 characters, and a width of 18 adds 13 spaces.
  for (unsigned char c : text) chars += (c & 0xC0) != 0x80;
  // The test before the subtraction keeps the unsigned difference from wrapping when the text is
  // already wider; such text comes back unpadded.
  return text + std::string(width > chars ? width - chars : 0, ' ');
}

// One user of the sandbox's account: an isolated home whose configuration holds `saved`.
class Account {
 public:
  Account(const AccountSandbox& sandbox, const std::string& saved = kToken) {
    writeFile(home_.configFile(),
              "{\"server\":\"" + sandbox.origin() + "\",\"token\":\"" + saved + "\"}");
  }
  Env env() const { return home_.env(); }
  RunResult run(std::vector<std::string> args, Env extra = {},
                std::optional<std::string> input = std::nullopt) const {
    Env e = env();
    for (const auto& [k, v] : extra) e[k] = v;
    args.insert(args.begin(), "endpoints");
    // The qualified name is needed, since the member run() hides the free function.
    return testsupport::run(testpaths::kQuillmarExe, args,
                            {.env = e, .stdinData = input, .timeout = kLimit});
  }

 private:
  TempHome home_;
};

TEST(EndpointList, TableAlignsByCharactersAndShowsNamesSafely) {
  // With this option the sandbox answers with an ingest URL that is only a path, "/t/" and the
  // token; the table must put the origin before it, while --json leaves it as it is.
  AccountSandbox sandbox({"--path-ingest-urls"});
  Account account(sandbox);
  struct Row {
    std::string name;  // as sent
    std::string shown;
    std::string token, created;
  };
  // The middle row has no name and shows a dash; the last would send a control sequence to the
  // terminal, so its ESC byte has to appear as the four characters \x1b.
  std::vector<Row> rows = {
      {"Магазин", "Магазин", "", ""}, {"", "—", "", ""}, {"esc\x1b[31m", "esc\\x1b[31m", "", ""}};
  for (Row& row : rows) {
    std::string name = row.name == "esc\x1b[31m" ? "esc\\u001b[31m" : row.name;
    std::string answer = sandbox.post("/api/v1/endpoints", "{\"name\":\"" + name + "\"}", true);
    row.token = member(answer, "token");
    row.created = member(answer, "created_at").substr(0, 10);
    ASSERT_EQ(row.token.size(), 16u) << answer;
  }
  // Widest cells: a 16-character token, "esc\x1b[31m" (11 characters), a date (10).
  std::string want = pad("ТОКЕН", 18) + pad("НАЗВАНИЕ", 13) + pad("СОЗДАН", 12) + "АДРЕС ПРИЁМА\n";
  for (const Row& row : rows) {
    // Each column is its widest cell plus two spaces: 16 + 2, 11 + 2 and 10 + 2. The last column
    // gets no padding, so lines end without blanks.
    want += pad(row.token, 18) + pad(row.shown, 13) + pad(row.created, 12) + sandbox.origin() +
            "/t/" + row.token + "\n";
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"ls"}, {"list"}, {"--server", sandbox.origin()}}) {
    SCOPED_TRACE(::testing::PrintToString(args));
    RunResult r = account.run(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.err, "");
  }
  // JSON shows the list as the service sent it: the path stays a path, the name keeps its escape.
  RunResult j = account.run({"--json"});
  EXPECT_EQ(j.exitCode, 0);
  EXPECT_THAT(j.out, ::testing::StartsWith("[\n  {\n    \"token\": \"" + rows[0].token +
                                           "\",\n"
                                           "    \"name\": \"Магазин\",\n"));
  EXPECT_THAT(j.out, HasSubstr("    \"name\": \"esc\\u001b[31m\",\n"));
  // The closing "]" ties this text to the last element, so the order of creation is checked too.
  EXPECT_THAT(j.out, HasSubstr("    \"ingest_url\": \"/t/" + rows[2].token + "\"\n  }\n]\n"));
}

TEST(EndpointList, EmptyAccount) {
  AccountSandbox sandbox;
  Account account(sandbox);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::vector<Case> cases = {
      {{}, "адресов нет — создайте адрес в кабинете\n"},
      {{"list"}, "адресов нет — создайте адрес в кабинете\n"},
      {{"--json"}, "[]\n"},
      {{"ls", "--json", "extra"}, "[]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RunResult r = account.run(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(EndpointCreate, PathIngestURLIsCompletedWithTheOrigin) {
  // Two endpoints are allowed: the text and the JSON creation use them up, and the third attempt
  // is the one refused. Another creation placed earlier would shift that refusal.
  AccountSandbox sandbox({"--path-ingest-urls", "--max-endpoints", "2"});
  Account account(sandbox);
  RunResult text = account.run({"create"});
  ASSERT_EQ(text.exitCode, 0) << text.err;
  // size() and substr() both count bytes, so the Cyrillic prefix is skipped correctly although it
  // has fewer characters than bytes. The next 16 bytes are the token.
  std::string token = text.out.substr(std::string("создан адрес ").size(), 16);
  EXPECT_EQ(text.out,
            "создан адрес " + token + "\nадрес приёма: " + sandbox.origin() + "/t/" + token + "\n");

  RunResult j = account.run({"new", "--json"});
  ASSERT_EQ(j.exitCode, 0) << j.err;
  std::string second = member(j.out, "token");
  std::string created = member(j.out, "created_at");
  // Token and creation time are taken from the same output, so this checks the layout, the order
  // of members and that ingest_url repeats the token.
  EXPECT_EQ(j.out, "{\n  \"token\": \"" + second + "\",\n  \"name\": \"\",\n  \"created_at\": \"" +
                       created + "\",\n  \"ingest_url\": \"" + sandbox.origin() + "/t/" + second +
                       "\"\n}\n");

  // The service's refusal reaches the user as its catalogue text.
  RunResult full = account.run({"create"});
  EXPECT_EQ(full.exitCode, 1);
  EXPECT_EQ(full.out, "");
  EXPECT_EQ(full.err,
            "ошибка: на вашем тарифе больше адресов создать нельзя — удалите ненужный (quillmar "
            "endpoints delete) или смените тариф\n");
}

TEST(EndpointDelete, ByTokenOrIngestURLOnlyWhenConfirmed) {
  AccountSandbox sandbox;
  Account account(sandbox);
  auto create = [&] { return member(sandbox.post("/api/v1/endpoints", "{}", true), "token"); };
  auto listed = [&](const std::string& token) {
    return account.run({"--json"}).out.find(token) != std::string::npos;
  };
  // No case names this endpoint, so it must still be listed at the end; a deletion that reaches
  // too far would remove it.
  const std::string kept = create();
  struct Case {
    std::string name;
    std::function<std::vector<std::string>(const std::string& token)> args;
    std::optional<std::string> input;  // redirected standard input
    int exit;
    std::string out, err;  // "%" stands for the token
    bool deleted;
  };
  // Usage errors exit with 2, a missing confirmation and a malformed URL with 1, an unknown token
  // with 5. A "да" on redirected input doesn't count as consent: only --yes does. For a URL the
  // host may be any and a final slash is accepted, but the path must begin with /t/.
  const std::vector<Case> cases = {
      {"no argument, even with one endpoint",
       [](auto&) { return std::vector<std::string>{"delete"}; }, std::nullopt, 2, "",
       "ошибка: укажите адрес: quillmar endpoints delete <токен или адрес приёма>\n", false},
      {"blank argument",
       [](auto&) {
         return std::vector<std::string>{"rm", " ", "--yes"};
       },
       std::nullopt, 2, "",
       "ошибка: укажите адрес: quillmar endpoints delete <токен или адрес приёма>\n", false},
      {"redirected input without --yes",
       [](auto& t) {
         return std::vector<std::string>{"delete", t};
       },
       "да\n", 1, "", "ошибка: удаление необратимо — подтвердите его флагом --yes\n", false},
      {"token with --yes",
       [](auto& t) {
         return std::vector<std::string>{"delete", t, "--yes"};
       },
       std::nullopt, 0, "адрес % удалён вместе с запросами\n", "", true},
      {"ingest URL on any host",
       [](auto& t) {
         return std::vector<std::string>{"rm", "--yes", "https://elsewhere.example/t/" + t + "/"};
       },
       std::nullopt, 0, "адрес % удалён вместе с запросами\n", "", true},
      {"URL not under /t/",
       [](auto& t) {
         return std::vector<std::string>{"delete", "--yes", "https://h.example/x/" + t};
       },
       std::nullopt, 1, "", "ошибка: не похоже на адрес приёма: https://h.example/x/%\n", false},
      {"unknown token",
       [](auto&) {
         return std::vector<std::string>{"delete", "--yes", "nosuch000"};
       },
       std::nullopt, 5, "", kNotFound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh endpoint, so a deletion in one can't decide the result of the next.
    const std::string token = create();
    auto fill = [&](std::string text) {
      // Each pass replaces the first "%" until none is left; this ends because a token holds no
      // "%" itself.
      for (size_t at; (at = text.find('%')) != std::string::npos;) text.replace(at, 1, token);
      return text;
    };
    RunResult r = account.run(c.args(token), {}, c.input);
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_EQ(r.out, fill(c.out));
    EXPECT_EQ(r.err, fill(c.err));
    EXPECT_EQ(listed(token), !c.deleted);
  }
  EXPECT_TRUE(listed(kept));
}

TEST(EndpointDelete, TerminalConfirmation) {
  AccountSandbox sandbox;
  Account account(sandbox);
  struct Case {
    std::string answer;
    bool deleted;
  };
  // Case doesn't matter, in Cyrillic either, and one letter is enough. A bare Enter takes the
  // capitalised default, no.
  const std::vector<Case> cases = {
      {"да\n", true},   {"ДА\n", true}, {"Yes\n", true}, {"д\n", true},
      {"нет\n", false}, {"n\n", false}, {"\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    std::string answer = sandbox.post("/api/v1/endpoints", R"({"name":"Склад"})", true);
    std::string token = member(answer, "token");
    std::string date = member(answer, "created_at").substr(0, 10);
    // Redirected input is refused without --yes, so the client runs on a pty here to be asked the
    // question at all.
    PtyProcess rm(testpaths::kQuillmarExe, {"endpoints", "delete", token},
                  {.env = account.env(), .timeout = kLimit});
    // The answer is typed only after the prompt has appeared; without it there is nothing to
    // answer, so the test stops.
    ASSERT_TRUE(rm.waitFor("[да/Нет]: ", kLimit)) << rm.output();
    EXPECT_THAT(rm.output(), HasSubstr("Удалить адрес " + token + " (Склад, создан " + date +
                                       ") вместе со всеми запросами? Это необратимо. [да/Нет]: "));
    rm.type(c.answer);
    RunResult r = rm.wait();
    EXPECT_EQ(r.exitCode, 0) << r.out;
    EXPECT_THAT(r.out, HasSubstr(c.deleted ? "адрес " + token + " удалён вместе с запросами"
                                           : std::string("отменено")));
    bool listed = account.run({"--json"}).out.find(token) != std::string::npos;
    EXPECT_EQ(listed, !c.deleted);
  }
}

TEST(EndpointAccount, TokenFromEnvironmentBeforeTheSavedOne) {
  AccountSandbox sandbox;
  const std::string empty = "адресов нет — создайте адрес в кабинете\n";
  const std::string rejected = "ошибка: токен не принят — выполните quillmar login заново\n";
  struct Case {
    std::string name;
    std::optional<std::string> saved;  // nothing: no configuration file
    Env env;
    int exit;
    std::string out, err;
  };
  // The token from the environment is trimmed: one with a blank before it and a line end after it
  // works, and blanks alone count as unset. A wrong one ends with exit code 4, and the good saved
  // token isn't tried.
  const std::vector<Case> cases = {
      {"environment overrides a stale saved token",
       "stale",
       {{"QUILLMAR_TOKEN", " " + kToken + "\n"}},
       0,
       empty,
       ""},
      {"a wrong environment token is not rescued by the saved one",
       kToken,
       {{"QUILLMAR_TOKEN", "wrong"}},
       4,
       "",
       rejected},
      {"blank environment falls back to the saved token",
       kToken,
       {{"QUILLMAR_TOKEN", "  "}},
       0,
       empty,
       ""},
      {"no token at all", std::nullopt, {}, 1, "", "ошибка: сначала выполните quillmar login\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    if (c.saved) {
      writeFile(home.configFile(),
                "{\"server\":\"" + sandbox.origin() + "\",\"token\":\"" + *c.saved + "\"}");
    }
    Env env = home.env();
    // Set for every case, so the one without a configuration file still knows a server and fails
    // for its missing token alone.
    env["QUILLMAR_SERVER"] = sandbox.origin();
    for (const auto& [k, v] : c.env) env[k] = v;
    RunResult r = run(testpaths::kQuillmarExe, {"endpoints"}, {.env = env, .timeout = kLimit});
    EXPECT_EQ(r.exitCode, c.exit);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
    // The account's token must not show up in either stream, whether the command succeeds or
    // fails.
    EXPECT_THAT(r.out + r.err, Not(HasSubstr(kToken)));
  }
}

}  // namespace
}  // namespace quillmar::testsupport
