#pragma once

// Askers putting queries to one DNS client in turn, for the benches that
// count answers per second.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <vector>

#include "common/async/io_pool.h"
#include "common/async/spawn.h"
#include "context/context.h"
#include "dns/client.h"
#include "dns/msg.h"

namespace kalvento::bench {

// askers ask in turn from queries, spread over pool's threads, until
// `until`; warm, each asks once. Each answer or failure is counted; a
// query waits at most 5 s.
inline void AskInTurn(drovane::IoPool& pool, const drovane::dns::ClientPtr& c,
                      const std::vector<drovane::dns::Msg>& queries, int askers,
                      std::chrono::steady_clock::time_point until, bool warm, std::atomic<long>& answered,
                      std::atomic<long>& failed) {
  using namespace drovane;
  std::vector<std::future<void>> done;
  for (int a = 0; a < askers; ++a) {
    auto p = std::make_shared<std::promise<void>>();
    done.push_back(p->get_future());
    spawn(pool.at(static_cast<std::size_t>(a) % pool.size()), [&, a, p, until, warm]() -> Task<void> {
      for (std::size_t i = static_cast<std::size_t>(a);
           warm ? i == static_cast<std::size_t>(a) : std::chrono::steady_clock::now() < until;
           i += static_cast<std::size_t>(askers)) {
        auto res = co_await c->ExchangeContext(Context::WithTimeout(Context::Background(), std::chrono::seconds(5)),
                                               queries[i % queries.size()]);
        (res ? answered : failed).fetch_add(1);
      }
      p->set_value();
    }, "bench asker");
  }
  for (auto& d : done) d.wait();
}

}  // namespace kalvento::bench
