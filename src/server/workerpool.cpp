#include "server/workerpool.h"

#include <unistd.h>

#include <new>

namespace kvl::server::workerpool {

size_t defaultThreads() {
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n <= 0) return 4;
  return n >= 3 ? static_cast<size_t>(n) : 2;
}

Pool::Pool(const Options& o) : ctx_(o.ctx), process_(o.process) {}

std::expected<std::unique_ptr<Pool>, PoolErr> Pool::create(const Options& o) {
  std::unique_ptr<Pool> p;
  try {
    p.reset(new Pool(o));
    p->ring_.assign(o.queue_cap == 0 ? 1 : o.queue_cap, nullptr);
    p->threads_.reserve(o.threads == 0 ? 1 : o.threads);
  } catch (const std::bad_alloc&) {
    // Start-up: the caller reports the error and the process ends.
    return std::unexpected(PoolErr::OutOfMemory);
  }
  const size_t want = o.threads == 0 ? 1 : o.threads;
  for (size_t i = 0; i < want; ++i) {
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

bool Pool::submit(void* job) {
  {
    std::lock_guard lk(mu_);
    if (stopping_ || count_ == ring_.size()) return false;
    ring_[(head_ + count_) % ring_.size()] = job;
    ++count_;
  }
  not_empty_.notify_one();
  return true;
}

size_t Pool::queued() const {
  std::lock_guard lk(mu_);
  return count_;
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

void Pool::workerMain() {
  for (;;) {
    void* job = nullptr;
    {
      std::unique_lock lk(mu_);
      not_empty_.wait(lk, [this] { return count_ > 0 || stopping_; });
      // Jobs already queued are still run when stopping: each one holds a
      // connection that must be handed back to its owner.
      if (count_ == 0) return;
      job = ring_[head_];
      head_ = (head_ + 1) % ring_.size();
      --count_;
    }
    process_(ctx_, job);
  }
}

}  // namespace kvl::server::workerpool
