/*
 * Wraps PCRE2: patterns are compiled into shared, constant Regex objects, which then run bounded
 * searches and replacements. Both public compile functions go through compileWith, and MatchString
 * adds the one-time warning to what Search reports. Searches only read the compiled code and write
 * to the calling thread's Scratch, so threads need no lock to share an expression.
 */
#include "rules/common/regex.h"

// Must come before the include: it maps the generic pcre2_ names to the 8-bit library, whose code
// type the header forward-declares.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "log/log.h"

namespace drovane::rules::common {

namespace {

std::string ErrorText(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  if (n < 0) return fmt::format("regular expression error {}", code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Scratch space of one thread, shared by every expression: a one-pair match
// block (a yes/no search needs no captures), the limits, and a JIT stack that
// no other thread may use while a search runs.
struct ThreadScratch {
  pcre2_match_data* data = nullptr;
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* stack = nullptr;

  // A failed allocation leaves a null pointer: Search checks data and context, and without a stack
  // JIT code uses PCRE2's small default on the machine stack.
  ThreadScratch() {
    data = pcre2_match_data_create(1, nullptr);
    context = pcre2_match_context_create(nullptr);
    if (context != nullptr) {
      pcre2_set_match_limit(context, kRegexMatchLimit);
      pcre2_set_depth_limit(context, kRegexDepthLimit);
      pcre2_set_heap_limit(context, kRegexHeapLimitKiB);
      stack = pcre2_jit_stack_create(32 * 1024, kRegexJitStackMax, nullptr);
      // With a null callback, PCRE2 takes the last argument as the stack itself.
      if (stack != nullptr) pcre2_jit_stack_assign(context, nullptr, stack);
    }
  }
  ~ThreadScratch() {
    pcre2_jit_stack_free(stack);
    pcre2_match_context_free(context);
    pcre2_match_data_free(data);
  }
  ThreadScratch(const ThreadScratch&) = delete;
  ThreadScratch& operator=(const ThreadScratch&) = delete;
};

ThreadScratch& Scratch() {
  thread_local ThreadScratch scratch;
  return scratch;
}

}  // namespace

Result<std::shared_ptr<const Regex>> Regex::Compile(std::string_view pattern, std::string what) {
  return compileWith(pattern, std::move(what), true);
}

Result<std::shared_ptr<const Regex>> Regex::CompileCaseSensitive(std::string_view pattern, std::string what) {
  return compileWith(pattern, std::move(what), false);
}

Result<std::shared_ptr<const Regex>> Regex::compileWith(std::string_view pattern, std::string what, bool caseless) {
  int code = 0;
  PCRE2_SIZE offset = 0;
  // UCP: \w, \d and \b are Unicode-aware, as users of these expressions expect.
  const std::uint32_t options =
      (caseless ? PCRE2_CASELESS : 0u) | PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  // Never a null pointer, which older engines refuse even with length 0.
  if (pattern.empty()) pattern = std::string_view("", 0);
  pcre2_code* compiled =
      pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &code, &offset, nullptr);
  if (compiled == nullptr) {
    return Fail(Errorf("{} at offset {}", ErrorText(code), offset));
  }
  // Failure here is no error: pcre2_match then runs the interpreter.
  const bool jit = pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE) == 0;
  // The constructor is private, which rules out make_shared. The new object owns the compiled code
  // and frees it in its destructor.
  return std::shared_ptr<const Regex>(new Regex(compiled, std::string(pattern), std::move(what), jit));
}

Regex::~Regex() { pcre2_code_free(code_); }

Regex::Outcome Regex::Search(std::string_view subject, int* code, bool interpret) const {
  auto& scratch = Scratch();
  if (subject.empty()) subject = std::string_view("", 0);
  // If the scratch could not be allocated, this value stands and the search counts as Aborted.
  int rc = PCRE2_ERROR_NOMEMORY;
  if (scratch.data != nullptr && scratch.context != nullptr) {
    const std::uint32_t options = interpret ? PCRE2_NO_JIT : 0u;
    rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options, scratch.data,
                     scratch.context);
  }
  if (code != nullptr) *code = rc;
  // 0: matched, with more captures than the one-pair block holds.
  if (rc >= 0) return Outcome::Match;
  if (rc == PCRE2_ERROR_NOMATCH) return Outcome::NoMatch;
  return Outcome::Aborted;
}

bool Regex::MatchString(std::string_view subject) const {
  int code = 0;
  const Outcome outcome = Search(subject, &code);
  // exchange returns the old value, so of several threads aborting at once just one logs. Relaxed
  // order is enough, as the flag guards no other data.
  if (outcome == Outcome::Aborted && !warned_.exchange(true, std::memory_order_relaxed)) {
    log::Warnln("[Rule] {} {} gave up a search ({}), counted as no match; later ones are not logged", what_, pattern_,
                ErrorText(code));
  }
  return outcome == Outcome::Match;
}

Result<std::string> Regex::ReplaceAll(std::string_view subject, std::string_view replacement) const {
  if (subject.empty()) subject = std::string_view("", 0);
  if (replacement.empty()) replacement = std::string_view("", 0);
  auto& scratch = Scratch();
  const std::uint32_t options = PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH;
  std::string out(subject.size() + replacement.size() + 16, '\0');
  // If the buffer is too small, PCRE2 stores the needed length, terminating zero included, in len,
  // and the second round uses it. Replacing each of 10 letters by 5 others starts with 31 bytes,
  // needs 51 and then fits. On success len leaves out the zero.
  for (int round = 0; round < 2; ++round) {
    PCRE2_SIZE len = out.size();
    // The null match block makes PCRE2 create its own; the one-pair scratch block has no room for
    // the groups a replacement may name.
    const int rc = pcre2_substitute(code_, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, options,
                                    nullptr, scratch.context, reinterpret_cast<PCRE2_SPTR>(replacement.data()),
                                    replacement.size(), reinterpret_cast<PCRE2_UCHAR*>(out.data()), &len);
    if (rc >= 0) {
      out.resize(len);
      return out;
    }
    if (rc != PCRE2_ERROR_NOMEMORY) return Fail(Error::New(ErrorText(rc)));
    out.assign(len, '\0');
  }
  return Fail(Error::New(ErrorText(PCRE2_ERROR_NOMEMORY)));
}

}  // namespace drovane::rules::common
