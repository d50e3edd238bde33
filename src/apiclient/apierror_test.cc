/*
 * Checks the text of an APIError and which sentinels it matches when it is found beneath another
 * error.
 */
#include "apiclient/apierror.h"

#include <gtest/gtest.h>

namespace quillmar::apiclient {
namespace {

TEST(APIError, MessageAndSentinelMatching) {
  struct Case {
    APIError e;
    std::string message;
    bool rejected, notFound;
  } cases[] = {
      {{401, "auth.invalid_token"}, "apiclient: auth.invalid_token (status 401)", true, false},
      {{404, ""}, "apiclient: unexpected status 404", false, true},
      {{404, "endpoint.not_found"}, "apiclient: endpoint.not_found (status 404)", false, true},
      {{403, "auth.required"}, "apiclient: auth.required (status 403)", false, false},
      {{500, ""}, "apiclient: unexpected status 500", false, false},
  };
  for (const auto& c : cases) {
    // The added "call: " layer makes the lookups below search through a wrapper. The message is
    // read from the APIError found inside, so that prefix is absent from the expected text.
    base::Error err = base::Errorf("call: {}", makeAPIError(c.e));
    EXPECT_EQ(base::as<APIError>(err)->message(), c.message);
    EXPECT_EQ(base::is(err, ErrTokenRejected), c.rejected) << c.message;
    EXPECT_EQ(base::is(err, ErrNotFound), c.notFound) << c.message;
    EXPECT_FALSE(base::is(err, ErrServerUnreachable));
  }
}

}  // namespace
}  // namespace quillmar::apiclient
