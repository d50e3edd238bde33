// `quillmar export` against the sandbox: usage errors before any traffic, JSON Lines and HAR
// downloads to standard output, files, devices and pipes, the count and cap lines, and every
// way a download can fail leaving the old output file as it was.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "account_sandbox.h"
#include "support/process.h"

namespace quillmar::testsupport {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

const Millis kLimit{30000};
const std::string kBroken = "ошибка: выгрузка оборвалась, файл неполный — повторите: ";
// Stands in the target file beforehand, so a test can tell an untouched file from a replaced or
// truncated one.
const std::string kOld = "the old export\n";

// The value of a string member in compact JSON text.
std::string member(const std::string& json, const std::string& name) {
  // The opening quote belongs to the key, so only compact JSON matches: "token": "x" with a blank
  // gives an empty string.
  std::string key = "\"" + name + "\":\"";
  size_t at = json.find(key);
  if (at == std::string::npos) return {};
  at += key.size();
  return json.substr(at, json.find('"', at) - at);
}

size_t lineCount(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Names in `dir` that look like a temporary export file.
std::vector<std::string> partFiles(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    std::string name = e.path().filename().string();
    if (name.starts_with(".quillmar-") && name.ends_with(".part")) out.push_back(name);
  }
  return out;
}

bool waitUntil(const std::function<bool()>& ready, Millis limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!ready()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(Millis(10));
  }
  return true;
}

// A user of the sandbox's account with one endpoint, and the hooks the tests drive it with.
class ExportTest : public ::testing::Test {
 protected:
  explicit ExportTest(std::vector<std::string> sandboxArgs = {})
      : sandbox_(std::move(sandboxArgs)) {
    writeFile(home_.configFile(), "{\"server\":\"" + sandbox_.origin() + "\",\"token\":\"" +
                                      std::string(AccountSandbox::kToken) + "\"}");
    endpoint_ = member(sandbox_.post("/api/v1/endpoints", "{}", true), "token");
    EXPECT_FALSE(endpoint_.empty());
    dir_ = home_.root() / "out";
    fs::create_directories(dir_);
  }

  RunResult run(std::vector<std::string> args) const {
    args.insert(args.begin(), {"export", endpoint_});
    return testsupport::run(testpaths::kQuillmarExe, args, {.env = home_.env(), .timeout = kLimit});
  }

  void generate(int count, int bodyBytes = 64) const {
    std::string answer =
        sandbox_.post("/_sandbox/generate",
                      "{\"endpoint\":\"" + endpoint_ + "\",\"count\":" + std::to_string(count) +
                          ",\"body_bytes\":" + std::to_string(bodyBytes) + "}",
                      false);
    // A fatal failure leaves only this helper, not the test that called it.
    ASSERT_THAT(answer, HasSubstr("\"ok\":true")) << answer;
  }

  // Scripts the next export answer (see the sandbox's fault hooks).
  void fault(const std::string& members) const {
    // The text is spliced into JSON, so it has two layers of escapes: "\\n" in C++ source is \n in
    // JSON and a real line end in the body.
    std::string answer = sandbox_.post(
        "/_sandbox/faults",
        "{\"path\":\"/api/v1/endpoints/" + endpoint_ + "/export\"," + members + "}", false);
    ASSERT_EQ(answer, "{\"ok\":true}") << members;
  }

  // Empties the sandbox's log of received requests or its scripted faults.
  void clear(const std::string& hook) const {
    testsupport::run("/usr/bin/curl",
                     {"-sS", "-X", "DELETE", sandbox_.origin() + "/_sandbox/" + hook},
                     {.env = home_.env(), .timeout = Millis(10000)});
  }

  std::string received() const {
    // If curl fails, the text is empty and not {"items":[]}, so a broken look at the log can't
    // pass for "no requests".
    RunResult r =
        testsupport::run("/usr/bin/curl", {"-sS", sandbox_.origin() + "/_sandbox/received"},
                         {.env = home_.env(), .timeout = Millis(10000)});
    return r.out;
  }

  TempHome home_;
  AccountSandbox sandbox_;
  std::string endpoint_;
  fs::path dir_;
};

TEST_F(ExportTest, UsageErrorsComeBeforeAnyRequest) {
  struct Case {
    std::vector<std::string> args;
    std::string message;  // empty: accepted
  };
  // 3650 days are the limit in either unit. In hours that is 3650 * 24 = 87600, so "87600h" passes
  // and "87601h" is refused with a message of its own.
  const std::string days = "--since: ожидается от 1d до 3650d, получено ";
  // Start and end are compared as instants: 10:00+03:00 and 07:00Z are equal, and an empty period
  // is refused. A plain date means midnight UTC, so 2026-09-01 to 2026-09-01T00:00:01Z is one
  // second long and accepted. A time needs its zone; the refused one is quoted without the blanks
  // around it. --since combines with --to but not with --from. " HAR " is accepted, so blanks and
  // case don't matter in a format, though the message quotes "XML" as typed.
  const std::vector<Case> cases = {
      {{"--since", "0d"}, days + "\"0d\""},
      {{"--since", "3651d"}, days + "\"3651d\""},
      {{"--since", "3650x"},
       "--since: ожидается длительность вида 30m, 2h или 7d, получено \"3650x\""},
      {{"--since", "-2h"}, "--since: ожидается длительность вида 30m, 2h или 7d, получено \"-2h\""},
      {{"--since", "87601h"}, "--since: период больше 3650 дней, получено \"87601h\""},
      {{"--since", "2h", "--from", "2026-09-01"}, "укажите что-то одно: --since или --from"},
      {{"--from", "2026-09-08", "--to", "2026-09-08"},
       "начало периода должно быть раньше конца: --from < --to"},
      {{"--from", "2026-09-08T10:00:00+03:00", "--to", "2026-09-08T07:00:00Z"},
       "начало периода должно быть раньше конца: --from < --to"},
      {{"--from", "2026-9-1"},
       "--from: ожидается дата 2026-09-01 или время 2026-09-01T10:00:00+03:00, получено "
       "\"2026-9-1\""},
      {{"--to", " 2026-09-08T10:00:00 "},
       "--to: ожидается дата 2026-09-01 или время 2026-09-01T10:00:00+03:00, получено "
       "\"2026-09-08T10:00:00\""},
      {{"--format", "XML"}, "формат \"XML\" не поддерживается — нужен jsonl или har"},
      {{"--format", "xml", "-o", "out.har"},
       "формат \"xml\" не поддерживается — нужен jsonl или har"},
      {{"--limit", "-1"}, "--limit — целое неотрицательное число"},
      {{"--since", "3650d"}, ""},
      {{"--since", "87600h"}, ""},
      {{"--since", "2h", "--to", "2999-01-01"}, ""},
      {{"--since", "2h", "--to", "2026-01-01"},
       "начало периода должно быть раньше конца: --from < --to"},
      {{"--format", " HAR ", "--from", "2026-09-01", "--to", "2026-09-01T00:00:01Z"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // The log is emptied first, so what received() shows belongs to this case.
    clear("received");
    RunResult r = run(c.args);
    if (c.message.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_THAT(received(), HasSubstr("/export"));
      continue;
    }
    EXPECT_EQ(r.exitCode, 2);
    EXPECT_EQ(r.err, "ошибка: " + c.message + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(received(), "{\"items\":[]}");
  }
}

TEST_F(ExportTest, QueryCarriesThePeriodAndLimitInOrder) {
  // The flags are given as from, to, limit, format, but the query has them in alphabetical order.
  // The fraction .250 loses its last zero, the offset is kept, ":" and "+" are percent-encoded,
  // since a bare "+" in a query can be read as a blank, and the plain date becomes midnight UTC.
  RunResult r = run({"--from", "2026-09-01T10:00:00.250+03:00", "--to", "2026-09-08", "--limit",
                     "7", "--format", "har"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  // The sandbox's log writes "&" as \u0026.
  EXPECT_THAT(received(),
              HasSubstr("\"query_raw\":\"format=har\\u0026from=2026-09-01T10%3A00%3A00.25%2B03%3A00"
                        "\\u0026limit=7\\u0026to=2026-09-08T00%3A00%3A00Z\""));
}

TEST_F(ExportTest, DownloadsJSONLinesAndHARToStandardOutputAndFiles) {
  generate(3);
  // This output is the reference for the files below. To standard output there is no count line,
  // so standard error stays empty.
  RunResult toStdout = run({});
  ASSERT_EQ(toStdout.exitCode, 0) << toStdout.err;
  EXPECT_EQ(toStdout.err, "");
  EXPECT_EQ(lineCount(toStdout.out), 3u);
  EXPECT_THAT(toStdout.out, StartsWith("{\"id\":1,\"received_at\":"));
  EXPECT_THAT(toStdout.out, HasSubstr("\n{\"id\":3,"));
  EXPECT_THAT(toStdout.out, HasSubstr("\"body_base64\":"));

  struct Case {
    std::string name;
    std::vector<std::string> flags;
    bool har;
  };
  // The format follows the extension in upper or lower case, and --format decides where the two
  // differ or the name has no extension. The long name has 234 + 6 = 240 characters; ".quillmar-",
  // a dash and ".part" would add 16 and pass the usual limit of 255, so the temporary name can't
  // carry all of it.
  const std::vector<Case> cases = {
      {"requests.jsonl", {}, false},
      {"requests.HAR", {}, true},
      {"requests.har", {"--format", "jsonl"}, false},
      {"plain", {"--format", "har"}, true},
      // A long name still leaves room in the name-length limit for the temporary file's.
      {std::string(234, 'n') + ".jsonl", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = dir_ / c.name;
    writeFile(out, kOld);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-o", out.string()});
    RunResult r = run(args);
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "выгружено: 3 запроса в " + out.string() + "\n");
    std::string got = readFile(out);
    if (c.har) {
      EXPECT_THAT(got, StartsWith("{\"log\":{\"version\":\"1.2\",\"creator\":"));
    } else {
      EXPECT_EQ(got, toStdout.out);
    }
    EXPECT_EQ(fileMode(out), 0600);
    EXPECT_THAT(partFiles(dir_), ::testing::IsEmpty());
  }

  RunResult harOut = run({"--format", "har"});
  ASSERT_EQ(harOut.exitCode, 0) << harOut.err;
  EXPECT_EQ(harOut.out, readFile(dir_ / "plain"));
}

TEST_F(ExportTest, CountLineUsesTheRussianPluralForms) {
  generate(25);
  // The last digit picks the form: 1 and 21 take "запрос", 3 and 22 "запроса", 5 and 25
  // "запросов". 11 and 12 are the exception: they end in 1 and 2 yet take "запросов".
  for (auto [limit, words] : std::vector<std::pair<int, std::string>>{{1, "1 запрос"},
                                                                      {3, "3 запроса"},
                                                                      {5, "5 запросов"},
                                                                      {11, "11 запросов"},
                                                                      {12, "12 запросов"},
                                                                      {21, "21 запрос"},
                                                                      {22, "22 запроса"},
                                                                      {25, "25 запросов"}}) {
    fs::path out = dir_ / "r.jsonl";
    RunResult r = run({"--limit", std::to_string(limit), "-o", out.string()});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "выгружено: " + words + " в " + out.string() + "\n");
    // The newest requests, oldest first.
    std::string got = readFile(out);
    // Of ids 1 to 25 a limit of 3 leaves 23, 24 and 25, so the first line has 25 - 3 + 1 = 23.
    EXPECT_THAT(got, StartsWith("{\"id\":" + std::to_string(25 - limit + 1) + ","));
  }
}

// The cap is a start option of the sandbox, so this test needs a fixture of its own.
class CappedExport : public ExportTest {
 protected:
  CappedExport() : ExportTest({"--max-export", "5"}) {}
};

TEST_F(CappedExport, WarnsOnlyWhenTheAnnouncedCapIsReached) {
  generate(7);
  const std::string warning =
      "внимание: выгружено 5 запросов — это потолок одной выгрузки; более старые запросы периода "
      "не вошли — сузьте период (--from/--to)\n";
  // Seven requests are stored and five may leave, so ids 3 to 7 arrive. The export counts as a
  // success, and the warning goes to standard error, out of the data.
  RunResult atCap = run({});
  EXPECT_EQ(atCap.exitCode, 0);
  EXPECT_EQ(lineCount(atCap.out), 5u);
  EXPECT_THAT(atCap.out, StartsWith("{\"id\":3,"));
  EXPECT_EQ(atCap.err, warning);

  fs::path out = dir_ / "r.har";
  RunResult harAtCap = run({"-o", out.string()});
  EXPECT_EQ(harAtCap.err, "выгружено: 5 запросов в " + out.string() + "\n" + warning);

  // Three older requests are left out here too, but the user's own limit did that, so nothing is
  // said.
  RunResult below = run({"--limit", "4"});
  EXPECT_EQ(below.exitCode, 0);
  EXPECT_EQ(lineCount(below.out), 4u);
  EXPECT_EQ(below.err, "");

  // Without the header no cap is known, however many requests come.
  fault("\"status\":200,\"chunks\":[\"{}\\n{}\\n{}\\n{}\\n{}\\n{}\\n\"]");
  RunResult unknown = run({});
  EXPECT_EQ(unknown.exitCode, 0);
  EXPECT_EQ(lineCount(unknown.out), 6u);
  EXPECT_EQ(unknown.err, "");
}

TEST_F(ExportTest, EmptyExports) {
  // An empty JSON Lines file is a valid result, so zero bytes replace the old content.
  fs::path jsonl = dir_ / "empty.jsonl";
  writeFile(jsonl, kOld);
  RunResult r = run({"-o", jsonl.string()});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "выгружено: 0 запросов в " + jsonl.string() + "\n");
  EXPECT_EQ(readFile(jsonl), "");

  // A HAR document with nothing in it is not a HAR document.
  fs::path har = dir_ / "empty.har";
  writeFile(har, kOld);
  fault("\"status\":200,\"chunks\":[]");
  // The status is 200 and the body is empty; the check of the document, not the status, makes this
  // fail before the old file is touched.
  RunResult h = run({"-o", har.string()});
  EXPECT_EQ(h.exitCode, 1);
  EXPECT_EQ(h.err, kBroken + "json: unexpected end of input\n");
  EXPECT_EQ(readFile(har), kOld);
  EXPECT_THAT(partFiles(dir_), ::testing::IsEmpty());
}

TEST_F(ExportTest, FailedDownloadsKeepTheOldFile) {
  // 50 bodies of 512 bytes are 25600 bytes, so a cut after 3000 falls well inside the stream.
  generate(50, 512);
  struct Case {
    std::string name;
    std::string fault;  // members of the scripted fault
    std::vector<std::string> flags;
    std::string err;  // after kBroken; empty: anything that is not the clean end
  };
  // The count in the third case follows from its body: four "{}" lines are 12 bytes, and with 6
  // remaining half of them were sent. A chunked answer has no length to fall short of, so there
  // the absent end marker is the sign. JSON Lines has no closing token, so a stream that ends in
  // good order is wrong only when its last line is unfinished; HAR is checked as a document, so
  // its shape counts as well.
  const std::vector<Case> cases = {
      // The answer's head arrives first; the cut comes with the first piece of the body.
      {"connection cut mid-stream", "\"cut_after\":3000,\"delay_ms\":200", {}, ""},
      {"HAR connection cut mid-stream",
       "\"cut_after\":3000,\"delay_ms\":200",
       {"--format", "har"},
       ""},
      // The head and the first lines come together with the cut: the failure is still the body's.
      {"cut at once, shorter than its length",
       "\"status\":200,\"body\":\"{}\\n{}\\n{}\\n{}\\n\",\"drop\":true",
       {},
       "net: response body cut short: transfer closed with 6 bytes remaining to read\n"},
      {"cut at once, chunked without its end",
       "\"status\":200,\"chunks\":[\"{}\\n{}\\n{}\\n\"],\"cut_after\":4",
       {},
       "net: response body cut short: transfer closed with outstanding read data remaining\n"},
      {"clean end mid-line",
       "\"chunks\":[\"{\\\"id\\\":1}\\n{\\\"id\\\"\"]",
       {},
       "export stream ended mid-line\n"},
      {"not a HAR document",
       "\"chunks\":[\"[1,2]\"]",
       {"--format", "har"},
       "unexpected HAR token [, want {\n"},
      {"HAR log that is not an object",
       "\"chunks\":[\"{\\\"log\\\":\\\"x\\\"}\"]",
       {"--format", "har"},
       "unexpected HAR token x, want {\n"},
      {"HAR cut after the entries",
       "\"chunks\":[\"{\\\"log\\\":{\\\"entries\\\":[{},{}]\"]",
       {"--format", "har"},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path out = dir_ / "requests.out";
    writeFile(out, kOld);
    fault(c.fault);
    std::vector<std::string> args = c.flags;
    args.insert(args.end(), {"-o", out.string()});
    RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_THAT(r.err, StartsWith(kBroken));
    if (c.err.empty()) {
      // Without an exact text to compare, the message must at least not be the one for a JSON
      // Lines stream that ended within a line.
      EXPECT_THAT(r.err, Not(HasSubstr("mid-line")));
    } else {
      EXPECT_EQ(r.err, kBroken + c.err);
    }
    EXPECT_EQ(readFile(out), kOld);
    EXPECT_THAT(partFiles(dir_), ::testing::IsEmpty());
  }

  // To standard output the bytes already written stay; the failure is the same.
  fault("\"chunks\":[\"{}\\n{\"]");
  RunResult r = run({});
  EXPECT_EQ(r.out, "{}\n{");
  EXPECT_EQ(r.err, kBroken + "export stream ended mid-line\n");
}

TEST_F(ExportTest, ReadOnlyDirectoryKeepsTheOldFile) {
  generate(2);
  fs::path ro = dir_ / "ro";
  fs::create_directories(ro);
  fs::path out = ro / "requests.jsonl";
  writeFile(out, kOld);
  // The superuser writes through permission bits; an immutable directory stops it too.
  bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(testsupport::run("/usr/bin/chattr", {"+i", ro.string()}).exitCode, 0);
  } else {
    // Reading and entering stay allowed, creating a file doesn't. The old file itself is still
    // writable, so a client that wrote straight into it would succeed; one that needs a temporary
    // file beside it fails here.
    fs::permissions(ro, fs::perms::owner_read | fs::perms::owner_exec);
  }
  RunResult r = run({"-o", out.string()});
  // The directory is unlocked before any check, so that the temporary home can be removed even
  // when one fails.
  if (root) {
    testsupport::run("/usr/bin/chattr", {"-i", ro.string()});
  } else {
    fs::permissions(ro, fs::perms::owner_all);
  }
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_THAT(r.err, StartsWith("ошибка: open " + ro.string() + "/.quillmar-requests.jsonl-"));
  EXPECT_THAT(r.err, HasSubstr(".part: "));
  EXPECT_EQ(readFile(out), kOld);
  EXPECT_THAT(partFiles(ro), ::testing::IsEmpty());
}

// A download that takes a while: many small pieces a little apart.
std::string slowPieces() {
  std::string pieces;
  // A comma goes before each piece but the first. With 100 ms between them the 100 pieces take
  // about 10 seconds, long enough to interrupt the client or to see its progress.
  for (int i = 0; i < 100; ++i)
    pieces += std::string(i ? "," : "") + "\"{\\\"n\\\":" + std::to_string(i) + "}\\n\"";
  return "\"chunks\":[" + pieces + "],\"delay_ms\":100";
}

TEST_F(ExportTest, InterruptAndKillDuringTheDownloadKeepTheOldFile) {
  fs::path out = dir_ / "requests.jsonl";
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "SIGKILL" : "Ctrl+C");
    writeFile(out, kOld);
    fault(slowPieces());
    Process p(testpaths::kQuillmarExe, {"export", endpoint_, "-o", out.string()},
              {.env = home_.env(), .timeout = kLimit});
    // Wait until part of the export is on disk beside the old file.
    ASSERT_TRUE(waitUntil(
        [&] {
          // One piece such as {"n":0} with its line end is 8 bytes, so more than 10 means that a
          // second piece has been written and the download is under way.
          for (const std::string& name : partFiles(dir_)) {
            std::error_code ec;
            if (fs::file_size(dir_ / name, ec) > 10) return true;
          }
          return false;
        },
        Millis(10000)));
    if (kill) {
      // SIGKILL can't be caught, so no cleanup is expected: the temporary file may stay and is
      // removed here by hand. The old file survives since the target isn't touched until the
      // export is complete.
      p.signal(SIGKILL);
      RunResult end = p.wait(Millis(5000));
      EXPECT_EQ(end.signal, SIGKILL);
      EXPECT_EQ(readFile(out), kOld);
      for (const std::string& name : partFiles(dir_)) fs::remove(dir_ / name);
    } else {
      // Ctrl+C is handled by the client: it ends by itself with code 1 and its own message, and
      // takes the temporary file away.
      p.interrupt();
      RunResult end = p.wait(Millis(5000));
      EXPECT_FALSE(end.timedOut);
      EXPECT_EQ(end.exitCode, 1);
      EXPECT_EQ(end.err, "ошибка: выгрузка прервана\n");
      EXPECT_EQ(readFile(out), kOld);
      EXPECT_THAT(partFiles(dir_), ::testing::IsEmpty());
    }
    clear("faults");
  }
}

TEST_F(ExportTest, DevicesAndPipesAreWrittenInPlace) {
  generate(3);
  RunResult plain = run({});
  ASSERT_EQ(plain.exitCode, 0);

  RunResult dev = run({"-o", "/dev/stdout"});
  EXPECT_EQ(dev.exitCode, 0) << dev.err;
  EXPECT_EQ(dev.out, plain.out);
  EXPECT_EQ(dev.err, "выгружено: 3 запроса в /dev/stdout\n");

  fs::path fifo = dir_ / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string got;
  // Opening a pipe blocks until its other end is opened too, so the reader needs a thread of its
  // own while the client writes.
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    got.assign(std::istreambuf_iterator<char>(in), {});
  });
  RunResult r = run({"-o", fifo.string()});
  // The reader ends when the client closes the pipe; only after join() may "got" be read here.
  reader.join();
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(got, plain.out);
  EXPECT_EQ(r.err, "выгружено: 3 запроса в " + fifo.string() + "\n");
  EXPECT_THAT(partFiles(dir_), ::testing::IsEmpty());
}

TEST_F(ExportTest, ProgressLineOnlyOnATerminal) {
  fs::path out = dir_ / "requests.jsonl";
  fault(slowPieces());
  // The same command through run() prints the count line alone; the terminal is what brings the
  // progress line.
  PtyProcess p(testpaths::kQuillmarExe, {"export", endpoint_, "-o", out.string()},
               {.env = home_.env(), .timeout = kLimit});
  RunResult end = p.wait(kLimit);
  EXPECT_EQ(end.exitCode, 0) << end.out;
  EXPECT_THAT(end.out, HasSubstr("\rвыгружается: "));
  // The terminal turns "\n" into "\r\n", hence the ending expected below.
  EXPECT_THAT(end.out, HasSubstr(" запросов, "));
  // The progress line is erased before the final line.
  EXPECT_THAT(end.out,
              ::testing::EndsWith("\r\x1b[Kвыгружено: 100 запросов в " + out.string() + "\r\n"));
}

TEST_F(ExportTest, HARPassesTheValidator) {
  const std::string ingest = sandbox_.origin() + "/t/" + endpoint_;
  fs::path binary = dir_ / "binary.bin";
  // The length is given because the text starts with a zero byte, at which a plain C string would
  // end: 4 bytes and the 9 of " not text" make 13.
  writeFile(binary, std::string("\x00\xff\xfe\x01 not text", 13));
  const std::vector<std::vector<std::string>> sends = {
      {"-H", "Content-Type: text/plain", "--data-binary", "hello, text"},
      {"-H", "Content-Type: application/json", "--data-binary", "{\"a\":[1,2],\"b\":\"<&>\"}"},
      {"-H", "Content-Type: application/octet-stream", "--data-binary", "@" + binary.string()},
      {"-X", "GET", "-H", "X-Repeat: one", "-H", "X-Repeat: two"},
  };
  for (std::vector<std::string> args : sends) {
    args.insert(args.begin(), "-sS");
    args.push_back(ingest + "/hook?a=1&a=2&b=%C3%A9");
    ASSERT_EQ(testsupport::run("/usr/bin/curl", args, {.env = home_.env()}).exitCode, 0);
  }
  fs::path har = dir_ / "requests.har";
  RunResult r = run({"-o", har.string()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "выгружено: 4 запроса в " + har.string() + "\n");
  std::string doc = readFile(har);
  EXPECT_THAT(doc, HasSubstr("\"text\":\"hello, text\""));
  // The byte 0xFF can't occur in UTF-8, so the body is stored as base64: 00 FF FE becomes "AP/+".
  EXPECT_THAT(doc, HasSubstr("\"text\":\"AP/+ASBub3QgdGV4dA==\",\"encoding\":\"base64\""));
  EXPECT_THAT(
      doc,
      HasSubstr(
          "{\"name\":\"X-Repeat\",\"value\":\"one\"},{\"name\":\"X-Repeat\",\"value\":\"two\"}"));
  EXPECT_THAT(
      doc, HasSubstr(
               "\"queryString\":[{\"name\":\"a\",\"value\":\"1\"},{\"name\":\"a\",\"value\":\"2\"},"
               "{\"name\":\"b\",\"value\":\"é\"}]"));

  // With "node -e" there is no script path, so process.argv[1] is the first argument after the
  // script, here the HAR file. A rejected promise prints the errors and exits with 1.
  const std::string script =
      "const v = require('har-validator');"
      "const doc = JSON.parse(require('fs').readFileSync(process.argv[1], 'utf8'));"
      "v.har(doc).then(() => console.log('valid'), e => { console.log(JSON.stringify(e.errors || "
      "e.message)); "
      "process.exit(1); });";
  Env env = home_.env();
  // The script has no file of its own to search from, so require() is told where the module is
  // installed.
  env["NODE_PATH"] = std::string(testpaths::kTestNode) + "/node_modules";
  RunResult v = testsupport::run("/usr/bin/env", {"node", "-e", script, har.string()},
                                 {.env = env, .timeout = kLimit});
  EXPECT_EQ(v.exitCode, 0) << v.out << v.err;
  EXPECT_EQ(v.out, "valid\n");
}

}  // namespace
}  // namespace quillmar::testsupport
