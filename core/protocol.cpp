#include "protocol.h"

#include <algorithm>

#include <fmt/format.h>

namespace kalvento::core {

using drovane::Error;

Error InvalidFrameLength(std::uint32_t n) { return drovane::Errorf("invalid core frame length: {}", n); }

std::string EncodeFrame(std::string_view payload) {
  std::string out;
  out.resize(4 + payload.size());
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xff);
  std::copy(payload.begin(), payload.end(), out.begin() + 4);
  return out;
}

drovane::Status CheckOutgoing(std::size_t n) {
  if (n == 0 || n > kMaxFrameLength)
    return drovane::Fail(drovane::Errorf("core frame too large: {} bytes (limit {})", n, kMaxFrameLength));
  return {};
}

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
        if (n == 0) continue;
        skipping_ = true;
      } else {
        skipping_ = false;
        payload_.clear();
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
      payload_ = {};
      skipping_ = false;
    }
  }
}

Error FrameReader::End() const {
  if (!in_payload_) return header_len_ == 0 ? drovane::kEOF : drovane::kUnexpectedEOF;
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

drovane::Status TextMember(const Json& j, const char* key, std::string& into) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) return drovane::Fail(drovane::Errorf("member \"{}\" is a JSON {}, not a text", key, it->type_name()));
  into = it->get<std::string>();
  return {};
}

}  // namespace

drovane::Result<Action> DecodeAction(std::string_view payload) {
  auto j = ParseObject(payload);
  if (!j) return drovane::Fail(j.error());
  Action a;
  if (auto s = TextMember(*j, "id", a.id); !s) return drovane::Fail(s.error());
  if (auto s = TextMember(*j, "method", a.method); !s) return drovane::Fail(s.error());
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
  out += DumpJson(Json(r.id));
  out += ",\"method\":";
  out += DumpJson(Json(r.method));
  out += ",\"data\":";
  out += DumpJson(r.data);
  out += ",\"code\":";
  out += std::to_string(r.code);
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
  if (auto it = j->find("code"); it != j->end() && it->is_number_integer()) r.code = it->get<int>();
  return r;
}

ActionResult Event(std::string_view type, Json data) {
  Json m = Json::object();
  m["type"] = std::string(type);
  m["data"] = std::move(data);
  return ActionResult{"", "message", std::move(m), 0};
}

void BeginEventFrame(std::string& frame, std::string_view type) {
  frame.assign(4, '\0');
  frame += "{\"id\":\"\",\"method\":\"message\",\"data\":{\"type\":";
  frame += DumpJson(Json(std::string(type)));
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
  if (skipped) j["skipped"] = true;
  if (!error.empty()) j["error"] = std::string(error);
  return j;
}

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
