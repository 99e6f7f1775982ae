#include "server/workerpool.h"

#include <unistd.h>

#include <algorithm>
#include <new>

namespace kvl::server::workerpool {

size_t defaultThreads() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return 4;
  return n >= 3 ? static_cast<size_t>(n) : 2;
}

namespace {

size_t shareOf(size_t workers, unsigned percent) {
  const size_t pct = std::clamp<unsigned>(percent, 1, 100);
  return std::max<size_t>(1, workers * pct / 100);
}

}  // namespace

Pool::Pool(const Options& o)
    : ctx_(o.ctx),
      process_(o.process),
      workers_(o.threads == 0 ? 1 : o.threads),
      share_(shareOf(workers_, o.key_share_percent)) {}

std::expected<std::unique_ptr<Pool>, PoolErr> Pool::create(const Options& o) {
  std::unique_ptr<Pool> p;
  const size_t cap = o.queue_cap == 0 ? 1 : o.queue_cap;
  try {
    p.reset(new Pool(o));
    p->slots_.assign(cap, Slot{});
    // Taken from the back: slot 0 first.
    p->free_.reserve(cap);
    for (size_t i = cap; i-- > 0;) p->free_.push_back(static_cast<uint32_t>(i));
    p->threads_.reserve(p->workers_ + p->share_);
  } catch (const std::bad_alloc&) {
    // Start-up: the caller reports the error and the process ends.
    return std::unexpected(PoolErr::OutOfMemory);
  }
  for (size_t i = 0; i < p->workers_ + p->share_; ++i) {
    Pool* self = p.get();
    auto t = sync::spawn(o.stack_bytes, [self] { self->workerMain(); });
    if (!t) {
      p->stop();  // joins the ones already started
      return std::unexpected(t.error() == sync::ThreadErr::SystemResources
                                 ? PoolErr::SystemResources
                                 : PoolErr::Unexpected);
    }
    p->threads_.push_back(std::move(*t));  // reserved above: cannot throw
  }
  return p;
}

Pool::~Pool() {
  stop();
}

bool Pool::submit(void* job, const void* key) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || free_.empty()) return false;
    Queue* q = nullptr;
    try {
      auto [it, fresh] = queues_.try_emplace(key);
      q = &it->second;
      if (q->first == kNone) {
        try {
          turn_.push_back(key);
        } catch (const std::bad_alloc&) {
          if (fresh) queues_.erase(it);
          throw;
        }
      }
    } catch (const std::bad_alloc&) {
      // Refused like a full queue: the caller answers "busy".
      return false;
    }
    const uint32_t s = free_.back();
    free_.pop_back();
    slots_[s] = {.job = job, .next = kNone};
    if (q->last == kNone) {
      q->first = s;
    } else {
      slots_[q->last].next = s;
    }
    q->last = s;
    ++count_;
  }
  not_empty_.notify_one();
  return true;
}

size_t Pool::queued() const {
  std::lock_guard lk(mu_);
  return count_;
}

size_t Pool::running(const void* key) const {
  std::lock_guard lk(mu_);
  const auto it = queues_.find(key);
  return it == queues_.end() ? 0 : it->second.running;
}

void Pool::stop() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  not_empty_.notify_all();
  for (auto& t : threads_)
    if (t.joinable()) t.join();
  threads_.clear();
}

void Pool::popLocked(size_t i, void*& job, const void*& key) {
  key = turn_[i];
  Queue& q = queues_.find(key)->second;
  const uint32_t s = q.first;
  job = slots_[s].job;
  q.first = slots_[s].next;
  if (q.first == kNone) q.last = kNone;
  free_.push_back(s);  // room for every slot reserved at create: cannot throw
  ++q.running;
  ++busy_;
  --count_;
  if (q.first == kNone) {
    // Nothing more waits for this key: it leaves the round, the next key moving up.
    turn_.erase(turn_.begin() + static_cast<std::ptrdiff_t>(i));
    next_turn_ = turn_.empty() ? 0 : i % turn_.size();
  } else {
    next_turn_ = (i + 1) % turn_.size();
  }
}

bool Pool::takeLocked(void*& job, const void*& key) {
  if (turn_.empty() || busy_ >= workers_ + share_) return false;
  const size_t n = turn_.size();
  // Keys below their share go first, in the round's order; they may also take the reserve.
  for (size_t k = 0; k < n; ++k) {
    const size_t i = (next_turn_ + k) % n;
    if (queues_.find(turn_[i])->second.running < share_) {
      popLocked(i, job, key);
      return true;
    }
  }
  // Every key waiting runs on its share already: the next in the round takes a worker of the
  // pool, if one is free.
  if (busy_ >= workers_) return false;
  popLocked(next_turn_ % n, job, key);
  return true;
}

void Pool::workerMain() {
  for (;;) {
    void* job = nullptr;
    const void* key = nullptr;
    {
      std::unique_lock lk(mu_);
      // Jobs already queued are still run when stopping: each one holds a
      // connection that must be handed back to its owner.
      while (!takeLocked(job, key)) {
        if (stopping_ && count_ == 0) return;
        not_empty_.wait(lk);
      }
    }
    process_(ctx_, job);
    bool stopping = false;
    {
      std::lock_guard lk(mu_);
      auto it = queues_.find(key);
      Queue& q = it->second;
      --q.running;
      --busy_;
      if (q.running == 0 && q.first == kNone) queues_.erase(it);
      stopping = stopping_;
    }
    // This worker goes on to the next job itself; only a stop has workers waiting that must
    // look again (to end once nothing is queued).
    if (stopping) not_empty_.notify_all();
  }
}

}  // namespace kvl::server::workerpool
