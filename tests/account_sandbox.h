// A sandbox service for the account commands' black-box tests: started on 127.0.0.1:0 with a
// known account token and the test hooks, stopped with the test. The hooks decide device logins
// and the account's endpoints get names that the client itself never sends.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/process.h"

namespace quillmar::testsupport {

class AccountSandbox {
 public:
  static constexpr std::string_view kToken = "sbx-account-token-0123456789";

  explicit AccountSandbox(std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {
        "--listen",     "127.0.0.1:0",       "--token", std::string(kToken),
        "--test-hooks", "--device-interval", "1"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    process_ = std::make_unique<Process>(testpaths::kSandboxExe, args,
                                         Options{.env = home_.env(), .timeout = Millis(120000)});
    const std::string banner = "listening on ";
    if (process_->waitForStdout("\n", Millis(10000))) {
      std::string out = process_->stdoutText();
      size_t at = out.find(banner);
      if (at != std::string::npos) {
        origin_ = out.substr(at + banner.size(), out.find('\n', at) - at - banner.size());
      }
    }
    EXPECT_FALSE(origin_.empty()) << process_->stderrText();
  }
  ~AccountSandbox() {
    process_->interrupt();
    process_->wait(Millis(5000));
  }

  const std::string& origin() const { return origin_; }
  pid_t pid() const { return process_->pid(); }

  // A POST to the sandbox with curl; the answer body.
  std::string post(std::string_view path, std::string_view body, bool withToken) const {
    std::vector<std::string> args = {"-sS",
                                     "-X",
                                     "POST",
                                     "-H",
                                     "Content-Type: application/json",
                                     "--data-binary",
                                     std::string(body)};
    if (withToken) {
      args.push_back("-H");
      args.push_back("Authorization: Bearer " + std::string(kToken));
    }
    args.push_back(origin_ + std::string(path));
    RunResult r = run("/usr/bin/curl", args, {.env = home_.env(), .timeout = Millis(10000)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return r.out;
  }

  // Approves, denies or expires the device login with this user code.
  void decideDevice(std::string_view userCode, std::string_view action) const {
    std::string answer = post("/_sandbox/device",
                              R"({"user_code":")" + std::string(userCode) + R"(","action":")" +
                                  std::string(action) + R"("})",
                              false);
    EXPECT_EQ(answer, R"({"ok":true})") << action;
  }

 private:
  TempHome home_;
  std::unique_ptr<Process> process_;
  std::string origin_;
};

}  // namespace quillmar::testsupport
