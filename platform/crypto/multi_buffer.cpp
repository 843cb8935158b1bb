/*
 * Builds the multi-buffer manager on first use and hands every caller the same pointer.
 */
#include "platform/crypto/multi_buffer.h"

namespace platform::crypto {

const IMB_MGR* MultiBufferLibrary() {
  // A failed start is kept too, and not retried.
  static const IMB_MGR* const mgr = []() -> const IMB_MGR* {
    IMB_MGR* m = alloc_mb_mgr(0);
    if (!m) return nullptr;
    IMB_ARCH arch = IMB_ARCH_NONE;
    init_mb_mgr_auto(m, &arch);
    if (imb_get_errno(m) != 0 || arch < IMB_ARCH_SSE) {
      free_mb_mgr(m);
      return nullptr;
    }
    return m;
  }();
  return mgr;
}

}  // namespace platform::crypto
