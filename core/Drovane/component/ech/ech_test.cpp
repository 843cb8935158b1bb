/*
 * Tests the ECH list and key codecs and the loading of server keys. One sample configuration with
 * a known layout is encoded and then damaged byte by byte, so that each parser check can be
 * reached and its message compared. The loading tests run in a temporary home directory and go
 * through LoadECHKey and the callback it installs, first with inline text, then with a file that
 * is rewritten, broken, replaced and read from another thread.
 */
#include "component/ech/ech.h"

#include <stdio.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "constant/path/path.h"
#include "platform/tls/hpke.h"
#include "testing/task.h"

namespace drovane::ech {
namespace {

using namespace std::chrono_literals;

// The malformed-input tests rely on the sizes here: a 32-byte key, two suites, a 14-byte name and
// one extension with two data bytes make 71 bytes of contents. Changing any of them moves the
// offsets used there.
ECHConfig sample(std::uint8_t id = 7, std::string public_name = "public.example") {
  ECHConfig c;
  c.ConfigID = id;
  c.KemID = 0x0020;
  c.PublicKey = std::string(32, '\x42');
  c.SymmetricCipherSuite = {{1, 1}, {1, 3}};
  c.MaxNameLength = 64;
  c.PublicName = std::move(public_name);
  c.Extensions = {{0x1234, "ab"}};
  return c;
}

// Version 0xfe0c, one below the version the parser accepts, followed by a correct big-endian
// length. The parser can thus step over the configuration whatever its body holds.
std::string other_version(std::string body) {
  std::string out = {'\xfe', '\x0c', static_cast<char>(body.size() >> 8), static_cast<char>(body.size())};
  return out + body;
}

TEST(ECHConfigListParse, RoundTripAndOtherVersionsSkipped) {
  const std::string one = MarshalECHConfig(sample());
  // The good configuration sits between two foreign ones, the last with no contents at all, so the
  // parser has to advance correctly past a skipped entry both before and after it.
  auto list = ParseECHConfigList(MarshalECHConfigList({other_version("whatever"), one, other_version("")}));
  ASSERT_TRUE(list) << list.error().text();
  ASSERT_EQ(list->size(), 1u);
  const auto& c = list->front();
  EXPECT_EQ(c.Version, kVersion);
  // Length counts the contents only, without the two version and two length bytes.
  EXPECT_EQ(c.Length, one.size() - 4);
  EXPECT_EQ(c.ConfigID, 7);
  EXPECT_EQ(c.KemID, 0x0020);
  EXPECT_EQ(c.PublicKey, std::string(32, '\x42'));
  EXPECT_EQ(c.SymmetricCipherSuite, (std::vector<ECHCipher>{{1, 1}, {1, 3}}));
  EXPECT_EQ(c.MaxNameLength, 64);
  EXPECT_EQ(c.PublicName, "public.example");
  EXPECT_EQ(c.Extensions, (std::vector<ECHExtension>{{0x1234, "ab"}}));
  EXPECT_EQ(c.Raw, one);
  // Only other versions: an empty list, no error.
  auto none = ParseECHConfigList(MarshalECHConfigList({other_version("x")}));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Bytes after the extensions inside the contents are not examined.
  std::string longer = one + "zz";
  // Raises the low length byte from 71 to 73, so the two extra bytes belong to the contents
  // instead of starting another configuration.
  longer[3] = static_cast<char>(longer[3] + 2);
  auto tail = ParseECHConfigList(MarshalECHConfigList({longer}));
  ASSERT_TRUE(tail) << tail.error().text();
  EXPECT_EQ(tail->front().PublicName, "public.example");
}

// The configuration with its contents cut to n bytes (the length field fixed).
std::string cut(const std::string& config, std::size_t n) {
  // Rewriting the length keeps the header consistent, so parsing gets past the length check and
  // fails at the field where the contents stop. With n = 20, public_key has its two length bytes
  // and only 15 of its 32 bytes.
  std::string out = config.substr(0, 4 + n);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
  return out;
}

TEST(ECHConfigListParse, MalformedInputsNameTheirField) {
  const std::string good = MarshalECHConfig(sample());
  // Offsets in the contents: config_id 0, kem_id 1, public_key 3 (34 bytes),
  // cipher_suites 37 (10), maximum_name_length 47, public_name 48 (15),
  // extensions 63.
  std::string odd_suites = sample().PublicKey;
  struct Case {
    const char* name;
    std::string list;
    std::string want;
  };
  auto list = [](std::string c) { return MarshalECHConfigList({std::move(c)}); };
  std::string bad_suite = MarshalECHConfig(sample());
  // Offset 38 is the low byte of the suite list's length, and the 4 stands for the header in front
  // of the contents.
  bad_suite[4 + 38] = 3;  // a 3-byte list: kdf_id reads, aead_id does not
  std::string long_name = good;
  // Only 22 bytes follow the length byte: 14 of the name and 8 of the extensions.
  long_name[4 + 48] = static_cast<char>(200);  // public_name runs past the end
  std::string bad_ext = good;
  // The type takes two of the three bytes, leaving one where the data length needs two, so the
  // error names the data and not the type.
  bad_ext[4 + 64] = 3;  // a 3-byte extension list
  std::string short_ext_data = good;
  // Five bytes hold the type, the data length and one byte of data, while that length asks for
  // two.
  short_ext_data[4 + 64] = 5;  // type, then a data length with one byte missing
  short_ext_data[4 + 68] = 2;
  std::string truncated_header = "\xfe\x0d\x00";
  // In contents order, so each case passes the checks before its own. For example, a cut to 40
  // bytes leaves three bytes from offset 37: the suite list's length, which says 8, and a single
  // byte of the list.
  const std::vector<Case> cases = {
      {"empty", "", "tls: malformed ECHConfigList"},
      {"one byte", "\x00", "tls: malformed ECHConfigList"},
      {"prefix one too long", std::string("\x00\x01", 2) + "", "tls: malformed ECHConfigList"},
      {"prefix one too long after a config", [&] {
         // The 75-byte configuration gives a prefix of 00 4b; adding one announces 76 bytes where
         // 75 follow.
         std::string l = list(good);
         l[1] = static_cast<char>(l[1] + 1);
         return l;
       }(), "tls: malformed ECHConfigList"},
      {"under four bytes left", list(truncated_header), "tls: malformed ECHConfig"},
      {"length past the end", list(std::string("\xfe\x0d\x00\x09\x01", 5)), "tls: malformed ECHConfig, invalid length field"},
      {"other version past the end", list(std::string("\xfe\x0c\x00\x09\x01", 5)), "tls: malformed ECHConfig, invalid length field"},
      {"no config_id", list(cut(good, 0)), "tls: malformed ECHConfig, invalid config_id field"},
      {"no kem_id", list(cut(good, 2)), "tls: malformed ECHConfig, invalid kem_id field"},
      {"public_key cut", list(cut(good, 20)), "tls: malformed ECHConfig, invalid public_key field"},
      {"cipher_suites cut", list(cut(good, 40)), "tls: malformed ECHConfig, invalid cipher_suites field"},
      {"odd suite list", list(bad_suite), "tls: malformed ECHConfig, invalid cipher_suites aead_id field"},
      {"no maximum_name_length", list(cut(good, 47)), "tls: malformed ECHConfig, invalid maximum_name_length field"},
      {"public_name past the end", list(long_name), "tls: malformed ECHConfig, invalid public_name field"},
      {"no extensions", list(cut(good, 63)), "tls: malformed ECHConfig, invalid extensions field"},
      {"extension type cut", list(bad_ext), "tls: malformed ECHConfig, invalid extensions data field"},
      {"extension data cut", list(short_ext_data), "tls: malformed ECHConfig, invalid extensions data field"},
  };
  for (const auto& c : cases) {
    auto r = ParseECHConfigList(c.list);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
  // A one-byte extension list: the type cannot be read.
  std::string one_byte = good.substr(0, 4 + 63) + std::string("\x00\x01\x12", 3);
  auto r = ParseECHConfigList(list(cut(one_byte, 66)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "tls: malformed ECHConfig, invalid extensions type field");
  // A bad configuration after a good one fails the whole list.
  auto mixed = ParseECHConfigList(MarshalECHConfigList({good, cut(good, 2)}));
  // The first configuration parses, but its result is dropped with the error and not returned as a
  // partial list.
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().text(), "tls: malformed ECHConfig, invalid kem_id field");
}

TEST(ECHConfigParse, OneConfigAndTheSkipFlag) {
  // Bytes after the declared length are allowed here, unlike in a list, where they would be read
  // as the next configuration.
  auto other = ParseECHConfig(other_version("abc") + "trailing");
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->Skip);
  EXPECT_TRUE(other->Config.Raw.empty());
  auto one = ParseECHConfig(MarshalECHConfig(sample(9)) + "next");
  ASSERT_TRUE(one);
  EXPECT_FALSE(one->Skip);
  EXPECT_EQ(one->Config.ConfigID, 9);
  // One byte is too short even for the version.
  EXPECT_FALSE(ParseECHConfig("\xfe"));
}

// Only the first entry has a generated key pair, so two calls differ in the first private key,
// which the file test uses to tell old keys from new. The second entry's private key and
// configuration are fixed filler and need not match, as loading treats both as plain bytes.
ECHKeySet sample_keys() {
  auto kp = platform::tls::hpke::GenerateKeyPair();
  ECHConfig c = sample(3);
  c.PublicKey.assign(kp->public_key.begin(), kp->public_key.end());
  return {{MarshalECHConfig(c), std::string(kp->private_key.begin(), kp->private_key.end()), false},
          {MarshalECHConfig(sample(4)), std::string(32, '\x01'), false}};
}

TEST(ECHKeys, PayloadAndKeyTextErrors) {
  const auto keys = sample_keys();
  auto back = UnmarshalECHKeys(MarshalECHKeys(keys));
  ASSERT_TRUE(back) << back.error().text();
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ((*back)[0].Config, keys[0].Config);
  EXPECT_EQ((*back)[1].PrivateKey, keys[1].PrivateKey);
  EXPECT_FALSE((*back)[0].SendAsRetry);

  struct Case {
    const char* name;
    std::string payload;
    const char* want;
  };
  const std::string full = MarshalECHKeys(keys);
  // Strings with embedded zero bytes are given an explicit size, as a plain literal would end at
  // the first zero. "key cut" announces five bytes and has one; "no config" has a complete
  // one-byte key and then nothing, so the configuration's length cannot be read.
  const std::vector<Case> cases = {
      {"empty", "", "empty ECH keys"},
      {"key cut", std::string("\x00\x05\x01", 3), "error parsing private key"},
      {"no config", std::string("\x00\x01\x01", 3), "error parsing config"},
      {"second config cut", full.substr(0, full.size() - 1), "error parsing config"},
  };
  for (const auto& c : cases) {
    auto r = UnmarshalECHKeys(c.payload);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().text(), c.want) << c.name;
  }
}

class LoadECHKeyTest : public ::testing::Test {
 protected:
  // LoadECHKey resolves paths through the same shared path object, so the previous home directory
  // is saved here and put back in TearDown for the tests that follow.
  void SetUp() override {
    char tmpl[] = "/tmp/ech-home-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    old_home_ = constant::Path().HomeDir();
    constant::Path().SetHomeDir(home_);
  }
  void TearDown() override {
    constant::Path().SetHomeDir(old_home_);
    std::filesystem::remove_all(home_);
  }
  static void Write(const std::string& path, const std::string& text) {
    // The temporary stream closes at the end of the statement, so the text is flushed before Write
    // returns.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  }
  std::string home_, old_home_;
};

TEST_F(LoadECHKeyTest, InlineTextAndItsRefusals) {
  ServerConfig cfg;
  // An Error tests true when it holds a failure, so EXPECT_FALSE here means that the call
  // succeeded.
  EXPECT_FALSE(LoadECHKey("", cfg));
  EXPECT_FALSE(cfg.EncryptedClientHelloKeys);

  const auto keys = sample_keys();
  const std::string pem = ECHKeysPEM(keys);
  ASSERT_FALSE(LoadECHKey(pem, cfg));
  ASSERT_TRUE(cfg.EncryptedClientHelloKeys);
  EXPECT_EQ(cfg.EncryptedClientHelloKeys().size(), 2u);

  // Each is refused as key text, then tried as a path (not there).
  struct Case {
    const char* name;
    std::string text;
    std::string format_err;
  };
  const std::string empty_payload = "-----BEGIN ECH KEYS-----\n-----END ECH KEYS-----\n";
  const std::vector<Case> cases = {
      {"other type", "-----BEGIN CERTIFICATE-----\nAAEC\n-----END CERTIFICATE-----\n", "invalid ECH keys pem"},
      {"second block", pem + pem, "invalid ECH keys pem"},
      {"text after", pem + "x", "invalid ECH keys pem"},
      {"not pem", "garbage", "invalid ECH keys pem"},
      {"empty payload", empty_payload, "parse ECH keys: empty ECH keys"},
  };
  // Each case gets its own settings, so a callback installed by an earlier one could not hide a
  // missing refusal. Only the start of the message is compared, as the rest depends on the path
  // error.
  for (const auto& c : cases) {
    ServerConfig one;
    auto err = LoadECHKey(c.text, one);
    ASSERT_TRUE(err) << c.name;
    EXPECT_TRUE(err.text().starts_with("parse ECH keys failed, maybe format error:" + c.format_err + ", or path error: "))
        << c.name << ": " << err.text();
    EXPECT_FALSE(one.EncryptedClientHelloKeys) << c.name;
  }
  // A path outside the home directory is not safe.
  ServerConfig outside;
  // An existing file or not makes no difference: the path is refused before it is opened, and the
  // refusal appears inside the combined message.
  auto err = LoadECHKey("/etc/hostname", outside);
  ASSERT_TRUE(err);
  EXPECT_NE(err.text().find(constant::Path().ErrNotSafePath("/etc/hostname").text()), std::string::npos) << err.text();
}

TEST_F(LoadECHKeyTest, FileIsWatchedAndBadReloadsKeepTheKeys) {
  const auto first = sample_keys();
  const auto second = sample_keys();
  Write(home_ + "/ech.pem", ECHKeysPEM(first));
  ServerConfig cfg;
  // Relative to the home directory.
  ASSERT_FALSE(LoadECHKey("ech.pem", cfg));
  ASSERT_TRUE(cfg.EncryptedClientHelloKeys);
  // Calls the installed callback each time, so it sees the keys served at that moment and not a
  // saved copy.
  auto current = [&] { return cfg.EncryptedClientHelloKeys().front().PrivateKey; };
  EXPECT_EQ(current(), first[0].PrivateKey);

  Write(home_ + "/ech.pem", ECHKeysPEM(second));
  // The reload happens on other threads after the file event, so the new key is polled for with a
  // generous limit.
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return current() == second[0].PrivateKey; }, 10s));

  // Malformed content, then an unreadable one: the keys stay.
  Write(home_ + "/ech.pem", "-----BEGIN ECH KEYS-----\nAAE=\n-----END ECH KEYS-----\n");
  // A refused reload changes nothing that could be polled for, so the test gives the watcher time
  // to act and then checks that the keys are the same.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(current(), second[0].PrivateKey);
  std::filesystem::remove(home_ + "/ech.pem");
  std::filesystem::create_directory(home_ + "/ech.pem");
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(current(), second[0].PrivateKey);

  // Replaced by a rename with good keys again.
  std::filesystem::remove(home_ + "/ech.pem");
  Write(home_ + "/ech.tmp", ECHKeysPEM(first));
  // The rename puts a different file at the watched path, so the new keys only arrive if the path
  // is followed and not just the file first opened there.
  ASSERT_EQ(::rename((home_ + "/ech.tmp").c_str(), (home_ + "/ech.pem").c_str()), 0);
  EXPECT_TRUE(kalvento::testing::Eventually([&] { return current() == first[0].PrivateKey; }, 10s));

  // Many handshakes read while the file changes.
  std::atomic<bool> stop{false};
  // Two keys are expected at every moment. A reload may find the file truncated or half written,
  // but such text does not parse and the previous set goes on being served.
  std::thread reader([&] {
    while (!stop) EXPECT_EQ(cfg.EncryptedClientHelloKeys().size(), 2u);
  });
  for (int i = 0; i < 5; ++i) {
    // Starts with second because first is being served, so each write changes the file's content:
    // second, first, second, first, second.
    Write(home_ + "/ech.pem", ECHKeysPEM(i % 2 ? first : second));
    std::this_thread::sleep_for(20ms);
  }
  // Has to be set before join, as the reader loops until it sees the flag.
  stop = true;
  reader.join();
  // Dropping the settings ends the watcher with them.
  cfg.EncryptedClientHelloKeys = nullptr;
}

}  // namespace
}  // namespace drovane::ech
