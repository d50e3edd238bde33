// Which endpoint the user meant, and the delete confirmation, against a scripted service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "apiclient/apierror.h"
#include "net/testserver.h"
#include "quillmar/account.h"
#include "quillmar/frame.h"

namespace quillmar::app {
namespace {

// The body is moved into the reply, so each call hands over its own string and leaves nothing
// shared between cases.
nettest::Reply json(int status, std::string body) {
  return {status, {{"Content-Type", "application/json"}}, std::move(body)};
}

// Adjacent raw literals join into one JSON text. The endpoint has an empty name, and its token is
// what blank input must resolve to below.
const std::string kOne =
    R"({"items":[{"token":"ab12cd34","name":"","created_at":"2026-09-01T10:00:00Z",)"
    R"("ingest_url":"/t/ab12cd34"}]})";
const std::string kTwo =
    R"({"items":[{"token":"ab12cd34","name":"Магазин\u001b[31m","created_at":"2026-09-01T23:30:00-03:00"},)"
    R"({"token":"ef56","name":"","created_at":"2026-09-02T10:00:00Z"}]})";

// Standard input for one call: the bytes, then end of input.
class Input {
 public:
  // The text is written before anyone reads, so it has to fit the pipe's buffer or this
  // constructor would block. Closing the write end is what lets the reader see end of input after
  // the last byte.
  explicit Input(std::string_view text) {
    if (::pipe(fds_) != 0) std::abort();
    if (::write(fds_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size()))
      std::abort();
    ::close(fds_[1]);
  }
  ~Input() { ::close(fds_[0]); }
  // Borrowed: the descriptor closes with this object, so the Input must outlive the call that
  // reads from it.
  int fd() const { return fds_[0]; }

 private:
  int fds_[2];
};

// Text with a scheme is read as an address whose path must start with a case-sensitive /t/ and a
// token; scheme, host and port are not compared. The token is percent-decoded, and further path
// segments and the query are dropped. Text without a scheme passes through trimmed, even with
// slashes in it.
TEST(EndpointToken, TokenOrIngestURLAsTyped) {
  struct Case {
    std::string text;
    std::string token;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"ab12cd34", "ab12cd34"},
      {"  ab12cd34 \n", "ab12cd34"},
      {"https://hooks.example/t/ab12cd34", "ab12cd34"},
      {"https://other.host:8443/t/ab12cd34/", "ab12cd34"},
      {"http://127.0.0.1/t/ab%2Dcd/extra?x=1", "ab-cd"},
      {"ftp://any.host/t/xyz", "xyz"},
      {"hooks.example/t/ab12cd34", "hooks.example/t/ab12cd34"},
      {"https://hooks.example/x/ab12cd34", ""},
      {"https://hooks.example/t", ""},
      {"https://hooks.example/T/ab12cd34", ""},
      {"https://hooks.example/", ""},
  };
  // Nothing here may reach the service: the client points at a closed port.
  apiclient::Client nowhere = apiclient::New("http://127.0.0.1:1", "tok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = endpointToken(base::Context::Background(), nowhere, c.text);
    if (c.token.empty()) {
      // The streamed value is evaluated only when the assertion fails, which is just when there is
      // a value to show.
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error().message(),
                "не похоже на адрес приёма: " + std::string(trimSpace(c.text)));
      // A refused address is no usage error, so exitCode falls through to 1 rather than 2.
      EXPECT_EQ(exitCode(got.error()), 1);
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.token);
    }
  }
}

// Blank text makes endpointToken ask the service for the list, and just one item settles the
// choice. In the table an empty token means a failure is expected, and an empty message leaves the
// wording unchecked.
TEST(EndpointToken, EmptyTextTakesTheOnlyEndpoint) {
  struct Case {
    std::string name;
    nettest::Reply reply;
    std::string token;
    std::string message;
    int exit = 0;
  };
  const std::vector<Case> cases = {
      {"one endpoint", json(200, kOne), "ab12cd34", "", 0},
      {"none", json(200, R"({"items":[]})"), "",
       "у аккаунта нет адресов — создайте адрес в кабинете", 1},
      {"items missing", json(200, "{}"), "", "у аккаунта нет адресов — создайте адрес в кабинете",
       1},
      {"two", json(200, kTwo), "",
       "укажите адрес: --endpoint <токен или адрес приёма>; адреса аккаунта — quillmar endpoints",
       2},
      {"token rejected", json(401, R"({"reason":"auth.invalid_token"})"), "", "", 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets its own server, so the count of seen requests below starts from zero.
    nettest::TestServer service([&](const nettest::Seen&) { return c.reply; });
    auto got =
        endpointToken(base::Context::Background(), apiclient::New(service.url(), "tok"), "  ");
    if (!c.token.empty()) {
      ASSERT_TRUE(got.has_value()) << got.error().message();
      EXPECT_EQ(*got, c.token);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    if (!c.message.empty()) {
      EXPECT_EQ(humanError(got.error()), c.message);
    }
    EXPECT_EQ(exitCode(got.error()), c.exit);
    // The message of this row carries a hint after the sentinel's own text, so the match shows
    // that the sentinel is wrapped, not replaced.
    if (c.exit == 2) {
      EXPECT_TRUE(base::is(got.error(), errEndpointRequired()));
    }
    ASSERT_EQ(service.seen().size(), 1u);
    EXPECT_EQ(service.seen()[0].target, "/api/v1/endpoints");
    EXPECT_EQ(service.seen()[0].header("Authorization"), "Bearer tok");
  }
}

// Surrounding blanks, a carriage return and a missing final line feed are tolerated, and letter
// case is folded for Cyrillic too. The rest of the line must be the bare word: a Cyrillic "д"
// followed by a Latin "a" is a no. Just the first line counts, so an empty line before "да"
// refuses.
TEST(ConfirmDelete, YesOnlyForTheYesWordsInAnyLetterCase) {
  struct Case {
    std::string input;
    bool yes;
  };
  const std::vector<Case> cases = {
      {"да\n", true},   {"ДА\n", true},          {"Да\n", true},     {"дА\r\n", true},
      {"д\n", true},    {"Д\n", true},           {"y\n", true},      {"Y\n", true},
      {"yes\n", true},  {"YeS\n", true},         {"  да  \n", true}, {"да", true},
      {"нет\n", false}, {"n\n", false},          {"\n", false},      {"", false},
      {"дa\n", false},  {"yes please\n", false}, {"ну да\n", false}, {"\nда\n", false},
  };
  // One server serves all rows, since the listed endpoint has no bearing on the answer; the pipe
  // is new for each row.
  nettest::TestServer service([](const nettest::Seen&) { return json(200, kOne); });
  apiclient::Client client = apiclient::New(service.url(), "tok");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    Input in(c.input);
    EXPECT_EQ(confirmDelete(base::Context::Background(), client, "ab12cd34", in.fd(),
                            [](std::string_view) {}),
              c.yes);
  }
}

// The creation date is shown in the local zone, so the zone is pinned to UTC to make 23:30-03:00
// come out as 2 September on any machine. A token absent from the list, or a list that fails with
// 500, leaves the bare token in the question, which is still asked.
TEST(ConfirmDelete, DescribesTheEndpointWhenTheListHasIt) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  struct Case {
    nettest::Reply list;
    std::string token;
    std::string description;
  };
  const std::vector<Case> cases = {
      {json(200, kTwo), "ab12cd34", "ab12cd34 (Магазин\\x1b[31m, создан 2026-09-02)"},
      {json(200, kTwo), "ef56", "ef56 (—, создан 2026-09-02)"},
      {json(200, kOne), "zz99", "zz99"},
      {json(500, R"({"reason":"internal.error"})"), "ab12cd34", "ab12cd34"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token);
    nettest::TestServer service([&](const nettest::Seen&) { return c.list; });
    Input in("нет\n");
    // Appended to, not assigned, so the comparison holds however many pieces the question arrives
    // in.
    std::string shown;
    EXPECT_FALSE(confirmDelete(base::Context::Background(), apiclient::New(service.url(), "tok"),
                               c.token, in.fd(), [&](std::string_view t) { shown += t; }));
    EXPECT_EQ(shown, "Удалить адрес " + c.description +
                         " вместе со всеми запросами? Это необратимо. [да/Нет]: ");
  }
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace quillmar::app
