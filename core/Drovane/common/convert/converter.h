#pragma once

// Share links: a subscription body of one link per line (the whole body
// optionally base64) turned into proxy option maps, in the form the proxy
// parser reads. Also the random host and User-Agent helpers the V-style
// transports use.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error/error.h"
#include "common/structure/value.h"

namespace drovane::convert {

// One proxy option map per usable line, in line order; fails with "convert
// v2ray subscribe error: format invalid" when no line gave a proxy.
Result<std::vector<structure::Value>> ConvertsV2Ray(std::span<const std::uint8_t> body);
Result<std::vector<structure::Value>> ConvertsV2Ray(std::string_view body);

// Padded standard, then padded URL-safe base64 for a length that is a
// multiple of 4; unpadded standard, then unpadded URL-safe otherwise.
// "invalid base64-encoded string" when none reads.
Result<std::string> TryDecodeBase64(std::string_view text);
// Unpadded, then padded standard base64; the input itself when both fail.
std::string DecodeBase64(std::string_view text);

// A random host name under a CDN suffix.
std::string RandHost();
// One entry of the built-in browser list, chosen uniformly.
std::string RandUserAgent();
// The built-in browser User-Agent texts.
std::span<const std::string_view> BrowserUserAgents();
// The built-in CDN host suffixes.
std::span<const std::string_view> CdnHostSuffixes();

// Header fields as the HTTP requests take them: name -> values.
using HeaderMap = std::map<std::string, std::vector<std::string>>;
// Sets User-Agent to RandUserAgent when the first User-Agent value (names
// compared without case) is missing or empty.
void SetUserAgent(HeaderMap& header);

}  // namespace drovane::convert
