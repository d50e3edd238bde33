// The update command: asks the service for the latest release and, when it is newer than this
// build, downloads it, proves it genuine and puts it in place of the running executable.
#include <chrono>

#include "apiclient/client.h"
#include "base/output.h"
#include "base/printf.h"
#include "cli/flags.h"
#include "cli/progress.h"
#include "cli/terminal.h"
#include "cli/usage.h"
#include "net/url.h"
#include "quillmar/account.h"
#include "quillmar/buildinfo.h"
#include "quillmar/commands.h"
#include "quillmar/frame.h"
#include "quillmar/origin.h"
#include "quillmar/updatehooks.h"
#include "selfupdate/release.h"
#include "selfupdate/replace.h"
#include "termsafe/termsafe.h"

namespace quillmar::app {

namespace {

// How much of the new release has come, for the progress line.
std::string downloadedText(int64_t received, int64_t total) {
  constexpr double kMB = 1 << 20;
  return total > 0 ? base::formatf("скачано %.1f из %.1f МБ", received / kMB, total / kMB)
                   : base::formatf("скачано %.1f МБ", received / kMB);
}

}  // namespace

base::Error updateFetchError(const base::Error& err) {
  struct Refusal {
    const base::Error& kind;
    std::string_view text;
  };
  // Tested in this order.
  const Refusal refusals[] = {
      {selfupdate::ErrNoSigningKey,
       "обновление отменено: эта сборка не содержит ключа подписи выпусков, а без него нельзя "
       "убедиться, что сборка настоящая; переустановите клиент установщиком с сайта"},
      {selfupdate::ErrSignatureMissing,
       "обновление отменено: на сервере нет подписи списка сумм (SHA256SUMS.sig) — без неё "
       "нельзя убедиться, что сборка настоящая; сообщите в поддержку"},
      {selfupdate::ErrSignatureInvalid,
       "обновление отменено: подпись списка сумм не совпала с ключом этой версии — файлы на "
       "сервере могли подменить; сообщите в поддержку"},
      {selfupdate::ErrVersionMismatch,
       "обновление отменено: подписанный список сумм не подтверждает объявленную версию — сервер "
       "мог подсунуть старую сборку; сообщите в поддержку"},
      {selfupdate::ErrChecksumMismatch,
       "обновление отменено: контрольная сумма скачанного файла не совпала — попробуйте ещё раз"},
  };
  for (const Refusal& r : refusals) {
    if (base::is(err, r.kind)) return base::Errorf("{}: {}", r.text, err);
  }
  return err;
}

base::Error updateCmd(const base::Context& ctx, const Args& args) {
  cli::FlagSet fs("update");
  std::string server;
  bool checkOnly = false;
  serverFlag(fs, server);
  fs.boolVar(checkOnly, "check", false, "только проверить, есть ли новая версия");
  if (base::Error err = cli::parseFlags(fs, args)) return err;
  auto config = loadConfig(server);
  if (!config) return config.error();
  // The release files are public: no account token goes with these requests.
  apiclient::Client client = apiclient::New(config->Server, "");

  apiclient::Release release;
  if (base::Error err = client.getJSON(ctx, apiclient::paths::Latest, release)) {
    if (base::is(err, apiclient::ErrNotFound)) {
      return base::Error::New(base::formatf("на %s нет опубликованной сборки клиента",
                                            net::redactedURL(config->Server)));
    }
    return base::Errorf("не удалось узнать последнюю версию: {}", err);
  }
  const std::string& latest = release.Version;
  saveCheck(ctx, latest);

  if (!selfupdate::Newer(buildVersion, latest)) {
    if (buildVersion == "dev") {
      writeOut(base::formatf("это сборка для разработки; последняя опубликованная — %s\n",
                             termsafe::String(latest, false)));
    } else {
      writeOut(base::formatf("у вас последняя версия: %s\n", buildVersion));
    }
    return {};
  }
  if (checkOnly) {
    writeOut(
        base::formatf("доступна версия %s (у вас %s) — quillmar update\n", latest, buildVersion));
    return {};
  }

  auto exe = executablePath();
  if (!exe) return exe.error();
  writeOut(base::formatf("скачиваю %s…\n", latest));
  base::Result<std::string> bytes;
  {
    cli::ProgressLine progress(std::chrono::milliseconds(100));
    selfupdate::Progress show;
    if (progress.shown()) {
      show = [&progress](int64_t received, int64_t total) {
        progress.update([&] { return downloadedText(received, total); }, received == total);
      };
    }
    // Fetch holds the service to `latest`, which is newer than this build: whatever it
    // returns is a release the signature vouches for as that version.
    bytes = selfupdate::Fetch(ctx, client, "linux", buildArch(), latest, show);
  }
  if (!bytes) return updateFetchError(bytes.error());
  if (base::Status err = selfupdate::replace(*exe, *bytes, true, selfupdate::osRename)) return err;
  writeOut(base::formatf("обновлено: %s → %s\n", buildVersion, latest));
  return {};
}

}  // namespace quillmar::app
