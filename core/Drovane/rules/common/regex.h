#pragma once

// The backtracking engine behind DOMAIN-REGEX and the process expression
// kinds: compiled once at parse time (case-insensitive, UTF-8, look-around
// and back-references), JIT-compiled where the platform allows, searched
// unanchored. Every search is bounded: a pattern that would backtrack without
// end stops at the match, depth, heap or JIT stack limit, which counts as no
// match and is logged once per expression. Safe to search from many threads
// at once: the scratch state is per thread.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error/error.h"

struct pcre2_real_code_8;

namespace drovane::rules::common {

// Bounds of one search.
inline constexpr std::uint32_t kRegexMatchLimit = 1'000'000;
inline constexpr std::uint32_t kRegexDepthLimit = 100'000;
inline constexpr std::uint32_t kRegexHeapLimitKiB = 32 * 1024;
inline constexpr std::size_t kRegexJitStackMax = 512 * 1024;

class Regex {
 public:
  enum class Outcome { Match, NoMatch, Aborted };

  // what names the rule kind in the one warning ("DOMAIN-REGEX"). A pattern
  // the engine refuses gives its message and the offset.
  static Result<std::shared_ptr<const Regex>> Compile(std::string_view pattern, std::string what);
  // The same, matching case as written unless the pattern sets its own
  // flags (proxy-name filters).
  static Result<std::shared_ptr<const Regex>> CompileCaseSensitive(std::string_view pattern, std::string what);

  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // True when the expression matches somewhere in subject; a search that
  // hits a limit is false (warned about on its first occurrence).
  bool MatchString(std::string_view subject) const;
  // The search itself, without the warning; code receives the engine's
  // result. interpret: bypass the JIT code (what platforms without JIT run).
  Outcome Search(std::string_view subject, int* code = nullptr, bool interpret = false) const;

  // Every match replaced; $1 and ${name} in the replacement are the match's
  // groups. The engine's message for a bad replacement.
  Result<std::string> ReplaceAll(std::string_view subject, std::string_view replacement) const;

  const std::string& Pattern() const noexcept { return pattern_; }
  bool Jit() const noexcept { return jit_; }

 private:
  static Result<std::shared_ptr<const Regex>> compileWith(std::string_view pattern, std::string what, bool caseless);
  Regex(pcre2_real_code_8* code, std::string pattern, std::string what, bool jit)
      : code_(code), pattern_(std::move(pattern)), what_(std::move(what)), jit_(jit) {}

  pcre2_real_code_8* code_;
  std::string pattern_;
  std::string what_;
  bool jit_;
  mutable std::atomic<bool> warned_{false};
};

using RegexPtr = std::shared_ptr<const Regex>;

}  // namespace drovane::rules::common
