/*
 * Answers requests for the client's release files and for its version policy. The caller first
 * asks isReleasePath whether a path belongs here and then calls releaseAnswer, which checks the
 * method, builds the policy from the options alone, and otherwise reads the named file from the
 * release directory. Nothing is kept between calls, and a file that cannot be given ends in a
 * plain 404.
 */
#include "sandbox/releases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "json/json.h"
#include "sandbox/answers.h"

namespace quillmar::sandbox {

namespace {

constexpr std::string_view kPrefix = "/cli/";
constexpr std::string_view kPolicy = "/api/v1/cli";
// Larger than any executable the client accepts by default, so that its own cap is what a test
// of an oversized release meets.
constexpr off_t kMaxFileBytes = off_t{256} << 20;

HttpResponse answer(int status, std::string contentType, std::string body) {
  HttpResponse r;
  r.status = status;
  r.headers.push_back({"Content-Type", std::move(contentType)});
  r.body = std::move(body);
  return r;
}

// A plain file name: no directories, nothing hidden.
bool plainName(std::string_view name) {
  // Refusing a leading dot also rules out "..", and refusing "/" keeps the name inside the
  // directory. A NUL would end the path early at c_str(), so a different file would be opened than
  // the one checked.
  return !name.empty() && name.front() != '.' && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The whole regular file, or nothing.
std::optional<std::string> readRegularFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer. The type and size are then
  // checked on the open descriptor, so they belong to the very file that is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileBytes) {
    ::close(fd);
    return std::nullopt;
  }
  std::string out(static_cast<size_t>(st.st_size), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // Drops the unread tail when the file became shorter after fstat.
  out.resize(got);
  return out;
}

struct Policy {
  std::string MinVersion;
};
constexpr auto jsonMembers(const Policy*) {
  return json::members(json::field("min_version", &Policy::MinVersion));
}

}  // namespace

bool isReleasePath(const std::string& path) { return path.starts_with(kPrefix) || path == kPolicy; }

HttpResponse releaseAnswer(const ReleaseOptions& options, const HttpRequest& request) {
  if (request.method != "GET" && request.method != "HEAD") {
    return methodNotAllowed("GET, HEAD");
  }
  if (request.path == kPolicy) {
    return jsonAnswer(200, json::encode(Policy{options.minVersion}));
  }
  // Needs a path that isReleasePath accepted, as substr throws on one shorter than the prefix.
  // "/cli/" itself leaves an empty name, which plainName refuses.
  std::string_view name = std::string_view(request.path).substr(kPrefix.size());
  if (options.dir.empty() || !plainName(name)) return notFound();
  std::optional<std::string> file = readRegularFile(options.dir + "/" + std::string(name));
  if (!file) return notFound();
  bool json = name.ends_with(".json");
  return answer(200, json ? "application/json" : "application/octet-stream", std::move(*file));
}

}  // namespace quillmar::sandbox
