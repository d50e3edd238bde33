// Feeds arbitrary lines to the MCP server's handle: nothing may crash, and everything it writes,
// from the main loop or from tool-call tasks, is one compact JSON-RPC response per line.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mcplocal/server.h"

namespace {

using namespace quillmar;

base::Status checkLine(std::string_view line) {
  if (line.empty() || line.back() != '\n' || line.find('\n') != line.size() - 1) std::abort();
  base::Result<json::Value> v = json::parse(line);
  if (!v || !v->asObject() || !v->find("jsonrpc") || !v->find("id")) std::abort();
  if ((v->find("result") != nullptr) == (v->find("error") != nullptr)) std::abort();
  return {};
}

mcplocal::Options options() {
  mcplocal::Options o;
  o.LogSize = 50;
  o.BodyMax = 1000;
  o.MaxMessage = 1 << 20;
  o.Credentials = [] {
    return base::Result<mcplocal::Credentials>(base::fail(mcplocal::ErrNoToken));
  };
  return o;
}

}  // namespace

// A server of its own for every input, whose end cancels and joins the input's tool calls: a
// call runs on a thread of its own, and one that outlived its input was charged to the next
// (the leak check then caught its memory half-way through being built) and made runs depend
// on timing.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  mcplocal::server s(base::WithCancel(base::Context::Background()), checkLine, options());
  s.handle(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
