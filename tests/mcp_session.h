// `quillmar mcp` driven line by line from a test, as an assistant's client would: one tool call
// at a time, each result read from its response line.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "history_sandbox.h"

namespace quillmar::testsupport {

// The text of a JSON string starting at `at` (after its opening quote), unescaped.
inline std::string unescape(const std::string& s, size_t at) {
  std::string out;
  for (size_t i = at; i < s.size() && s[i] != '"'; ++i) {
    if (s[i] != '\\') {
      out += s[i];
      continue;
    }
    char c = s[++i];
    if (c == 'n') {
      out += '\n';
    } else if (c == 'u') {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 4), nullptr, 16));
      i += 4;
    } else {
      out += c;
    }
  }
  return out;
}

// `quillmar mcp` started for one test; calls answered one at a time.
class Session {
 public:
  Session(const HistorySandbox& sb, std::vector<std::string> flags, Env env = {}) {
    std::vector<std::string> args = {"mcp"};
    args.insert(args.end(), flags.begin(), flags.end());
    process_ = std::make_unique<Process>(
        testpaths::kQuillmarExe, args,
        Options{.env = sb.env(env), .keepStdinOpen = true, .timeout = kLimit});
  }
  ~Session() {
    process_->closeStdin();
    process_->wait(kLimit);
  }
  void send(const std::string& line) { process_->writeStdin(line + "\n"); }
  void start(int id, const std::string& tool, const std::string& args) {
    send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
         R"(,"method":"tools/call","params":{"name":")" + tool + R"(","arguments":)" + args + "}}");
  }
  // The whole response line of call `id`.
  std::string response(int id) {
    std::string key = R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + ",";
    EXPECT_TRUE(process_->waitForStdout(key, kLimit)) << process_->stderrText();
    std::string out = process_->stdoutText();
    size_t at = out.find(key);
    return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
  }
  // Calls a tool and gives the text of its result, prefixed with "error " when isError.
  std::string call(const std::string& tool, const std::string& args) {
    int id = ++lastID_;
    start(id, tool, args);
    std::string line = response(id);
    size_t text = line.find(R"("text":")");
    if (text == std::string::npos) return line;
    bool failed = line.ends_with(R"("isError":true}})");
    return (failed ? "error " : "") + unescape(line, text + 8);
  }
  Process& process() { return *process_; }

 private:
  std::unique_ptr<Process> process_;
  int lastID_ = 0;
};

}  // namespace quillmar::testsupport
