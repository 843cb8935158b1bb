#pragma once

// The core protocol's wire form: 4-byte little-endian length frames holding
// one JSON document each, and the records that cross in them (requests,
// replies, events). Both the core and corectl speak it through this file.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error/error.h"

namespace kalvento::core {

using Json = nlohmann::ordered_json;

// A frame's payload holds 1 to 16 MiB.
inline constexpr std::uint32_t kMaxFrameLength = 16 * 1024 * 1024;

// A reply's payload holds up to 256 MiB; one longer than a frame leaves in
// parts (below). The bound is the app's too: it is many times the report of
// the largest profile the app takes (64 MiB of YAML make about 170 MB of
// proxies report), and caps what a faulty core can make the app hold.
inline constexpr std::size_t kMaxReplyLength = std::size_t{256} << 20;
// Every part but the last carries at least half a frame of the payload.
inline constexpr std::size_t kMaxReplyParts = 2 * (kMaxReplyLength / kMaxFrameLength) + 1;

// "invalid core frame length: %d".
drovane::Error InvalidFrameLength(std::uint32_t n);

// The 4 + n bytes of one frame. No bound is applied: callers check
// CheckOutgoing first.
std::string EncodeFrame(std::string_view payload);

// An outgoing payload the app's reader would refuse: empty or over 16 MiB.
drovane::Status CheckOutgoing(std::size_t n);

// A reply's payload outside 1..256 MiB.
drovane::Status CheckOutgoingReply(std::size_t n);

// A reply too long for one frame leaves as parts, each a frame of its own:
//   {"id":…,"method":…,"data":"<piece>","code":0,"part":i,"parts":n}
// where the pieces, joined in order, are the reply's own payload and i
// counts from 0. Each part frame fits the frame limit, each piece ends on a
// whole UTF-8 character, and a part frame always ends with its "parts".
struct ReplyPart {
  std::string id;
  std::string method;
  std::string piece;
  std::size_t index = 0;
  std::size_t count = 0;
};

// Where each piece of payload ends; empty when it needs more than
// kMaxReplyParts parts (or the id leaves no room in a frame).
std::vector<std::size_t> CutReply(std::string_view payload, std::string_view id, std::string_view method);
// The whole frame (length header included) of part index of count.
std::string EncodeReplyPart(std::string_view id, std::string_view method, std::string_view piece, std::size_t index,
                            std::size_t count);
// Whether a payload is a part frame's (by its end: a whole reply or event
// ends with its "code").
bool IsReplyPart(std::string_view payload);
drovane::Result<ReplyPart> DecodeReplyPart(std::string_view payload);

// Joins the parts of one reply at a time, as they come.
class ReplyJoiner {
 public:
  // The reply's payload once its last part is in; an error for a part out
  // of turn or beyond the bounds (the reply being joined is dropped).
  drovane::Result<std::optional<std::string>> Add(ReplyPart part);

 private:
  std::string id_;
  std::size_t next_ = 0;
  std::size_t count_ = 0;
  std::string payload_;
};

// Cuts frames out of a byte stream fed in pieces of any size. A header with a
// length outside 1..16 MiB is an error item; the length's bytes are then
// skipped without being kept, so the stream stays in step and later frames
// are read as usual.
class FrameReader {
 public:
  struct Item {
    std::string payload;  // when err is null
    drovane::Error err;
  };

  // Takes bytes; every whole frame and every bad header so completed is
  // appended to out in stream order.
  void Feed(std::string_view bytes, std::vector<Item>& out);
  // The error for the stream ending now: kEOF at a frame boundary or right
  // after a whole header, kUnexpectedEOF inside a header or a payload.
  drovane::Error End() const;
  // Bytes of the current payload still wanted (0 while reading a header).
  std::size_t Pending() const noexcept { return in_payload_ ? want_ - payload_.size() - skipped_ : 0; }

 private:
  unsigned char header_[4] = {};
  std::size_t header_len_ = 0;
  bool in_payload_ = false;
  bool skipping_ = false;
  std::size_t want_ = 0;
  std::size_t skipped_ = 0;
  std::string payload_;
};

// A request. "data" keeps its JSON kind (null when absent).
struct Action {
  std::string id;
  std::string method;
  Json data;
};

// Reads one request document. A payload that is not a JSON object, or whose
// id or method is not a text, fails; the error text names the byte where
// reading stopped and never repeats the payload, which may hold secrets.
drovane::Result<Action> DecodeAction(std::string_view payload);
std::string EncodeAction(const Action& a);

// A reply, or an event when id is empty and method is "message".
struct ActionResult {
  std::string id;
  std::string method;
  Json data;
  int code = 0;
};

// {"id", "method", "data", "code"} in this order.
std::string Encode(const ActionResult& r);
// The same with the data's JSON text written already (taken as it is).
std::string EncodeWithDataText(std::string_view id, std::string_view method, std::string_view data, int code);
// Appends s as a JSON string, as a dump of it writes it (invalid UTF-8
// replaced).
void AppendJsonString(std::string& out, std::string_view s);
drovane::Result<ActionResult> DecodeActionResult(std::string_view payload);

// The event kinds.
inline constexpr std::string_view kMessageLog = "log";
inline constexpr std::string_view kMessageDelay = "delay";
inline constexpr std::string_view kMessageRequest = "request";
inline constexpr std::string_view kMessageLoaded = "loaded";
inline constexpr std::string_view kMessageGeoUpdate = "geoUpdate";

// An event envelope: {"id": "", "method": "message", "data": {"type", "data"}, "code": 0}.
ActionResult Event(std::string_view type, Json data);

// An event frame written in place, for data whose JSON text the caller
// appends between the two: the same bytes as
// EncodeFrame(Encode(Event(type, data))). EndEventFrame fills in the
// length; the payload still needs CheckOutgoing (its size is
// frame.size() - 4).
void BeginEventFrame(std::string& frame, std::string_view type);
void EndEventFrame(std::string& frame);

// The "delay" record: {"url", "name", "value"}; value -1 for none.
Json DelayJSON(std::string_view url, std::string_view name, std::int32_t value);
// The "geoUpdate" record: {"type", "updating"[, "skipped"][, "error"]}.
Json GeoUpdateStatusJSON(std::string_view type, bool updating, bool skipped, std::string_view error);

// A payload's length and its first bytes as a quoted text, for log lines
// about payloads that may hold secrets.
std::string PayloadSummary(std::string_view payload);

}  // namespace kalvento::core
