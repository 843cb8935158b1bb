#include "common/singleflight/singleflight.h"

#include <execinfo.h>

#include <cstdlib>

#include "log/log.h"

namespace drovane::singleflight {

const Error kTaskEnded = Error::Sentinel("single-flight call ended without a result");

namespace {

// The fault in its default text form.
std::string fault_text(const std::exception_ptr& e, drovane::Error* unwrapped) {
  try {
    std::rethrow_exception(e);
  } catch (const drovane::Error& err) {
    *unwrapped = err;
    return fmt::format("{}", err);
  } catch (const std::exception& x) {
    return x.what();
  } catch (const std::string& s) {
    return s;
  } catch (const char* s) {
    return s ? s : "";
  } catch (...) {
    return "unknown exception";
  }
}

// One frame per line, innermost first.
std::string current_stack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  std::string out;
  char** names = ::backtrace_symbols(frames, n);
  for (int i = 0; i < n; ++i) {
    if (i) out += '\n';
    if (names)
      out += names[i];
    else
      out += fmt::format("{}", frames[i]);
  }
  std::free(names);
  return out;
}

}  // namespace

PanicError::PanicError(std::exception_ptr value, std::string stack)
    : value_(std::move(value)), stack_(std::move(stack)) {
  text_ = fault_text(value_, &unwrapped_) + "\n\n" + stack_;
}

PanicError newPanicError(std::exception_ptr value) {
  std::string stack = current_stack();
  // The first line is this function's own frame.
  if (auto nl = stack.find('\n'); nl != std::string::npos) stack.erase(0, nl + 1);
  return PanicError(std::move(value), std::move(stack));
}

namespace detail {
void log_fault(std::string_view key, const PanicError& p) {
  log::Errorln("single-flight call for {} failed with a fault: {}", key, p.what());
}
}  // namespace detail

}  // namespace drovane::singleflight
