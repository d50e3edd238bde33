#include "quillmar/updatehooks.h"

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "apiclient/client.h"
#include "base/context.h"
#include "base/files.h"
#include "base/output.h"
#include "base/printf.h"
#include "clientconfig/config.h"
#include "quillmar/buildinfo.h"
#include "quillmar/origin.h"
#include "selfupdate/release.h"
#include "selfupdate/state.h"
#include "settings/settings.h"
#include "termsafe/termsafe.h"

namespace quillmar::app {

namespace {

// What the background check found: empty texts mean unknown.
struct result {
  std::string latest;
  std::string min;
};

// Hands one result from the check to the finishing action. Filling it never waits, so a check
// that outlives an impatient finishing action blocks nothing.
class ResultBox {
 public:
  void put(result r) {
    std::lock_guard lock(mu_);
    if (!value_) value_ = std::move(r);
    filled_.notify_all();
  }

  std::optional<result> waitFor(base::Duration d) {
    std::unique_lock lock(mu_);
    filled_.wait_for(lock, d, [this] { return value_.has_value(); });
    return value_;
  }

 private:
  std::mutex mu_;
  std::condition_variable filled_;
  std::optional<result> value_;
};

// Ends early, without a result, once `abandoned` is cancelled.
void backgroundCheck(const std::string& server, const base::Context& abandoned, ResultBox& box) {
  auto config = loadConfig(server);
  if (!config) {
    box.put({});
    return;
  }
  // The release files are public: no account token goes with these requests.
  apiclient::Client client = apiclient::New(config->Server, "");
  base::Context ctx = base::WithTimeout(abandoned, settings::get().UpdateCheckTimeout);
  result r;
  apiclient::Release release;
  if (!client.getJSON(ctx, apiclient::paths::Latest, release)) {
    r.latest = release.Version;
    saveCheck(abandoned, r.latest);
  }
  apiclient::Policy policy;
  if (!client.getJSON(ctx, apiclient::paths::CLIPolicy, policy)) r.min = policy.MinVersion;
  box.put(std::move(r));
}

void printNotice(const result& r) {
  // A minimum is compared as it stands, without a format check: the service decides.
  if (!r.min.empty() && buildVersion < r.min) {
    base::writeStderr(base::formatf(
        "\nверсия %s устарела, сервис требует не ниже %s — выполните quillmar update\n",
        buildVersion, termsafe::String(r.min, false)));
  } else if (selfupdate::Newer(buildVersion, r.latest)) {
    base::writeStderr(base::formatf("\nдоступна версия %s (у вас %s) — quillmar update\n", r.latest,
                                    buildVersion));
  }
}

bool updateCheckOff() {
  const char* off = std::getenv("QUILLMAR_NO_UPDATE_CHECK");
  return off != nullptr && *off != '\0';
}

}  // namespace

std::function<void()> updateNotice(std::string_view server) {
  if (buildVersion == "dev" || updateCheckOff()) return [] {};
  const settings::Values& s = settings::get();
  auto box = std::make_shared<ResultBox>();
  // The finishing action abandons an unfinished check by cancelling this, and still joins its
  // thread rather than detaching it: a thread left running at exit would hold its transfer's
  // memory while the process's statics and OpenSSL's clean-up are torn down under it. The join
  // stays short because every wait in the check ends with this context: the requests (their
  // transfers are woken) and the wait for another process's state lock. What may remain is a
  // save that already holds the lock, a write of a few dozen bytes.
  base::Context abandon = base::WithCancel(base::Context::Background());
  auto worker = std::make_shared<std::jthread>();
  selfupdate::State state = selfupdate::LoadState(statePath());
  // A checked-at in the future counts as recent too; the zero time of a missing state does not.
  if (base::Time::Now() < state.CheckedAt.add(s.UpdateCheckEvery)) {
    box->put({state.Latest, ""});
  } else {
    *worker = std::jthread(
        [server = std::string(server), abandon, box] { backgroundCheck(server, abandon, *box); });
  }
  return [box, worker, abandon, wait = s.UpdateNoticeWait] {
    std::optional<result> r = box->waitFor(wait);
    if (!r) abandon.cancel();
    if (worker->joinable()) worker->join();
    if (r) printNotice(*r);
  };
}

bool missingSigningKey() { return selfupdate::MissingSigningKey(); }

std::string statePath() {
  auto config = clientconfig::Path();
  if (!config) return "";
  return base::dirOf(*config) + "/update.json";
}

void saveCheck(const base::Context& ctx, std::string_view latest) {
  std::string path = statePath();
  if (path.empty()) return;
  // Best effort: a state that could not be saved only means the next command checks again.
  (void)selfupdate::SaveState(ctx, path, base::Time::Now().inLocalZone(), latest);
}

}  // namespace quillmar::app
