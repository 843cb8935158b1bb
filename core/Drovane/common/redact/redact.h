#pragma once

// URLs as log lines and error texts show them. Subscription and download
// URLs carry their secrets in the user information, in query values and in
// the token segment of subscription paths; all three are replaced, the way
// the app redacts its own log texts, so the scheme, host, path and query
// keys stay readable.

#include <string>
#include <string_view>

namespace drovane::redact {

// One URL: "https://u:p@h/link/abcdefgh123?token=x&v" becomes
// "https://<REDACTED>@h/link/<TOKEN>?token=<REDACTED>&<REDACTED>".
// A text that is no URL passes through the same rules for its path and query.
std::string URL(std::string_view url);

// Every "scheme://..." in a text, each up to white space, a quote or an
// angle bracket. The text unchanged when it holds none.
std::string URLsIn(std::string_view text);

}  // namespace drovane::redact
