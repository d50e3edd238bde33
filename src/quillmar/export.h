// The export command's pieces (export.cc, export_stream.cc): the query from the flags, the
// output file that is replaced only by a complete download, and the counting copy.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "apiclient/export.h"
#include "base/atomicfile.h"
#include "base/context.h"
#include "base/error.h"
#include "base/timetext.h"
#include "cli/flags.h"
#include "json/tokenizer.h"

namespace quillmar::app {

// The flag values of one export invocation, as typed.
struct ExportFlags {
  std::string out;
  std::string format = "jsonl";
  std::string from;
  std::string to;
  std::string since;
  int64_t limit = 0;
};

// The query the flags describe; every mistake is a usage error. `flags` tells whether
// --format was given (an explicit format wins over the -o extension).
base::Result<apiclient::ExportQuery> exportQuery(const cli::FlagSet& flags, base::Time now,
                                                 const ExportFlags& f);
// An RFC 3339 time with its zone, or a bare date meaning local midnight; `name` is the flag.
base::Result<base::Time> parsePeriodTime(std::string_view text, std::string_view name);
// "7d" (1 to 3650 days) or a positive duration of at most 3650 days.
base::Result<base::Duration> parseSince(std::string_view text);

// Where the export's bytes go.
class ExportSink {
 public:
  virtual ~ExportSink() = default;
  virtual base::Status write(std::string_view data) = 0;
};

// Writes to a file descriptor, all of each chunk.
class FdSink final : public ExportSink {
 public:
  explicit FdSink(int fd) : fd_(fd) {}
  base::Status write(std::string_view data) override;

 private:
  int fd_;
};

// The output file while an export is written: a device or pipe written in place through `f`, or
// a `temp` file beside `out` that becomes `out` only when the download is complete.
struct exportFile final : ExportSink {
  int f = -1;
  std::string out;
  std::optional<base::AtomicFile> temp;

  base::Status write(std::string_view data) override;
  // Closes the file; installs the temporary file as `out` when `copyErr` and everything here
  // succeeded, removes it otherwise.
  base::Status finish(base::Error copyErr);
};

base::Result<exportFile> openExportFile(const std::string& out);

// Passes every chunk on and counts its line feeds.
class lineCounter final : public ExportSink {
 public:
  explicit lineCounter(ExportSink& w) : w_(w) {}
  base::Status write(std::string_view data) override;
  int64_t lines() const { return lines_; }
  // The last byte passed on; nothing before the first.
  std::optional<char> last() const { return last_; }

 private:
  ExportSink& w_;
  int64_t lines_ = 0;
  std::optional<char> last_;
};

// "export stream ended mid-line".
extern const base::Error errEndedMidLine;

// Requests counted so far, and how many bytes went through: what the progress line shows.
struct ExportTally {
  int64_t requests = 0;
  int64_t bytes = 0;
};

// Copies the export from `body` to `dest`, counting requests (lines of "jsonl", entries of
// "har") into `tally` as it goes, and checks that the stream is complete. `onChunk` runs after
// each chunk written (the progress line); it may be empty.
base::Status copyExport(json::ByteSource& body, ExportSink& dest, std::string_view format,
                        ExportTally& tally, const std::function<void()>& onChunk);

// Counts the entries of the "entries" members of a HAR document's "log", one value at a time.
// On an error `count` holds the entries completed before it.
base::Status countHAREntries(json::ByteSource& in, int64_t& count);
base::Status expectDelim(json::Tokenizer& t, char delim);

}  // namespace quillmar::app
