#include <gtest/gtest.h>
#include <openssl/crypto.h>

int main(int argc, char** argv) {
  // OpenSSL sets itself up on first use, possibly on a process-wide io
  // thread; done here, its exit clean-up runs after those threads are gone
  // and the leak checker sees no per-thread state left behind.
  OPENSSL_init_crypto(0, nullptr);
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
