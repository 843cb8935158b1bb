#include "listener/reality/reality.h"

#include <algorithm>

#include "common/utils/base64.h"
#include "common/utils/hex.h"

namespace drovane::reality_server {

Result<Built> Build(const Config& cfg) {
  Built b;
  auto key = utils::Base64Decode(cfg.PrivateKey, utils::Base64Reading{.form = utils::kBase64RawUrl, .canonical = true});
  if (!key) return Fail(Errorf("decode private key: {}", key.error()));
  if (key->size() != b.PrivateKey.size()) return Fail(Error::New("invalid private key"));
  std::copy(key->begin(), key->end(), b.PrivateKey.begin());
  for (std::size_t i = 0; i < cfg.ShortID.size(); ++i) {
    const auto& s = cfg.ShortID[i];
    if (s.size() >= 18) return Fail(Errorf("invalid short_id[{}]: {}", i, s));
    auto bytes = utils::HexDecode(s);
    if (!bytes || bytes->size() > 8) {
      Error cause = bytes ? Error::New("too long") : bytes.error();
      return Fail(Errorf("decode short_id[{}] '{}': {}", i, s, cause));
    }
    ShortID id{};
    std::copy(bytes->begin(), bytes->end(), id.begin());
    b.ShortIDs.insert(id);
  }
  b.ServerNames.insert(cfg.ServerNames.begin(), cfg.ServerNames.end());
  b.MaxTimeDifference = std::chrono::microseconds(cfg.MaxTimeDifference);
  b.Dest = cfg.Dest;
  b.Proxy = cfg.Proxy;
  if (cfg.LimitFallbackUpload) b.Upload = *cfg.LimitFallbackUpload;
  if (cfg.LimitFallbackDownload) b.Download = *cfg.LimitFallbackDownload;
  return b;
}

}  // namespace drovane::reality_server
