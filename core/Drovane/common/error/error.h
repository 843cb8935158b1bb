#pragma once

#include <cerrno>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace boost::system {
class error_code;
}

namespace drovane {

// An error value: null on success, immutable and cheap to copy otherwise.
// It carries a text, optionally the sentinel it stands for, an errno and the
// errors it wraps. Sentinels are compared by identity, never by text.
class Error {
 public:
  Error() noexcept = default;

  // A new error with exactly this text.
  static Error New(std::string text);
  // A process-wide sentinel: a distinct identity with a fixed text. Taken
  // as a view: most are made by static initialisers, and a string built at
  // the call would run code of that file's own, a page of text each, at start.
  static Error Sentinel(std::string_view text);
  // An error from an errno value; its text is the system's message unless given.
  static Error FromErrno(int err, std::string text = {});
  // An error from a Boost error code, with the well-known conditions mapped
  // onto our sentinels (end of file, time-out, cancellation, closed socket).
  static Error FromCode(const boost::system::error_code& ec);
  static Error FromCode(const std::error_code& ec);

  // Wrap: a new error with this text whose causes are the given errors.
  static Error Wrap(std::string text, std::vector<Error> causes);

  explicit operator bool() const noexcept { return rep_ != nullptr; }
  bool ok() const noexcept { return rep_ == nullptr; }

  // The full text; empty for a null error.
  const std::string& text() const noexcept;
  // The errno recorded here or in the first cause that has one; 0 if none.
  int sys_errno() const noexcept;
  // The direct causes (wrapped errors).
  std::span<const Error> causes() const noexcept;

  // True when this error is, or wraps at any depth, the given error. A null
  // target matches only a null error.
  bool is(const Error& target) const noexcept;
  // True when the recorded errno anywhere in the chain equals err.
  bool is_errno(int err) const noexcept;

  // Identity comparison: the same error object (sentinels, copies of one error).
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.rep_ == b.rep_; }

 private:
  struct Rep {
    std::string text;
    int err = 0;
    std::vector<Error> causes;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const Rep> rep_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// Shorthand for returning an error from a function that returns Result<T>.
inline std::unexpected<Error> Fail(Error e) { return std::unexpected<Error>(std::move(e)); }

namespace detail {
template <typename T>
void collect_cause(std::vector<Error>& out, const T& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Error>) {
    if (v) out.push_back(v);
  }
}
}  // namespace detail

// Formats a message with fmt; every Error among the arguments is written by
// its text and kept as a cause, so sentinels stay recognisable through layers.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  std::vector<Error> causes;
  (detail::collect_cause(causes, args), ...);
  return Error::Wrap(fmt::format(format, std::forward<Args>(args)...), std::move(causes));
}

// Common sentinels with the texts callers and peers know.
extern const Error kEOF;               // "EOF"
extern const Error kUnexpectedEOF;     // "unexpected EOF"
extern const Error kTimeout;           // "i/o timeout"
extern const Error kClosed;            // "use of closed network connection"
extern const Error kCanceled;          // "context canceled"
extern const Error kDeadlineExceeded;  // "context deadline exceeded"
extern const Error kShortBuffer;       // "short buffer"
extern const Error kNotSupported;      // "not supported"

}  // namespace drovane

template <>
struct fmt::formatter<drovane::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const drovane::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e ? std::string_view(e.text()) : std::string_view("<nil>"), ctx);
  }
};
