/*
 * Builds error values and answers questions about them. Each factory fills a fresh record of text,
 * errno and causes, then holds it through a shared const pointer, so copies of an Error share one
 * record and its address serves as identity. System and Boost codes become a sentinel, a wrapper
 * around one, or an error with just a text or errno. The queries look at the error itself first,
 * then search its causes depth first.
 */
#include "common/error/error.h"

#include <cstring>

#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>

namespace drovane {

namespace {
const std::string kEmpty;
}

const Error kEOF = Error::Sentinel("EOF");
const Error kUnexpectedEOF = Error::Sentinel("unexpected EOF");
const Error kTimeout = Error::Sentinel("i/o timeout");
const Error kClosed = Error::Sentinel("use of closed network connection");
const Error kCanceled = Error::Sentinel("context canceled");
const Error kDeadlineExceeded = Error::Sentinel("context deadline exceeded");
const Error kShortBuffer = Error::Sentinel("short buffer");
const Error kNotSupported = Error::Sentinel("not supported");

Error Error::New(std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  return Error(std::move(rep));
}

Error Error::Sentinel(std::string_view text) { return New(std::string(text)); }

Error Error::FromErrno(int err, std::string text) {
  auto rep = std::make_shared<Rep>();
  rep->text = text.empty() ? std::string(std::strerror(err)) : std::move(text);
  rep->err = err;
  return Error(std::move(rep));
}

Error Error::Wrap(std::string text, std::vector<Error> causes) {
  auto rep = std::make_shared<Rep>();
  rep->text = std::move(text);
  rep->causes = std::move(causes);
  return Error(std::move(rep));
}

namespace {
// The sentinel is a cause so that is() finds it, the errno error so that sys_errno() does. With
// ETIMEDOUT, the wrapper and kTimeout both record 0, so the search goes on to the second cause and
// returns ETIMEDOUT.
Error from_errno_with_sentinel(int err, const Error& sentinel) {
  auto e = Error::FromErrno(err, sentinel.text());
  return Error::Wrap(sentinel.text(), {sentinel, e});
}
}  // namespace

Error Error::FromCode(const boost::system::error_code& ec) {
  namespace ae = boost::asio::error;
  if (!ec) return {};
  if (ec == ae::eof) return kEOF;
  // Must come before the category check: on POSIX this is a system code, ECANCELED, and would
  // otherwise become a plain errno error that is(kCanceled) does not match.
  if (ec == ae::operation_aborted) return kCanceled;
  if (ec == ae::timed_out) return from_errno_with_sentinel(ETIMEDOUT, kTimeout);
  if (ec == ae::bad_descriptor) return from_errno_with_sentinel(EBADF, kClosed);
  if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
    return FromErrno(ec.value());
  return New(ec.message());
}

Error Error::FromCode(const std::error_code& ec) {
  if (!ec) return {};
  if (ec.category() == std::system_category() || ec.category() == std::generic_category())
    return FromErrno(ec.value());
  return New(ec.message());
}

const std::string& Error::text() const noexcept { return rep_ ? rep_->text : kEmpty; }

int Error::sys_errno() const noexcept {
  if (!rep_) return 0;
  if (rep_->err) return rep_->err;
  for (const auto& c : rep_->causes)
    if (int e = c.sys_errno()) return e;
  return 0;
}

// The span points into the shared record, so it is valid only while some copy of this error lives.
std::span<const Error> Error::causes() const noexcept {
  if (!rep_) return {};
  return rep_->causes;
}

bool Error::is(const Error& target) const noexcept {
  // Two null errors match here; a null target against a real error stops at the next check, before
  // any cause is searched.
  if (rep_ == target.rep_) return true;
  if (!rep_ || !target.rep_) return false;
  for (const auto& c : rep_->causes)
    if (c.is(target)) return true;
  return false;
}

bool Error::is_errno(int err) const noexcept {
  if (!rep_) return false;
  if (rep_->err == err) return true;
  for (const auto& c : rep_->causes)
    if (c.is_errno(err)) return true;
  return false;
}

}  // namespace drovane
