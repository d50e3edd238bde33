// The sandbox's flags, as its --help listing shows them.
#include "docgen/model.h"
#include "sandbox/options.h"

namespace quillmar::docgen {

namespace {

// A value named FILE or DIR completes as file or directory names.
cli::Completion completionFor(std::string_view metavar) {
  if (metavar == "FILE") return cli::Completion::file();
  if (metavar == "DIR") return cli::Completion::directory();
  return {};
}

}  // namespace

base::Result<Command> sandboxProgram() {
  // "Usage: quillmar-sandbox [flags]"
  constexpr std::string_view kUsage = "Usage: ";
  std::string listing = sandbox::usage();
  if (!listing.starts_with(kUsage)) {
    return base::fail(base::Error::New("the sandbox's listing does not start with \"Usage: \""));
  }
  Command program;
  program.name = listing.substr(kUsage.size(), listing.find(' ', kUsage.size()) - kUsage.size());
  for (sandbox::FlagListing& f : sandbox::flagListings()) {
    cli::Completion completion = completionFor(f.metavar);
    program.flags.push_back(
        Flag{std::move(f.name), std::move(f.metavar), std::move(f.help), std::move(completion)});
  }
  return program;
}

}  // namespace quillmar::docgen
