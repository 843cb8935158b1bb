/*
 * Keeps at most one parsed document in a slot guarded by mu_, together with its key and deadline.
 * Callers pass in the time, and whatever parse leaves the slot is returned, so large parses are
 * freed outside the lock.
 */
#include "validated_document.h"

#include <openssl/evp.h>

#include <stdexcept>
#include <utility>

namespace kalvento::core {

std::string ValidatedDocument::Key(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), out, &n, EVP_sha256(), nullptr) != 1)
    throw std::runtime_error("SHA-256 failed");
  std::string key(reinterpret_cast<const char*>(out), n);
  // The same bytes give a different key when the geodata mode changes, so a parse made under the
  // old default is not reused.
  key += drovane::config::GeodataMode() ? '1' : '0';
  return key;
}

void ValidatedDocument::SetHold(Clock::duration hold) {
  std::lock_guard lk(mu_);
  hold_ = hold;
}

ValidatedDocument::RawPtr ValidatedDocument::Keep(std::string key, RawPtr raw, Clock::time_point now) {
  std::lock_guard lk(mu_);
  key_ = std::move(key);
  // Fixed here, so a later SetHold affects only the next Keep.
  until_ = now + hold_;
  ++kept_;
  return std::exchange(raw_, std::move(raw));
}

bool ValidatedDocument::Holds(std::string_view key, Clock::time_point now) const {
  std::lock_guard lk(mu_);
  return raw_ && now < until_ && key_ == key;
}

ValidatedDocument::RawPtr ValidatedDocument::Take(std::string_view key, Clock::time_point now) {
  std::lock_guard lk(mu_);
  // The deadline is exclusive: kept at second 100 with a 60-second hold, a parse can be taken at
  // 159 but not at 160. A refused parse stays in the slot.
  if (!raw_ || now >= until_ || key_ != key) return nullptr;
  key_.clear();
  return std::exchange(raw_, nullptr);
}

std::optional<ValidatedDocument::Clock::time_point> ValidatedDocument::Expire(Clock::time_point now,
                                                                               RawPtr* expired) {
  std::lock_guard lk(mu_);
  if (!raw_) return std::nullopt;
  if (now < until_) return until_;
  key_.clear();
  *expired = std::exchange(raw_, nullptr);
  return std::nullopt;
}

ValidatedDocument::RawPtr ValidatedDocument::Clear() {
  std::lock_guard lk(mu_);
  key_.clear();
  return std::exchange(raw_, nullptr);
}

// Can be false while Holds is also false, since an overdue parse stays until Expire, Clear or Keep
// removes it.
bool ValidatedDocument::Empty() const {
  std::lock_guard lk(mu_);
  return !raw_;
}

std::uint64_t ValidatedDocument::Kept() const {
  std::lock_guard lk(mu_);
  return kept_;
}

}  // namespace kalvento::core
