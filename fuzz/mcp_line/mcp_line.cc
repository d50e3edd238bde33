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

mcplocal::server& theServer() {
  static mcplocal::server s(base::WithCancel(base::Context::Background()), checkLine, [] {
    mcplocal::Options o;
    o.LogSize = 50;
    o.BodyMax = 1000;
    o.MaxMessage = 1 << 20;
    o.Credentials = [] {
      return base::Result<mcplocal::Credentials>(base::fail(mcplocal::ErrNoToken));
    };
    return o;
  }());
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  theServer().handle(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
