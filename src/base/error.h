// Errors are values. An Error is empty on success; a failure carries a message, zero or more
// causes and optionally one typed payload. Sentinels are process-wide Errors compared by
// identity; is() and as<T>() look through the whole cause tree.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <vector>

namespace quillmar::base {

class Error;

namespace detail {
struct PayloadBase {
  virtual ~PayloadBase() = default;
  virtual const std::type_info& type() const = 0;
  virtual const void* get() const = 0;
  // A payload may declare that it matches a sentinel it does not wrap (see Is below).
  virtual bool matches(const Error& target) const = 0;
};

template <class T>
concept HasIs = requires(const T& t, const Error& e) {
  { t.Is(e) } -> std::convertible_to<bool>;
};

template <class T>
struct Payload final : PayloadBase {
  explicit Payload(T v) : value(std::move(v)) {}
  const std::type_info& type() const override { return typeid(T); }
  const void* get() const override { return &value; }
  bool matches(const Error& target) const override {
    if constexpr (HasIs<T>) {
      return value.Is(target);
    } else {
      (void)target;
      return false;
    }
  }
  T value;
};
}  // namespace detail

// [[nodiscard]]: a dropped Error is a failure reported as success.
class [[nodiscard]] Error {
 public:
  // The success value.
  Error() = default;

  // A plain failure with a message and no causes.
  static Error New(std::string message);
  // A failure whose message is complete as given and which keeps `causes` for is/as.
  static Error Wrap(std::string message, std::vector<Error> causes);
  // A failure carrying a typed payload. If T has `bool Is(const Error&) const`, is() consults it.
  template <class T>
  static Error With(T payload, std::string message, std::vector<Error> causes = {}) {
    return Error(
        std::make_shared<Impl>(Impl{std::move(message), std::move(causes),
                                    std::make_shared<detail::Payload<T>>(std::move(payload))}));
  }

  bool ok() const { return impl_ == nullptr; }
  explicit operator bool() const { return impl_ != nullptr; }  // true on failure

  const std::string& message() const;
  const std::vector<Error>& causes() const;

  // Identity, as used for sentinels.
  bool same(const Error& other) const { return impl_ && impl_ == other.impl_; }

  // The payload of this node only (not its causes), or nullptr.
  template <class T>
  const T* payload() const {
    if (!impl_ || !impl_->payload || impl_->payload->type() != typeid(T)) return nullptr;
    return static_cast<const T*>(impl_->payload->get());
  }
  bool payloadMatches(const Error& target) const {
    return impl_ && impl_->payload && impl_->payload->matches(target);
  }

 private:
  struct Impl {
    std::string message;
    std::vector<Error> causes;
    std::shared_ptr<detail::PayloadBase> payload;
  };
  explicit Error(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

// std::expected with a value or an Error, which the caller must look at.
template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
};

// Status-only results: an empty Error means success.
using Status = Error;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// True when `err` or anything in its cause tree is `target` (by identity) or declares that it
// matches `target` through its payload's Is.
bool is(const Error& err, const Error& target);

// The first payload of type T found in a depth-first walk of the cause tree.
template <class T>
const T* as(const Error& err) {
  if (!err) return nullptr;
  if (const T* p = err.payload<T>()) return p;
  for (const Error& c : err.causes()) {
    if (const T* p = as<T>(c)) return p;
  }
  return nullptr;
}

namespace detail {
template <class A>
void collectCause(std::vector<Error>& out, const A& arg) {
  if constexpr (std::is_same_v<std::decay_t<A>, Error>) {
    if (arg) out.push_back(arg);
  }
}
}  // namespace detail

// Formats a message with {fmt} and keeps every Error argument as a cause, the way a "%w"
// placeholder wraps: Errorf("read {}: {}", path, err). To print an error's text without
// wrapping it, pass err.message() instead.
template <class... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::collectCause(causes, args), ...);
  std::string message = fmt::format(format, std::forward<Args>(args)...);
  return Error::Wrap(std::move(message), std::move(causes));
}

}  // namespace quillmar::base

template <>
struct fmt::formatter<quillmar::base::Error> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const quillmar::base::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.message()) : "<nil>",
                                                    ctx);
  }
};
