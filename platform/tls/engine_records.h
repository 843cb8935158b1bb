#pragma once

// What the client and server engines do alike with a record's content once
// it is opened (inside platform/tls only): alerts, handshake bytes and
// application data. E is Client or Server; from names the peer in texts.

#include "platform/tls/client.h"

namespace platform::tls::detail {

template <class E>
Result<typename E::Step> DispatchRecord(E& e, ContentType inner, std::span<std::uint8_t> content, const char* from) {
  using Event = typename E::Event;
  using Step = typename E::Step;
  switch (inner) {
    case ContentType::kAlert:
      if (content.size() != 2) return e.fail({Alert::kDecodeError, "bad alert"});
      if (content[1] == static_cast<std::uint8_t>(Alert::kCloseNotify)) {
        e.state_ = E::State::kClosed;
        return Step{Event::kClosed, {}};
      }
      e.state_ = E::State::kFailed;
      return std::unexpected(TlsError{static_cast<Alert>(content[1]), std::string("alert from the ") + from, true});
    case ContentType::kHandshake: {
      if (content.empty()) return e.fail({Alert::kUnexpectedMessage, "empty handshake record"});
      const bool was_connected = e.state_ == E::State::kConnected;
      if (auto s = e.handle_handshake(content); !s) return e.fail(s.error());
      if (!was_connected && e.state_ == E::State::kConnected) return Step{Event::kConnected, {}};
      return Step{};
    }
    case ContentType::kApplicationData:
      if (e.state_ != E::State::kConnected)
        return e.fail({Alert::kUnexpectedMessage, "application data before Finished"});
      if (!e.hs_buf_.empty())
        return e.fail({Alert::kUnexpectedMessage, "application data inside a handshake message"});
      return Step{Event::kData, content};
    default: return e.fail({Alert::kUnexpectedMessage, "unexpected inner record type"});
  }
}

}  // namespace platform::tls::detail
