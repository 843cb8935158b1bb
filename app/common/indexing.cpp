/*
 * Produces string keys that sort between two given keys, so an item can be moved by rewriting its
 * own key alone. A key is an integer part, whose first letter fixes its length, followed by an
 * optional fraction. Keys are validated first; then the integer part is stepped up or down where
 * that fits, and the fraction is split where it does not. Errors are thrown as OrderKeyError.
 */
#include "common/indexing.h"

namespace kalvento {

namespace {

// The digits stand in ascending ASCII order, so plain string comparison agrees with numeric order.
// Reordering them would break the sorting of stored keys.
constexpr std::string_view kDigits = "0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
// No integer part sorts lower, so it is refused as a key by itself; with a fraction after it, it
// is accepted.
const std::string kSmallestInteger = "A" + std::string(26, '0');

int DigitValue(char c) {
  const auto pos = kDigits.find(c);
  if (pos == std::string_view::npos) throw OrderKeyError("Invalid order key digit: " + std::string(1, c));
  return static_cast<int>(pos);
}

}  // namespace

// Lengths include the head: 'a' gives 2 and 'z' 27, while 'Z' gives 2 and 'A' 27. Longer lowercase
// integers are larger and longer uppercase ones smaller, which keeps string order right across
// lengths.
int Indexing::_getIntegerLength(char head) {
  if (head >= 'a' && head <= 'z') return head - 95;
  if (head >= 'A' && head <= 'Z') return 92 - head;
  throw OrderKeyError("Invalid order key head: " + std::string(1, head));
}

std::string Indexing::_getIntegerPart(const std::string& key) {
  if (key.empty()) throw OrderKeyError("Invalid order key: " + key);
  const auto n = static_cast<std::size_t>(_getIntegerLength(key[0]));
  if (key.size() < n) throw OrderKeyError("Invalid order key: " + key);
  return key.substr(0, n);
}

void Indexing::_validateOrderKey(const std::string& key) {
  if (key == kSmallestInteger) throw OrderKeyError("Invalid order key: " + key);
  const std::string i = _getIntegerPart(key);
  const std::string f = key.substr(i.size());
  // A trailing zero adds no value to a fraction, and no key would fit between a key and the same
  // key with a zero added.
  if (!f.empty() && f.back() == '0') throw OrderKeyError("Invalid order key: " + key);
}

void Indexing::_validateInteger(const std::string& integer) {
  if (integer.empty() || static_cast<int>(integer.size()) != _getIntegerLength(integer[0]))
    throw OrderKeyError("Invalid integer part of order key: " + integer);
}

// Adds one with carry from the last digit. Returns nullopt when the largest integer overflows.
std::optional<std::string> Indexing::_incrementInteger(const std::string& integer) {
  _validateInteger(integer);
  char head = integer[0];
  std::string digits = integer.substr(1);
  bool carry = true;
  for (int i = static_cast<int>(digits.size()) - 1; carry && i >= 0; --i) {
    const int d = DigitValue(digits[i]) + 1;
    if (d == static_cast<int>(kDigits.size())) {
      digits[i] = '0';
    } else {
      digits[i] = kDigits[d];
      carry = false;
    }
  }
  if (!carry) return std::string(1, head) + digits;
  if (head == 'Z') return std::string("a0");
  if (head == 'z') return std::nullopt;
  const char h = static_cast<char>(head + 1);
  // Past 'a' the integer gains a digit, so "az" becomes "b00"; among uppercase heads it loses one,
  // so "Yzz" becomes "Z0".
  if (h > 'a') {
    digits.push_back('0');
  } else {
    digits.pop_back();
  }
  return std::string(1, h) + digits;
}

// Mirror of the increment: "b00" becomes "az", "a0" becomes "Zz" and "Z0" becomes "Yzz". Returns
// nullopt below the smallest integer.
std::optional<std::string> Indexing::_decrementInteger(const std::string& integer) {
  _validateInteger(integer);
  char head = integer[0];
  std::string digits = integer.substr(1);
  bool borrow = true;
  for (int i = static_cast<int>(digits.size()) - 1; borrow && i >= 0; --i) {
    const int d = DigitValue(digits[i]) - 1;
    if (d == -1) {
      digits[i] = 'z';
    } else {
      digits[i] = kDigits[d];
      borrow = false;
    }
  }
  if (!borrow) return std::string(1, head) + digits;
  if (head == 'a') return std::string("Zz");
  if (head == 'A') return std::nullopt;
  const char h = static_cast<char>(head - 1);
  if (h < 'Z') {
    digits.push_back('z');
  } else {
    digits.pop_back();
  }
  return std::string(1, h) + digits;
}

// Finds a fraction strictly between a and b, where an empty a means zero and a missing b means no
// upper limit.
std::string Indexing::_midpoint(const std::string& a, const std::optional<std::string>& b) {
  if (b && !(a < *b)) throw OrderKeyError("Second order key must be greater than the first: " + a + ", " + *b);
  if ((!a.empty() && a.back() == '0') || (b && !b->empty() && b->back() == '0'))
    throw OrderKeyError("Trailing zeros are not allowed: " + a + ", " + (b ? *b : std::string("null")));
  if (b) {
    // Skips the shared prefix, reading a as padded with zeros. For "" and "01" the prefix is "0",
    // and the rest is solved for "" and "1".
    std::size_t n = 0;
    while (n < b->size() && (n < a.size() ? a[n] : '0') == (*b)[n]) ++n;
    if (n > 0) {
      return b->substr(0, n) + _midpoint(n < a.size() ? a.substr(n) : std::string(), b->substr(n));
    }
  }
  const int da = a.empty() ? 0 : DigitValue(a[0]);
  const int db = (!b || b->empty()) ? static_cast<int>(kDigits.size()) : DigitValue((*b)[0]);
  // With a gap above 1, the rounded middle lies strictly between both digits and is never 0, so no
  // trailing zero arises. From zero to no limit this gives digit 31, 'V'.
  if (db - da > 1) return std::string(1, kDigits[(da + db + 1) / 2]);
  // The first digits are neighbours here. If b is longer, its first digit alone fits: between "1"
  // and "25" comes "2".
  if (b && b->size() > 1) return b->substr(0, 1);
  // Otherwise a's digit is kept and the search goes on behind it without an upper limit: "1" and
  // "2" give "1V".
  return std::string(1, kDigits[da]) + _midpoint(a.empty() ? std::string() : a.substr(1), std::nullopt);
}

std::string Indexing::keyBetween(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (a) _validateOrderKey(*a);
  if (b) _validateOrderKey(*b);
  if (a && b && !(*a < *b)) throw OrderKeyError("Second order key must be greater than the first: " + *a + ", " + *b);
  if (!a && !b) return "a0";
  if (!a) {
    const std::string ib = _getIntegerPart(*b);
    const std::string fb = b->substr(ib.size());
    if (ib == kSmallestInteger) return ib + _midpoint("", fb);
    // b has a fraction, so its bare integer part already sorts before it: "a0V" gives "a0".
    if (ib < *b) return ib;
    const auto d = _decrementInteger(ib);
    if (!d) throw OrderKeyError("Cannot decrement any more");
    return *d;
  }
  const std::string ia = _getIntegerPart(*a);
  const std::string fa = a->substr(ia.size());
  if (!b) {
    const auto i = _incrementInteger(ia);
    // Appending normally takes the next integer, which keeps keys short; the fraction grows only
    // once integers run out.
    return i ? *i : ia + _midpoint(fa, std::nullopt);
  }
  const std::string ib = _getIntegerPart(*b);
  const std::string fb = b->substr(ib.size());
  if (ia == ib) return ia + _midpoint(fa, fb);
  const auto i = _incrementInteger(ia);
  // The next integer is used only if it stays below b: "a0" and "a2" give "a1", but "a0" and "a1"
  // give "a0V".
  if (!i || *i < *b) return i ? *i : ia + _midpoint(fa, std::nullopt);
  return ia + _midpoint(fa, std::nullopt);
}

QString Indexing::generateKeyBetween(const std::optional<QString>& a, const std::optional<QString>& b) const {
  const auto sa = a ? std::optional<std::string>(a->toStdString()) : std::nullopt;
  const auto sb = b ? std::optional<std::string>(b->toStdString()) : std::nullopt;
  return QString::fromStdString(keyBetween(sa, sb));
}

// Starts at "a0" and repeatedly appends after the last key. The first 62 keys run to "az" and the
// next is "b00". Zero or a negative n gives an empty list.
QStringList Indexing::generateNKeysBetween(int n) const {
  QStringList out;
  if (n <= 0) return out;
  std::string p = "a0";
  out.append(QString::fromStdString(p));
  for (int k = 1; k < n; ++k) {
    _validateOrderKey(p);
    const std::string ip = _getIntegerPart(p);
    const std::string fp = p.substr(ip.size());
    const auto next = _incrementInteger(ip);
    p = next ? *next : ip + _midpoint(fp, std::nullopt);
    out.append(QString::fromStdString(p));
  }
  return out;
}

const Indexing& indexing() {
  // Built on first use; the language makes this initialization thread-safe.
  static const Indexing instance;
  return instance;
}

}  // namespace kalvento
