#pragma once

// Replies made from a query: its ID, flags and question copied over, and
// cut down to a size.

#include <cstddef>

#include "dns/msg.h"

namespace drovane::dns {

// Makes m the reply to query with the rcode: the query's ID and opcode, the
// response flag, recursion-desired and checking-disabled copied for standard
// queries, the query's first question.
void setReply(Msg& m, const Msg& query, int rcode);

// A new SERVFAIL reply to the query (its ID, opcode, flags and first question).
Msg servfailReply(const Msg& query);

// Drops records from the end (additional records other than OPT first, then
// authority, then answers) until the packed message fits size; the truncated
// flag is set when answer or authority records were dropped.
void truncateMsg(Msg& m, std::size_t size);

}  // namespace drovane::dns
