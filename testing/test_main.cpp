#include <gtest/gtest.h>
#include <openssl/crypto.h>

#include "common/async/io_pool.h"

int main(int argc, char** argv) {
  // OpenSSL sets itself up on first use, possibly on a process-wide io
  // thread; done here, its exit clean-up is registered first and runs last.
  OPENSSL_init_crypto(0, nullptr);
  testing::InitGoogleTest(&argc, argv);
  const int rc = RUN_ALL_TESTS();
  // The pools' threads end now, while OpenSSL can still free what it keeps
  // per thread, so the leak checker sees nothing left behind.
  drovane::StopPools();
  return rc;
}
