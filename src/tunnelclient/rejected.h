// The service refused to open a tunnel, or ended a running one.
#pragma once

#include <string>

#include "base/error.h"

namespace quillmar::tunnelclient {

struct RejectedError {
  std::string Reason;   // reason code given by the service
  bool Closed = false;  // the service ended a session that was already running

  std::string message() const { return "tunnel rejected: " + Reason; }
};

inline base::Error makeRejected(std::string reason, bool closed) {
  RejectedError r{std::move(reason), closed};
  std::string msg = r.message();
  return base::Error::With(std::move(r), std::move(msg));
}

}  // namespace quillmar::tunnelclient
