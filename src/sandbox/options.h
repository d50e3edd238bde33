// The sandbox's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "sandbox/releases.h"
#include "sandbox/server.h"
#include "sandbox/store.h"
#include "sandbox/tunnel.h"

namespace quillmar::sandbox {

struct Options {
  ServerOptions server;
  Limits limits;
  DeviceSettings device;
  TunnelSettings tunnel;
  ReleaseOptions releases;
  int streamKeepaliveSec = 30;  // comment line interval on the live event streams
  int mcpWaitMaxSec = 60;       // ceiling of wait_for_request's timeout_seconds
  std::string token;            // empty: generate one and print it once
  std::string origin;           // empty: derived from the listening address
  bool pathIngestURLs = false;
  bool testHooks = false;
  bool help = false;
};

// Marks errors in the invocation itself (exit code 2) through base::is.
extern const base::Error ErrUsage;

// Parses the arguments after the program name. Flags take "--name value" or "--name=value";
// one or two leading dashes are accepted.
base::Result<Options> parseOptions(const std::vector<std::string>& args);

// The text printed for --help.
std::string usage();

// One flag as that text lists it; manual pages and shell completion are made from these.
struct FlagListing {
  std::string name;     // without dashes
  std::string metavar;  // the word for its value ("FILE", "N"); empty for a switch
  std::string help;     // with the default it shows
};
std::vector<FlagListing> flagListings();

// Whether `host` (an IP address text) is a loopback address.
bool isLoopback(const std::string& host);

// "http://127.0.0.1:8790" for the address and port actually bound.
std::string originFor(const std::string& address, uint16_t port, bool tls);

}  // namespace quillmar::sandbox
