/*
 * Fits replies to their query and to a size limit. setReply changes only the header fields and the
 * question, so it can be used on an answer that already holds records.
 */
#include "dns/reply.h"

#include <vector>

namespace drovane::dns {

void setReply(Msg& m, const Msg& query, int rcode) {
  m.Id = query.Id;
  m.Response = true;
  m.Opcode = query.Opcode;
  if (query.Opcode == OpcodeQuery) {
    m.RecursionDesired = query.RecursionDesired;
    m.CheckingDisabled = query.CheckingDisabled;
  }
  if (query.Question.empty()) {
    m.Question.clear();
  } else if (m.Question.size() != 1 || m.Question[0] != query.Question[0]) {
    m.Question = {query.Question[0]};
  }
  m.Rcode = rcode;
}

Msg servfailReply(const Msg& query) {
  Msg m;
  setReply(m, query, RcodeServerFailure);
  return m;
}

void truncateMsg(Msg& m, std::size_t size) {
  auto packed = m.Pack(true);
  if (packed && packed->size() <= size) return;
  // OPT stays because it carries the EDNS data; losing other additional records does not set
  // Truncated.
  std::erase_if(m.Extra, [](const RR& rr) { return rr.Type != TypeOPT; });
  auto fits = [&] {
    auto p = m.Pack(true);
    return p && p->size() <= size;
  };
  if (fits()) return;
  // Whole sections first, then answers one by one from the end.
  if (!m.Ns.empty()) {
    m.Ns.clear();
    m.Truncated = true;
    if (fits()) return;
  }
  if (m.Answer.empty()) return;
  m.Truncated = true;
  // Bisects: with 5 answers of which 3 fit, it tries 2, 3 and 4.
  std::size_t lo = 0, hi = m.Answer.size();  // lo answers fit, hi do not
  std::vector<RR> all = std::move(m.Answer);
  while (hi - lo > 1) {
    const std::size_t mid = (lo + hi) / 2;
    m.Answer.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(mid));
    if (fits()) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  // Needed because the last size tried may have been one that did not fit.
  m.Answer.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(lo));
}

}  // namespace drovane::dns
