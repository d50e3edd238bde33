// quillmar-docgen OUTDIR: writes the manual pages and the shell completions of quillmar and
// quillmar-sandbox into OUTDIR, read from the programs' own help texts and flag declarations:
//   man/quillmar.1  man/quillmar-sandbox.1
//   bash/quillmar   zsh/_quillmar   fish/quillmar.fish   (and the same for quillmar-sandbox)
#include <stdlib.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "base/atomicfile.h"
#include "base/output.h"
#include "clientconfig/config.h"
#include "docgen/manual.h"
#include "docgen/shells.h"
#include "quillmar/buildinfo.h"
#include "quillmar/frame.h"
#include "settings/settings.h"

namespace {

using namespace quillmar;

base::Status writeFile(const std::string& path, const std::string& text) {
  auto file = base::AtomicFile::Create(path, 0644);
  if (!file) return file.error();
  if (base::Status err = file->write(text)) return err;
  return file->commit();
}

// What the client's page tells of its settings and files: the defaults, and the configuration
// path as it is for a user who sets nothing.
docgen::ClientFacts clientFacts() {
  docgen::ClientFacts facts;
  facts.version = app::buildVersion;
  facts.configPath = clientconfig::Path().value_or("");
  for (const settings::Variable& v : settings::describe(settings::Values{})) {
    facts.settings.emplace_back(v.name, v.value);
  }
  return facts;
}

base::Status generate(const std::string& dir) {
  docgen::HelpText help = docgen::parseHelp(app::helpText());
  auto client = docgen::clientProgram(help);
  if (!client) return client.error();
  auto sandbox = docgen::sandboxProgram();
  if (!sandbox) return sandbox.error();

  std::vector<std::pair<std::string, std::string>> files = {
      {"man/quillmar.1", docgen::clientManual(help, *client, clientFacts())},
      {"man/quillmar-sandbox.1", docgen::sandboxManual(*sandbox, app::buildVersion)},
  };
  for (const docgen::Command* program : {&*client, &*sandbox}) {
    files.emplace_back("bash/" + program->name, docgen::bashCompletion(*program));
    files.emplace_back("zsh/_" + program->name, docgen::zshCompletion(*program));
    files.emplace_back("fish/" + program->name + ".fish", docgen::fishCompletion(*program));
  }
  for (const char* sub : {"", "/man", "/bash", "/zsh", "/fish"}) ::mkdir((dir + sub).c_str(), 0755);
  for (const auto& [name, text] : files) {
    if (base::Status err = writeFile(dir + "/" + name, text)) return err;
  }
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    base::writeStderr("usage: quillmar-docgen OUTDIR\n");
    return 2;
  }
  // The client's handlers run here up to their flag parsing (config and version to their end);
  // none of them may read the builder's own files, and the page shows the path of a user who
  // sets nothing.
  ::setenv("HOME", "~", 1);
  for (const char* name : {"XDG_CONFIG_HOME", "QUILLMAR_CONFIG", "QUILLMAR_TOKEN"})
    ::unsetenv(name);
  if (base::Status err = generate(argv[1])) {
    base::writeStderr("quillmar-docgen: " + err.message() + "\n");
    return 1;
  }
  return 0;
}
