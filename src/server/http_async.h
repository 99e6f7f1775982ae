// The event-loop HTTP transport of the main port.
//
// One loop thread owns every socket: it accepts, reads request bytes, parses
// heads and writes answers, all on non-blocking sockets driven by epoll.
// Complete requests go through the bounded job ring of a fixed worker pool;
// a worker authenticates the request, runs Handler::handle with a
// BufferedResponder that collects the whole answer in the connection's
// response buffer, and hands the connection back to the loop through the
// outbox and an eventfd. Connection records are a table of slots allocated
// once; each slot keeps its buffers for the connections that reuse it.
//
// Compared with the blocking transport it serves plain HTTP over IPv4 only,
// refuses chunked request bodies, sends no interim "100 Continue", applies one
// body cap to every path, has no per-request memory budget and answers
// malformed requests itself with short "transport_error" bodies.
//
// Thread-safety: run() belongs to one thread (the loop). stop() may be called
// from any thread. A slot is owned by the loop while it is reading or
// writing and by one worker while it is processing; the hand-over is ordered
// by the pool's mutex (loop to worker) and by outbox_mu_ plus the eventfd
// (worker to loop). A slot is never freed while a worker holds it: a hang-up
// during processing only marks it, and the loop closes it when the worker has
// handed it back.
// Lock order: conns_mu_, outbox_mu_ and the pool's mutex are never held
// together.
// Ownership: the server borrows its Handler, which must outlive it. Destroy
// the server only after run() has returned.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/http.h"
#include "server/httpparse.h"
#include "server/poller.h"
#include "server/workerpool.h"

namespace kvl::server::http_async {

enum class State : uint8_t { free = 0, reading = 1, processing = 2, writing = 3 };

// One connection slot. Its buffers stay with the slot and serve its next
// connections; the read buffer's capacity grows and never shrinks.
struct Conn {
  std::unique_ptr<char[]> read_buf;
  size_t read_cap = 0;
  size_t read_len = 0;     // bytes of read_buf in use
  std::string resp;        // the complete answer being written
  size_t write_off = 0;    // bytes of resp already sent
  httpparse::Head parsed;  // the request in work; views point into read_buf
  int fd = -1;             // -1 when free
  uint32_t slot = 0;       // own index in the table
  State state = State::free;
  bool keep_alive = true;   // keep the connection after this answer
  bool head_found = false;  // the current request's head is complete in read_buf
  size_t scanned = 0;       // bytes of read_buf known not to end a head
  bool closing = false;     // hung up while processing: close when handed back
};

// Appends an answer head to c.resp: status line, content type, content
// length, connection, the compatibility header while that flavour is on, and
// the empty line.
// `extra_headers`: whole header lines, each ending "\r\n".
void writeHead(Conn& c, uint16_t status, std::string_view content_type, size_t body_len,
               std::string_view extra_headers = {});

// The answer channel of the event-loop transport: collects the answer into
// the connection's response buffer. Only the first answer is taken.
struct BufferedResponder {
  Conn* conn = nullptr;
  bool is_head = false;  // the method is exactly "HEAD": announce, send no body
  bool responded = false;

  [[nodiscard]] http::Responder responder() { return {this, &vtable}; }
  static const http::Responder::VTable vtable;
};

enum class AsyncErr : uint8_t {
  OutOfMemory,
  BadAddress,  // the host is not an IPv4 address
  SocketFailed,
  ListenFailed,
  SystemResources,  // a worker thread could not be started
  Unexpected,
};
[[nodiscard]] std::string_view errName(AsyncErr e);

class AsyncServerImpl {
 public:
  struct Options {
    size_t max_conns = 4096;
    size_t worker_threads = 0;  // 0: the CPU count (at least 2)
    size_t queue_cap = 1024;    // the job ring
    size_t max_body_bytes = size_t{256} << 20;
    // Test hook: runs on the worker just before the handler, so a test can
    // hold workers busy without a slow route; returning false skips the
    // handler, as a handler that gives no answer would.
    bool (*before_job)(void* ctx) = nullptr;
    void* hook_ctx = nullptr;
  };

  // A listening server on host:port ("localhost" or empty: 127.0.0.1) with its
  // workers running. Requires: `handler` outlives the server.
  [[nodiscard]] static std::expected<std::unique_ptr<AsyncServerImpl>, AsyncErr> init(
      const http::Handler* handler, std::string_view host, uint16_t port, const Options& opts);

  ~AsyncServerImpl();
  AsyncServerImpl(const AsyncServerImpl&) = delete;
  AsyncServerImpl& operator=(const AsyncServerImpl&) = delete;

  // The loop, on the calling thread; returns once stop() was called.
  void run();
  // Ends run() soon; any thread.
  void stop();

  [[nodiscard]] uint16_t port() const { return port_; }
  [[nodiscard]] size_t workerCount() const { return pool_ ? pool_->threadCount() : 0; }
  // Requests waiting in the job ring (for tests and diagnostics).
  [[nodiscard]] size_t queuedJobs() const { return pool_ ? pool_->queued() : 0; }

  // The pool's callback: serves one complete request on a worker thread.
  static void processJob(void* server, void* conn);

 private:
  AsyncServerImpl(const http::Handler* handler, const Options& opts);

  void acceptAll();
  void onRead(Conn& c);
  void onWrite(Conn& c);
  void drainOutbox();
  void tryParse(Conn& c);
  void quickResponse(Conn& c, uint16_t status, std::string_view reason);
  void armWrite(Conn& c);
  void finishRequest(Conn& c);
  void closeConn(Conn& c);
  [[nodiscard]] bool growReadBuf(Conn& c, size_t need);

  const http::Handler* handler_;
  const Options opts_;
  std::vector<Conn> conns_;  // max_conns slots, index = slot number
  std::unique_ptr<workerpool::Pool> pool_;
  poller::EpollPoller poll_;
  int listen_fd_ = -1;
  int event_fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};

  std::mutex conns_mu_;               // guards free_slots_
  std::vector<uint32_t> free_slots_;  // a stack; slot 0 on top at start

  std::mutex outbox_mu_;             // guards outbox_
  std::vector<Conn*> outbox_;        // answered by a worker, not yet taken back
  std::vector<Conn*> outbox_spare_;  // loop only: swapped with outbox_ to drain it
};

}  // namespace kvl::server::http_async
