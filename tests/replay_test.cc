// `quillmar replay` against the sandbox, replaying to nginx, which answers with what it saw.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "history_sandbox.h"

namespace quillmar::testsupport {
namespace {

using ::testing::HasSubstr;

// Expected when the request number or --target is absent; the refusal cases use it for a request
// number of 0 as well.
const std::string kNeedBoth =
    "ошибка: нужны номер запроса и --target: quillmar replay 42 --target http://localhost:3000\n";

// Each test starts with one captured request, so number 1 names it. A skip in SetUp() also keeps
// the test body from running.
class Replay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!nginx_.running()) GTEST_SKIP() << "nginx did not start";
    s_.send("/orders?a=1", "payload", {"X-Signature: s1", "X-Mode: a", "Accept-Encoding: gzip"});
    path_ = "/t/" + s_.token() + "/orders?a=1";
  }
  // The result line's pattern for a replay of request 1 answered by nginx with `size`.
  std::string resultLine(const std::string& size) const {
    // This text is a regular expression, so the address goes through quoted() while `size` is
    // inserted as it is and must hold no special characters. The duration part takes "12ms" as
    // well as "1.5s".
    return "POST " + quoted(nginx_.origin() + path_) + R"( → 200 OK за \d+(\.\d+)?m?s, )" + size +
           "\n";
  }
  static std::string quoted(std::string text) {
    // In the replacement `$&` stands for the matched character, so "a.b?c" becomes "a\.b\?c".
    return std::regex_replace(text, std::regex(R"([.?*+()\[\]{}|^$\\])"), R"(\$&)");
  }

  EchoNginx nginx_;
  HistorySandbox s_;
  std::string path_;
};

TEST_F(Replay, ResultLineAndBodyForEveryWayOfNamingTheRequest) {
  std::string echo =
      "POST " + path_ + " host=127.0.0.1:" + nginx_.origin().substr(17) + " mode=[a] sig=s1";
  // The last form shows that --id names the request and a stray positional argument beside it
  // changes nothing.
  for (std::vector<std::string> args :
       {std::vector<std::string>{"#1"}, {"1"}, {"--id", "1", "zzz"}}) {
    args.insert(args.begin(), "replay");
    // The target ends in a slash here, while the expected line has origin and path joined by a
    // single one.
    args.insert(args.end(), {"--target", nginx_.origin() + "/", "--show-body"});
    RunResult r = s_.quillmar(args);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    std::string size = std::to_string(echo.size()) + " Б";
    // regex_match must cover the whole output, so an extra line anywhere fails the test. The
    // expected size counts the echo without the newline that ends the output.
    EXPECT_TRUE(std::regex_match(r.out, std::regex(resultLine(size) + quoted(echo) + "\n")))
        << r.out;
  }
}

TEST_F(Replay, HeaderOverrides) {
  // nginx answers with the host it was asked for, while the connection went to its own port.
  RunResult r = s_.quillmar({"replay", "1", "--target", nginx_.origin(), "--show-body", "--header",
                             "Host=localhost:8080", "--header", "X-Mode=  b"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("\nPOST " + path_ + " host=localhost:8080 mode=[b] sig=s1\n"));

  // A receiver drops the white space after the colon; on the wire the value keeps its spaces.
  RecordingTarget recorder;
  r = s_.quillmar({"replay", "1", "--target", recorder.origin(), "--header", "X-Mode=  b"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // An assertion that stops the test, because the next line reads the first element.
  ASSERT_EQ(recorder.heads().size(), 1u);
  // Three spaces: the separator after the colon and the two that begin the value.
  EXPECT_THAT(recorder.heads()[0], HasSubstr("\r\nX-Mode:   b\r\n"));

  // A header with an empty name is refused as a usage error.
  r = s_.quillmar({"replay", "1", "--target", nginx_.origin(), "--header", "=x"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_THAT(r.err, HasSubstr("ожидается Имя=Значение, получено \"=x\""));
}

TEST_F(Replay, ReadsAtMostTheReplayLimit) {
  RunResult r = s_.quillmar({"replay", "1", "--target", nginx_.origin(), "--show-body"},
                            {{"QUILLMAR_MAX_REPLAY_BYTES", "5"}});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // Five bytes of the echo are "POST " with its trailing space, so the path after it must be gone.
  EXPECT_TRUE(std::regex_match(r.out, std::regex(resultLine("5 Б") + "POST \n"))) << r.out;
}

TEST_F(Replay, RefusalsAndTheirExitCodes) {
  // Expected codes: 2 for unusable or absent arguments, 1 for a malformed target, 5 for a number
  // that is not stored, 3 for a target that does not answer.
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // exact, or the start when it ends with "…"
  } cases[] = {
      {{"abc", "--target", "http://localhost:3000"},
       2,
       "ошибка: номер запроса — число из ленты, а не \"abc\"\n"},
      {{"#", "--target", "http://localhost:3000"},
       2,
       "ошибка: номер запроса — число из ленты, а не \"#\"\n"},
      {{"1"}, 2, kNeedBoth},
      {{"0", "--target", "http://localhost:3000"}, 2, kNeedBoth},
      {{"--target", "http://localhost:3000"}, 2, kNeedBoth},
      {{"1", "--target", "localhost:3000"},
       1,
       "ошибка: некорректная цель \"localhost:3000\": нужен http(s)://хост[:порт]\n"},
      {{"99", "--target", "http://localhost:3000"}, 5, "ошибка: адрес или запрос не найден…"},
      {{"1", "--target", "http://127.0.0.1:" + std::to_string(freePort())},
       3,
       "ошибка: цель не ответила: …"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), "replay");
    RunResult r = s_.quillmar(args);
    EXPECT_EQ(r.exitCode, c.code) << args[1] << ": " << r.err;
    // The ellipsis takes several bytes in UTF-8, so its length is measured and not assumed to be 1
    // when it is cut off.
    if (c.err.ends_with("…")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - std::string("…").size())))
          << r.err;
    } else {
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    }
    // A refusal writes to standard error alone, which keeps piped output empty.
    EXPECT_EQ(r.out, "") << args[1];
  }
}

TEST(ReplayTruncated, WarnsAndSendsTheStoredPart) {
  EchoNginx nginx;
  if (!nginx.running()) GTEST_SKIP() << "nginx did not start";
  // A limit of 4 against a body of ten bytes makes the sandbox store a cut request.
  HistorySandbox s({"--max-body", "4"});
  s.send("/cut", "0123456789");
  RunResult r = s.quillmar({"replay", "1", "--target", nginx.origin()});
  // Truncation is only a warning: the replay still goes out and succeeds.
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(
      r.err,
      "внимание: тело запроса было обрезано лимитом тарифа — повторяется сохранённая часть\n");
  EXPECT_THAT(r.out, HasSubstr(" → 200 OK за "));
}

}  // namespace
}  // namespace quillmar::testsupport
