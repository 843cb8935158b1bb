/*
 * Turns requests, replies and events into length-prefixed JSON frames and back. An outgoing
 * payload passes a size check and then gets its 4-byte header. A reply too long for one frame is
 * cut by CutReply, written piece by piece with EncodeReplyPart, and on the other side recognised
 * by IsReplyPart, decoded and put together by ReplyJoiner. Incoming bytes go through FrameReader,
 * whose state lives between Feed calls, and its payloads then go to the decoders. Decoding
 * failures come back as error results that give a position or a JSON kind, not the text itself.
 */
#include "protocol.h"
#include "common/utils/json_string.h"

#include <algorithm>

#include <fmt/format.h>

namespace kalvento::core {

using drovane::Error;

Error InvalidFrameLength(std::uint32_t n) { return drovane::Errorf("invalid core frame length: {}", n); }

// The low byte goes first: a payload of 300 bytes (0x12c) gets the header 2c 01 00 00.
std::string EncodeFrame(std::string_view payload) {
  std::string out;
  out.resize(4 + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

// These are the bounds Feed puts on a header, so a payload passing here is not skipped by the
// reader.
drovane::Status CheckOutgoing(std::size_t n) {
  if (n == 0 || n > kMaxFrameLength)
    return drovane::Fail(drovane::Errorf("core frame too large: {} bytes (limit {})", n, kMaxFrameLength));
  return {};
}

drovane::Status CheckOutgoingReply(std::size_t n) {
  if (n == 0 || n > kMaxReplyLength)
    return drovane::Fail(drovane::Errorf("core reply too large: {} bytes (limit {})", n, kMaxReplyLength));
  return {};
}

namespace {

// The bytes a payload byte takes inside a JSON text. The payload is our own
// JSON (no raw control bytes); they are escaped all the same.
std::size_t EscapedSize(unsigned char c) {
  if (c == '"' || c == '\\') return 2;
  return c < 0x20 ? 6 : 1;
}

void AppendEscaped(std::string& out, std::string_view piece) {
  static constexpr char kHex[] = "0123456789abcdef";
  // Start of the run of plain bytes not yet copied; runs are appended whole, just before an escape
  // and once more at the end.
  std::size_t from = 0;
  for (std::size_t i = 0; i < piece.size(); ++i) {
    const auto c = static_cast<unsigned char>(piece[i]);
    if (EscapedSize(c) == 1) continue;
    out.append(piece.data() + from, i - from);
    from = i + 1;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else {
      out += "\\u00";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  out.append(piece.data() + from, piece.size() - from);
}

std::string DumpText(std::string_view s) {
  // The replace handler matters: the default one throws on invalid UTF-8.
  return Json(std::string(s)).dump(-1, ' ', false, Json::error_handler_t::replace);
}

// A part frame's bytes around its piece, the two numbers at their widest.
std::size_t PartEnvelope(std::string_view id, std::string_view method) {
  // 20 digits hold the largest 64-bit number, so the real index and count never make a frame
  // longer than planned. With id "12" and method "getProxies" this is 4 + 53 + 4 + 12 + 40 = 113.
  return 4 + std::string_view(R"({"id":,"method":,"data":"","code":0,"part":,"parts":})").size() + DumpText(id).size() +
         DumpText(method).size() + 2 * 20;
}

}  // namespace

std::vector<std::size_t> CutReply(std::string_view payload, std::string_view id, std::string_view method) {
  std::vector<std::size_t> cuts;
  const std::size_t envelope = PartEnvelope(id, method);
  // Leaves more than half a frame for the piece, so at least one whole character fits.
  if (envelope + 4 * 6 > kMaxFrameLength / 2) return cuts;
  // The envelope includes the 4 header bytes but the frame limit does not, hence the 4 added back:
  // an envelope of 113 leaves 16777107 escaped bytes.
  const std::size_t room = kMaxFrameLength + 4 - envelope;
  std::size_t at = 0;
  while (at < payload.size()) {
    // Payload is still left after the last part allowed, so the whole cut is given up rather than
    // cut short.
    if (cuts.size() == kMaxReplyParts) return {};
    // end counts raw payload bytes while used counts their escaped size; the frame limit applies
    // to the latter.
    std::size_t end = at, used = 0;
    while (end < payload.size() && used + EscapedSize(static_cast<unsigned char>(payload[end])) <= room)
      used += EscapedSize(static_cast<unsigned char>(payload[end++]));
    // Back to the start of a character: a piece is valid UTF-8 on its own.
    while (end < payload.size() && end > at && (static_cast<unsigned char>(payload[end]) & 0xc0) == 0x80) --end;
    // Stepping back went through continuation bytes alone, so no piece can be made here.
    if (end == at) return {};
    cuts.push_back(end);
    at = end;
  }
  return cuts;
}

std::string EncodeReplyPart(std::string_view id, std::string_view method, std::string_view piece, std::size_t index,
                            std::size_t count) {
  // Room for the length, filled in at the end when the size is known.
  std::string out(4, '\0');
  out.reserve(PartEnvelope(id, method) + piece.size() + piece.size() / 4);
  out += "{\"id\":";
  out += DumpText(id);
  out += ",\"method\":";
  out += DumpText(method);
  out += ",\"data\":\"";
  AppendEscaped(out, piece);
  // "parts" has to stay the last member, as IsReplyPart looks at nothing but the payload's end.
  out += fmt::format("\",\"code\":0,\"part\":{},\"parts\":{}}}", index, count);
  const auto n = static_cast<std::uint32_t>(out.size() - 4);
  for (int i = 0; i < 4; ++i) out[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
  return out;
}

// Reads backwards from the closing brace over the digits to the key, without parsing. The shortest
// match is 11 bytes: 9 of key, a digit and the brace.
bool IsReplyPart(std::string_view payload) {
  // ...,"parts":<digits>}
  if (payload.size() < 11 || payload.back() != '}') return false;
  std::size_t i = payload.size() - 1;
  const std::size_t digits_end = i;
  while (i > 0 && payload[i - 1] >= '0' && payload[i - 1] <= '9') --i;
  if (i == digits_end) return false;
  constexpr std::string_view kKey = ",\"parts\":";
  return i >= kKey.size() && payload.substr(i - kKey.size(), kKey.size()) == kKey;
}

drovane::Result<ReplyPart> DecodeReplyPart(std::string_view payload) {
  Json j;
  try {
    j = Json::parse(payload.begin(), payload.end());
  } catch (const Json::parse_error& e) {
    return drovane::Fail(drovane::Errorf("invalid JSON at byte {}", e.byte));
  }
  ReplyPart p;
  const auto count = [&](const char* key, std::size_t& into) {
    auto it = j.find(key);
    // Numbers parsed with a minus sign or a fraction are not unsigned and are refused.
    if (it == j.end() || !it->is_number_unsigned()) return false;
    into = it->get<std::size_t>();
    return true;
  };
  if (!j.is_object() || !j.contains("id") || !j["id"].is_string() || !j.contains("data") || !j["data"].is_string() ||
      !count("part", p.index) || !count("parts", p.count))
    return drovane::Fail(drovane::Errorf("a reply part needs a text id and data and its part and parts"));
  p.id = j["id"].get<std::string>();
  if (auto it = j.find("method"); it != j.end() && it->is_string()) p.method = it->get<std::string>();
  // Moves the text out of the document, sparing a copy of a piece that may be megabytes long.
  p.piece = std::move(j["data"].get_ref<std::string&>());
  return p;
}

drovane::Result<std::optional<std::string>> ReplyJoiner::Add(ReplyPart part) {
  const bool first = part.index == 0;
  // A first part may come at any time and replaces an unfinished reply. Any later one must match
  // the id and count being joined and be exactly the next index; count_ is 0 when nothing is being
  // joined.
  const bool in_turn = first ? part.count >= 2 && part.count <= kMaxReplyParts
                             : count_ != 0 && part.id == id_ && part.count == count_ && part.index == next_;
  if (!in_turn || payload_.size() + part.piece.size() > kMaxReplyLength) {
    // After a failure the joiner is idle, so the remaining parts of that reply fail too until a
    // part with index 0 arrives.
    const std::string joined = std::exchange(id_, {});
    count_ = next_ = 0;
    payload_ = {};
    return drovane::Fail(drovane::Errorf("reply part {} of {} for id \"{}\" out of turn or too long (joining \"{}\")",
                                         part.index, part.count, part.id, joined));
  }
  if (first) {
    id_ = std::move(part.id);
    count_ = part.count;
    next_ = 0;
    payload_.clear();
  }
  payload_ += part.piece;
  // For three parts next_ becomes 1, 2 and 3; the first two return an empty optional, the third
  // hands out the payload.
  if (++next_ < count_) return std::optional<std::string>();
  id_.clear();
  count_ = next_ = 0;
  return std::optional<std::string>(std::exchange(payload_, {}));
}

// Alternates between collecting a 4-byte header and taking Pending() payload bytes. Either may be
// split over calls, so progress is kept in members and the loop runs until the input is used up.
void FrameReader::Feed(std::string_view bytes, std::vector<Item>& out) {
  while (!bytes.empty()) {
    if (!in_payload_) {
      const std::size_t take = std::min<std::size_t>(4 - header_len_, bytes.size());
      std::copy_n(bytes.begin(), take, header_ + header_len_);
      header_len_ += take;
      bytes.remove_prefix(take);
      if (header_len_ < 4) return;
      const std::uint32_t n = std::uint32_t(header_[0]) | std::uint32_t(header_[1]) << 8 |
                              std::uint32_t(header_[2]) << 16 | std::uint32_t(header_[3]) << 24;
      header_len_ = 0;
      if (n == 0 || n > kMaxFrameLength) {
        out.push_back({{}, InvalidFrameLength(n)});
        // A zero length has no bytes to skip; the next header follows directly.
        if (n == 0) continue;
        skipping_ = true;
      } else {
        skipping_ = false;
        payload_.clear();
        // Reserves at most 1 MiB up front, so a header alone cannot claim 16 MiB; the string grows
        // as bytes arrive.
        payload_.reserve(std::min<std::size_t>(n, 1 << 20));
      }
      in_payload_ = true;
      want_ = n;
      skipped_ = 0;
      continue;
    }
    const std::size_t take = std::min(Pending(), bytes.size());
    if (skipping_) {
      skipped_ += take;
    } else {
      payload_.append(bytes.data(), take);
    }
    bytes.remove_prefix(take);
    if (Pending() == 0) {
      in_payload_ = false;
      if (!skipping_) out.push_back({std::move(payload_), {}});
      // Pending() subtracts payload_.size(), and a moved-from string has no specified content, so
      // it must be emptied before the next frame, above all a skipped one.
      payload_ = {};
      skipping_ = false;
    }
  }
}

Error FrameReader::End() const {
  if (!in_payload_) return header_len_ == 0 ? drovane::kEOF : drovane::kUnexpectedEOF;
  // Skipped bytes count as well, since payload_ stays empty while skipping.
  return payload_.empty() && skipped_ == 0 ? drovane::kEOF : drovane::kUnexpectedEOF;
}

namespace {

std::string DumpJson(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

drovane::Result<Json> ParseObject(std::string_view payload) {
  Json j;
  try {
    j = Json::parse(payload.begin(), payload.end());
  } catch (const Json::parse_error& e) {
    return drovane::Fail(drovane::Errorf("invalid JSON at byte {}", e.byte));
  }
  if (!j.is_object()) return drovane::Fail(drovane::Errorf("cannot read a JSON {} as a request", j.type_name()));
  return j;
}

// A missing or null member succeeds and leaves into as it was; another kind fails, naming the key
// and the kind only.
drovane::Status TextMember(const Json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return drovane::Fail(drovane::Errorf("member \"{}\" is a JSON {}, not a text", key, it->type_name()));
  into = it->get<std::string>();
  return {};
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) { drovane::utils::AppendJSONString(out, s); }

drovane::Result<Action> DecodeAction(std::string_view payload) {
  auto j = ParseObject(payload);
  if (!j) return drovane::Fail(j.error());
  Action a;
  if (auto s = TextMember(*j, "id", a.id); !s) return drovane::Fail(s.error());
  if (auto s = TextMember(*j, "method", a.method); !s) return drovane::Fail(s.error());
  // Any JSON kind is accepted, and members other than these three are ignored.
  if (auto it = j->find("data"); it != j->end()) a.data = std::move(*it);
  return a;
}

std::string EncodeAction(const Action& a) {
  Json j = Json::object();
  j["id"] = a.id;
  j["method"] = a.method;
  j["data"] = a.data;
  return DumpJson(j);
}

std::string Encode(const ActionResult& r) {
  // The object's dump written piece by piece: building it would copy data.
  std::string out = "{\"id\":";
  AppendJsonString(out, r.id);
  out += ",\"method\":";
  AppendJsonString(out, r.method);
  out += ",\"data\":";
  out += DumpJson(r.data);
  out += ",\"code\":";
  out += std::to_string(r.code);
  out += '}';
  return out;
}

std::string EncodeWithDataText(std::string_view id, std::string_view method, std::string_view data, int code) {
  std::string out;
  // The fixed text takes 33 bytes, the quotes around id and method 4, and the longest int,
  // -2147483648, 11: together 48. Escapes in id or method may still make it grow.
  out.reserve(data.size() + id.size() + method.size() + 48);
  out += "{\"id\":";
  out += DumpText(id);
  out += ",\"method\":";
  out += DumpText(method);
  out += ",\"data\":";
  // Copied unchecked, so the caller must pass one complete JSON value.
  out += data;
  out += ",\"code\":";
  out += std::to_string(code);
  out += '}';
  return out;
}

drovane::Result<ActionResult> DecodeActionResult(std::string_view payload) {
  auto j = ParseObject(payload);
  if (!j) return drovane::Fail(j.error());
  ActionResult r;
  if (auto s = TextMember(*j, "id", r.id); !s) return drovane::Fail(s.error());
  if (auto s = TextMember(*j, "method", r.method); !s) return drovane::Fail(s.error());
  if (auto it = j->find("data"); it != j->end()) r.data = std::move(*it);
  // A missing or non-integer code leaves the default 0.
  if (auto it = j->find("code"); it != j->end() && it->is_number_integer()) r.code = it->get<int>();
  return r;
}

ActionResult Event(std::string_view type, Json data) {
  Json m = Json::object();
  m["type"] = std::string(type);
  m["data"] = std::move(data);
  return ActionResult{"", "message", std::move(m), 0};
}

// Leaves the outer object and its "data" object open. The caller appends exactly one JSON value,
// then EndEventFrame closes both. Earlier content of frame is discarded, so a buffer can be
// reused.
void BeginEventFrame(std::string& frame, std::string_view type) {
  frame.assign(4, '\0');
  frame += "{\"id\":\"\",\"method\":\"message\",\"data\":{\"type\":";
  AppendJsonString(frame, type);
  frame += ",\"data\":";
}

void EndEventFrame(std::string& frame) {
  frame += "},\"code\":0}";
  const auto n = static_cast<std::uint32_t>(frame.size() - 4);
  for (int i = 0; i < 4; ++i) frame[static_cast<std::size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xff);
}

Json DelayJSON(std::string_view url, std::string_view name, std::int32_t value) {
  Json j = Json::object();
  j["url"] = std::string(url);
  j["name"] = std::string(name);
  j["value"] = value;
  return j;
}

Json GeoUpdateStatusJSON(std::string_view type, bool updating, bool skipped, std::string_view error) {
  Json j = Json::object();
  j["type"] = std::string(type);
  j["updating"] = updating;
  // "skipped" and "error" appear only when set, so readers must treat absence as false or no
  // error.
  if (skipped) j["skipped"] = true;
  if (!error.empty()) j["error"] = std::string(error);
  return j;
}

// Bytes outside printable ASCII become \xNN, which keeps the summary on one line. The three bytes
// a, quote and newline give: length 3, starts "a\"\x0a".
std::string PayloadSummary(std::string_view payload) {
  constexpr std::size_t kPrefix = 16;
  std::string quoted = "\"";
  for (unsigned char c : payload.substr(0, kPrefix)) {
    if (c == '"' || c == '\\') {
      quoted += '\\';
      quoted += static_cast<char>(c);
    } else if (c >= 0x20 && c < 0x7f) {
      quoted += static_cast<char>(c);
    } else {
      quoted += fmt::format("\\x{:02x}", c);
    }
  }
  quoted += payload.size() > kPrefix ? "\"..." : "\"";
  return fmt::format("length {}, starts {}", payload.size(), quoted);
}

}  // namespace kalvento::core
