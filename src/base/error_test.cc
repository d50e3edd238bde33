/*
 * Exercises how errors nest and how the tree is searched: Errorf keeps the errors given to it as
 * arguments, is() looks for a sentinel among them, and as() looks for a typed payload. The last
 * test covers Result, which holds either a value or an error.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace quillmar::base {
namespace {

const Error errSentinel = Error::New("pkg: sentinel");
const Error errOther = Error::New("pkg: other");

// A payload whose Is hook lets code 404 count as errSentinel although it is a separate error; any
// other code matches nothing through the hook.
struct Coded {
  int code;
  bool Is(const Error& target) const { return code == 404 && target.same(errSentinel); }
};

TEST(Error, SuccessIsEmpty) {
  Error ok;
  EXPECT_FALSE(ok);
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(ok.message(), "");
  EXPECT_FALSE(is(ok, errSentinel));
}

TEST(Error, ErrorfWrapsEveryErrorArgument) {
  Error inner = Errorf("read {}: {}", "/tmp/x", errSentinel);
  Error outer = Errorf("load: {} and {}", inner, errOther);
  EXPECT_EQ(outer.message(), "load: read /tmp/x: pkg: sentinel and pkg: other");
  EXPECT_TRUE(is(outer, errSentinel));
  EXPECT_TRUE(is(outer, errOther));
  // The text alone does not wrap.
  Error flat = Errorf("flat: {}", errSentinel.message());
  EXPECT_FALSE(is(flat, errSentinel));
  // A sentinel is matched by identity, not by text.
  EXPECT_FALSE(is(Error::New("pkg: sentinel"), errSentinel));
}

TEST(Error, AsFindsPayloadDeepInTheTree) {
  Error typed = Error::With(Coded{500}, "coded");
  Error chain = Errorf("a: {}", Errorf("b: {} / {}", errOther, typed));
  const Coded* c = as<Coded>(chain);
  // ASSERT rather than EXPECT, because the next line dereferences c.
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->code, 500);
  EXPECT_EQ(as<int>(chain), nullptr);
}

TEST(Error, PayloadMatchingRule) {
  EXPECT_TRUE(is(Errorf("x: {}", Error::With(Coded{404}, "nf")), errSentinel));
  EXPECT_FALSE(is(Error::With(Coded{500}, "boom"), errSentinel));
}

TEST(Error, ResultCarriesValueOrError) {
  // Odd input takes the fail path and even input is halved, so 4 gives 2 and 3 gives "odd".
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail(Error::New("odd"));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  EXPECT_EQ(half(3).error().message(), "odd");
  EXPECT_EQ(fmt::format("{}", half(3).error()), "odd");
}

}  // namespace
}  // namespace quillmar::base
