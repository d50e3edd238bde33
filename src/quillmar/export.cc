// The export command: downloads an endpoint's stored requests of a period as JSON Lines or
// HAR 1.2, counts them on the way and replaces the output file only with a complete download.
#include "quillmar/export.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <optional>

#include "base/duration.h"
#include "base/files.h"
#include "base/output.h"
#include "base/printf.h"
#include "base/strings.h"
#include "cli/progress.h"
#include "cli/terminal.h"
#include "cli/usage.h"
#include "quillmar/account.h"

namespace quillmar::app {

namespace {

constexpr int64_t kMaxSinceDays = 3650;
// What --format takes; shell completion offers the same words.
constexpr std::array<std::string_view, 2> kFormats = {"jsonl", "har"};
constexpr base::Duration kDay = std::chrono::hours(24);

// Everything here ends up after "файл неполный — повторите:", so it names the file and the
// operation the way the system reports them.
base::Error fileError(std::string_view op, std::string_view path, int errnum) {
  // The number comes in as an argument because building the message may itself change errno.
  return base::Errorf("{} {}: {}", op, path, std::strerror(errnum));
}

// The extension of a path: from the last "." after the last slash or backslash.
std::string_view extension(std::string_view path) {
  // Cutting at the separator first keeps a dot in a directory name out of the result: "out.d/dump"
  // has no extension, while "out.d/dump.har" gives ".har".
  size_t sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = name.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : name.substr(dot);
}

// A date of exactly four, two and two digits: 2026-09-01.
std::optional<std::array<int, 3>> bareDate(std::string_view text) {
  // The length is tested first, which makes the indexes 4 and 7 valid.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::array<int, 3> parts{};
  const std::array<std::pair<size_t, size_t>, 3> at{{{0, 4}, {5, 2}, {8, 2}}};
  for (size_t i = 0; i < 3; ++i) {
    std::string_view digits = text.substr(at[i].first, at[i].second);
    // Digits are checked beforehand because from_chars accepts a minus sign: "2026--1-01" has its
    // dashes in the right places and would give month -1. After this check the conversion cannot
    // fail, as four digits fit an int. Whether the month and day exist is not examined here.
    if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
    std::from_chars(digits.data(), digits.data() + digits.size(), parts[i]);
  }
  return parts;
}

// The response body as the byte source of the copy.
class ResponseSource final : public json::ByteSource {
 public:
  // Keeps a reference, so the response must outlive this source.
  explicit ResponseSource(net::Response& r) : r_(r) {}
  base::Result<size_t> read(char* buf, size_t size) override { return r_.read(buf, size); }

 private:
  net::Response& r_;
};

// The request is made before the output is opened, so a refused export leaves the file system
// untouched. After that the copy, the finishing of the file and the messages follow in this order,
// and a success message appears only when both earlier steps succeeded.
base::Status exportFromServer(const base::Context& ctx, const apiclient::Client& client,
                              std::string_view endpoint, const std::string& out,
                              const apiclient::ExportQuery& query) {
  auto download = client.Export(ctx, endpoint, query);
  if (!download) return download.error();
  ExportTally tally;
  base::Error err;
  {
    ResponseSource body(download->Body);
    if (out.empty()) {
      // Standard output gets no progress callback and no finish step; the descriptor is left open,
      // as it belongs to the process.
      FdSink dest(STDOUT_FILENO);
      err = copyExport(body, dest, query.Format, tally, {});
    } else {
      auto file = openExportFile(out);
      if (!file) return file.error();
      // Not over a device or pipe: that may be the very terminal the line would be drawn on.
      cli::ProgressLine progress(std::chrono::milliseconds(250), file->temp.has_value());
      auto start = std::chrono::steady_clock::now();
      err = copyExport(body, *file, query.Format, tally, [&] {
        progress.update([&] {
          double seconds =
              std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
          double mb = static_cast<double>(tally.bytes) / (1024.0 * 1024.0);
          // The tally is captured by reference and updated before each callback, so the line shows
          // the current state: 3145728 bytes after 2 seconds give 3.0 and 1.5 per second. The test
          // for zero avoids a division when no time has passed on the clock.
          return fmt::format("выгружается: {:.1f} МБ, {}, {:.1f} МБ/с", mb,
                             requestsCount(tally.requests), seconds > 0 ? mb / seconds : 0.0);
        });
      });
      progress.erase();
      // A failed copy makes finish drop the temporary file, and a failed commit becomes the error
      // reported below, so neither ends in a success message.
      err = file->finish(err);
    }
    download->Body.close();
  }
  if (err) {
    // A cancelled context also surfaces as a failed copy, so it is asked first; otherwise an
    // interruption by the user would read as a broken download.
    if (ctx.err()) return base::Error::New("выгрузка прервана");
    return base::Errorf("выгрузка оборвалась, файл неполный — повторите: {}", err);
  }
  if (!out.empty()) {
    base::writeStderr(base::formatf("выгружено: %s в %s\n", requestsCount(tally.requests), out));
  }
  // A count equal to the cap warns too, since a period holding exactly that many requests cannot
  // be told from one that was cut. A cap of zero or less turns the warning off.
  if (download->Cap > 0 && tally.requests >= download->Cap) {
    base::writeStderr(base::formatf(
        "внимание: выгружено %s — это потолок одной выгрузки; более старые запросы периода не "
        "вошли — сузьте период (--from/--to)\n",
        requestsCount(tally.requests)));
  }
  return {};
}

}  // namespace

// The full time is tried first, then the bare date. In a +03:00 zone "2026-09-01" means
// 2026-08-31T21:00:00Z. A date for which no local midnight is found ends in the same usage error
// as unreadable text.
base::Result<base::Time> parsePeriodTime(std::string_view text, std::string_view name) {
  text = trimSpace(text);
  if (auto t = base::parseRFC3339(text)) return *t;
  if (auto date = bareDate(text)) {
    if (auto t = base::Time::LocalMidnight((*date)[0], (*date)[1], (*date)[2])) return *t;
  }
  return base::fail(
      cli::usagef("%s: ожидается дата 2026-09-01 или время 2026-09-01T10:00:00+03:00, получено %q",
                  name, text));
}

// Text ending in "d" is handled here and never reaches the duration parser, so days cannot be
// mixed with other units: "1h2d" stops at the "h" and is refused.
base::Result<base::Duration> parseSince(std::string_view text) {
  text = trimSpace(text);
  if (text.ends_with('d')) {
    std::string_view digits = text.substr(0, text.size() - 1);
    int64_t days = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), days);
    bool whole = !digits.empty() && digits.front() != '-' && ec == std::errc() &&
                 end == digits.data() + digits.size();
    // The range is tested before the multiplication, which therefore cannot overflow: even in
    // nanoseconds 3650 days are about 3.2e17, well within 64 bits. "1d" and "3650d" pass, "0d" and
    // "3651d" do not.
    if (!whole || days < 1 || days > kMaxSinceDays) {
      return base::fail(
          cli::usagef("--since: ожидается от 1d до %dd, получено %q", kMaxSinceDays, text));
    }
    return days * kDay;
  }
  auto d = base::parseDuration(text);
  if (!d || d->count() <= 0) {
    return base::fail(
        cli::usagef("--since: ожидается длительность вида 30m, 2h или 7d, получено %q", text));
  }
  // The same ceiling as for days, in other units: "87600h" is exactly 3650 days and passes,
  // "87601h" is refused.
  if (*d > kMaxSinceDays * kDay) {
    return base::fail(
        cli::usagef("--since: период больше %d дней, получено %q", kMaxSinceDays, text));
  }
  return *d;
}

// The current time is a parameter, so one value of `now` gives one result for --since. Either end
// of the period may stay unset.
base::Result<apiclient::ExportQuery> exportQuery(const cli::FlagSet& flags, base::Time now,
                                                 const ExportFlags& f) {
  apiclient::ExportQuery q;
  q.Format = base::lowerASCII(trimSpace(f.format));
  // isSet tells a typed "jsonl" from the default one: "-o dump.HAR" alone selects har, while
  // adding "--format jsonl" keeps jsonl.
  if (!flags.isSet("format") && base::equalFoldASCII(extension(f.out), ".har")) q.Format = "har";
  if (std::ranges::find(kFormats, q.Format) == kFormats.end()) {
    return base::fail(cli::usagef("формат %q не поддерживается — нужен jsonl или har", f.format));
  }
  if (f.limit < 0) return base::fail(cli::usagef("--limit — целое неотрицательное число"));
  q.Limit = f.limit;
  if (!f.since.empty()) {
    if (!f.from.empty()) return base::fail(cli::usagef("укажите что-то одно: --since или --from"));
    auto d = parseSince(f.since);
    if (!d) return base::fail(d.error());
    q.From = now.add(-*d);
  }
  if (!f.from.empty()) {
    auto t = parsePeriodTime(f.from, "--from");
    if (!t) return base::fail(t.error());
    q.From = *t;
  }
  if (!f.to.empty()) {
    auto t = parsePeriodTime(f.to, "--to");
    if (!t) return base::fail(t.error());
    q.To = *t;
  }
  // This also catches --since combined with --to: at 12:00, "2h" starts the period at 10:00, so an
  // end at 09:00 is refused. Equal bounds are refused as well, because the end is exclusive and
  // the period would be empty.
  if (q.From && q.To && !(*q.From < *q.To)) {
    return base::fail(cli::usagef("начало периода должно быть раньше конца: --from < --to"));
  }
  return q;
}

// A Status tests true when it holds an error, so the branch is the failure path.
base::Status FdSink::write(std::string_view data) {
  if (base::Status err = base::writeFull(fd_, data)) return base::Errorf("write: {}", err);
  return {};
}

base::Result<exportFile> openExportFile(const std::string& out) {
  exportFile file;
  file.out = out;
  struct stat st {};
  // stat follows links, so a link to a device is written in place like the device itself. A path
  // that does not exist fails stat and takes the temporary file route, as a regular file does.
  if (::stat(out.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    // Without O_CREAT, a device or pipe that vanished since the check gives an error instead of a
    // new regular file. A directory also ends here, since it cannot be opened for writing.
    file.f = ::open(out.c_str(), O_WRONLY | O_CLOEXEC);
    if (file.f < 0) return base::fail(fileError("open", out, errno));
    return file;
  }
  // A symbolic link to a file is replaced, not written through.
  auto temp = base::AtomicFile::Create(out);
  if (!temp) return base::fail(temp.error());
  file.temp.emplace(std::move(*temp));
  return file;
}

base::Status exportFile::write(std::string_view data) {
  return temp ? temp->write(data) : FdSink(f).write(data);
}

// The first error wins. Afterwards neither a temporary file nor an open descriptor is held, so a
// second call reports EINVAL rather than closing a descriptor number that may have been reused.
base::Status exportFile::finish(base::Error copyErr) {
  if (temp) {
    // The commit is skipped after a failed copy, so whatever `out` held before stays in place.
    base::Error err = copyErr ? copyErr : temp->commit();
    temp.reset();  // removes the file when it was not installed
    return err;
  }
  base::Error err = copyErr;
  if (f < 0) return err ? err : fileError("close", out, EINVAL);
  // close comes first in the condition so that it runs even after a failed copy; its own failure
  // counts just when there is no earlier error.
  if (::close(f) != 0 && !err) err = fileError("close", out, errno);
  f = -1;
  return err;
}

// Flags and the period are checked before the client is built and before endpointToken may query
// the service, so a mistyped option costs no request.
base::Error exportCmd(const base::Context& ctx, const Args& args) {
  cli::FlagSet fs("export");
  std::string server, endpoint;
  ExportFlags f;
  serverFlag(fs, server);
  fs.stringVar(endpoint, "endpoint", "",
               "токен или адрес приёма (если адрес один — можно не указывать)");
  fs.stringVar(f.out, "o", "", "файл (по умолчанию — стандартный вывод)");
  fs.int64Var(
      f.limit, "limit", 0,
      "сколько последних запросов выгрузить (0 — сколько позволяет потолок одной выгрузки)");
  fs.stringVar(f.format, "format", "jsonl",
               "формат: jsonl — строка JSON на запрос, har — HAR 1.2 (открывается в DevTools "
               "браузера и HTTP-клиентах); по умолчанию по расширению -o");
  fs.stringVar(f.from, "from", "", "начало периода: 2026-09-01 или 2026-09-01T10:00:00+03:00");
  fs.stringVar(f.to, "to", "", "конец периода, не включая его: 2026-09-08 или с временем");
  fs.stringVar(f.since, "since", "", "за последние…: 30m, 2h, 7d (вместо --from)");
  fs.complete("endpoint", cli::Completion::endpoint());
  fs.complete("o", cli::Completion::file());
  fs.complete("format", cli::Completion::choices({kFormats.begin(), kFormats.end()}));
  fs.completeArgument(cli::Completion::endpoint());
  auto positional = cli::parseArgs(fs, args);
  if (!positional) return positional.error();
  // --endpoint wins over the positional argument. With neither given the text stays empty, and
  // endpointToken takes the account's sole endpoint or fails.
  if (endpoint.empty()) endpoint = *positional;

  auto query = exportQuery(fs, base::Time::Now().inLocalZone(), f);
  if (!query) return query.error();
  auto client = authedClient(server);
  if (!client) return client.error();
  auto token = endpointToken(ctx, *client, endpoint);
  if (!token) return token.error();
  return exportFromServer(ctx, *client, *token, f.out, *query);
}

}  // namespace quillmar::app
