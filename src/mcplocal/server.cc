// The transport: lines in, one response line each out, and the order of shutdown.
#include "mcplocal/server.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>

#include "base/files.h"
#include "mcplocal/tunnels.h"
#include "settings/settings.h"
#include "tunnelclient/run.h"

namespace quillmar::mcplocal {

const base::Error ErrNoToken = base::Error::New("mcplocal: no token");

namespace {

constexpr size_t kReadBuffer = 4096;

// One input line for the main loop.
struct line {
  std::string data;
  bool tooLarge = false;
};

// An unbuffered hand-off from the reader to the main loop: put returns once the line is taken,
// so the reader is never more than one line ahead. Both sides give up when the context ends.
class lineQueue {
 public:
  explicit lineQueue(const base::Context& ctx)
      : ctx_(ctx), stop_(ctx.onDone([this] {
          std::lock_guard lock(mu_);
          changed_.notify_all();
        })) {}

  bool put(line l) {
    std::unique_lock lock(mu_);
    slot_ = std::move(l);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !slot_ || ctx_.done(); });
    return !slot_;
  }
  std::optional<line> take() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return slot_ || closed_ || ctx_.done(); });
    if (ctx_.done()) return std::nullopt;  // tested first: a line that came with the end is dropped
    std::optional<line> l = std::move(slot_);
    slot_.reset();
    changed_.notify_all();
    return l;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    changed_.notify_all();
  }

 private:
  base::Context ctx_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<line> slot_;
  bool closed_ = false;
  base::Registration stop_;  // last: unregistered before the rest goes
};

bool blank(std::string_view s) {
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); });
}

// Reads `in` line by line until it ends, fails or `wake` becomes readable. A line is held only
// up to maxMessage + 1 bytes (line feed included); the rest of a longer one is read and dropped.
void readLines(int in, int wake, int64_t maxMessage, lineQueue& q) {
  const size_t limit = static_cast<size_t>(maxMessage) + 1;
  line cur;
  auto emit = [&] {
    bool handOver = cur.tooLarge || !blank(cur.data);
    bool go = !handOver || q.put(std::move(cur));
    cur = line{};
    return go;
  };
  char buf[kReadBuffer];
  for (;;) {
    pollfd fds[2] = {{in, POLLIN, 0}, {wake, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[1].revents != 0) break;
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buf, static_cast<size_t>(n));
    bool stopped = false;
    while (!chunk.empty() && !stopped) {
      size_t lf = chunk.find('\n');
      std::string_view piece =
          chunk.substr(0, lf == std::string_view::npos ? chunk.size() : lf + 1);
      chunk.remove_prefix(piece.size());
      if (!cur.tooLarge) {
        if (cur.data.size() + piece.size() > limit) {
          cur.tooLarge = true;
          cur.data = std::string();
        } else {
          cur.data += piece;
        }
      }
      if (piece.ends_with('\n')) stopped = !emit();
    }
    if (stopped) break;
  }
  if (!cur.data.empty() || cur.tooLarge) emit();  // a last line without line feed
  q.close();
}

void defaults(Options& o) {
  const settings::Values& s = settings::get();
  if (o.LogSize < 1) o.LogSize = s.MCPLogEntries;
  if (o.BodyMax < 1) o.BodyMax = s.MCPBodyBytes;
  if (o.MaxMessage < 1) o.MaxMessage = s.MCPMaxMessageBytes;
  if (o.StartWait <= base::Duration::zero()) o.StartWait = s.MCPTunnelStartWait;
  if (!o.runTunnel) o.runTunnel = tunnelclient::Run;
  if (!o.Credentials)
    o.Credentials = [] { return base::Result<Credentials>(base::fail(ErrNoToken)); };
}

}  // namespace

LineWriter fdWriter(int fd) {
  return [fd](std::string_view text) -> base::Status {
    if (base::Status err = base::writeFull(fd, text)) return base::Errorf("write: {}", err);
    return {};
  };
}

server::server(const base::Context& root, LineWriter out, Options o)
    : root_(root), o_(std::move(o)), log_(o_.Log), out_(std::move(out)) {
  tunnels_ =
      std::make_shared<tunnelManager>(root_, log_, o_, [this] { return resolveCredentials(); });
  tools_ = toolList();
  std::string list;
  json::Writer w(list);
  w.object([&] { w.member("tools", tools_); });
  toolsListResult_ = std::move(list);
}

server::~server() { shutdown(); }

void server::write(std::string_view id, std::string_view result, const rpcError* err) {
  json::rpc::Response r{
      "2.0", {std::string(id)}, {err ? std::string() : std::string(result)}, std::nullopt};
  if (err) r.error = *err;
  std::string text = json::encode(r);
  // Line breaks can only be white space between the tokens of a passed-through result; as
  // spaces they keep the response one line.
  std::replace_if(
      text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
  text += '\n';
  base::Status failed;
  {
    std::lock_guard lock(writeMu_);
    failed = out_(text);
  }
  if (failed) log_.error("mcp: write response", {{"error", failed.message()}});
}

void server::shutdown() {
  root_.cancel();
  for (task& t : tasks_) t.thread.join();
  tasks_.clear();
  tunnels_->stopAll();
}

base::Error Serve(const base::Context& parent, int in, LineWriter out, Options o) {
  defaults(o);
  base::Context ctx = base::WithCancel(parent);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0)
    return base::Errorf("mcp: pipe2: {}", std::strerror(errno));
  {
    server s(ctx, std::move(out), o);
    logger log(o.Log);
    log.info("mcp: local server started", {{"version", o.Version}});
    base::Registration wakeReader = ctx.onDone([w = wake[1]] { (void)!::write(w, "x", 1); });
    lineQueue q(ctx);
    std::thread reader(readLines, in, wake[0], o.MaxMessage, std::ref(q));
    while (std::optional<line> l = q.take()) {
      if (l->tooLarge) {
        static const rpcError tooLarge{-32600, "message too large"};
        s.write({}, {}, &tooLarge);
      } else {
        s.handle(l->data);
      }
    }
    s.shutdown();
    reader.join();
    log.info("mcp: local server stopped");
  }
  ::close(wake[0]);
  ::close(wake[1]);
  return {};
}

}  // namespace quillmar::mcplocal
