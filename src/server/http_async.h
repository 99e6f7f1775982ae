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
// refuses chunked request bodies, sends no interim "100 Continue" (an Expect
// header asking anything else is answered 417), applies one
// body cap to every path and answers malformed requests itself with short
// "transport_error" bodies.
//
// Hostile or careless clients cost little: the key is checked as soon as a
// head is complete, so a refused upload is never buffered (the refusal goes out
// at once; at most 64 KiB of what follows is dropped, for a second at most,
// before the close); where the path and a scoped key decide access, a worker
// judges that from the head before the body is read; a slot's buffers are freed when
// its connection closes or waits idle; all connections together buffer at
// most `max_buffered_bytes` of requests (connections that have not yet sent a complete head
// give up their buffers first, the oldest first; beyond it a request is answered 503); a body's bytes
// are held in the budget of all requests as its buffer grows, and one that finds no room
// there stops being read for up to two seconds, then is answered 429; an answer waiting to be
// sent is held there too, with its request's body, until it is out (taking over the room its
// request held, so a slow reader's answer counts as long as it is kept);
// a head must be complete within `head_timeout_ms`, a body or an answer that
// moves no byte for `body_timeout_ms` ends its connection, and so does a
// keep-alive connection idle for `idle_timeout_ms`. When every slot is taken, a
// connection is closed to make room in the blocking transport's order: the
// oldest without a complete head (over 100 ms old), the slowest upload of a key
// or keyless address holding more than `upload_share_percent` of the slots with
// uploads, the newest without a complete head, the longest idle keep-alive
// connection, the slowest upload trickling in. So a flood of connections that
// never finish a head cannot push out served clients, and neither stalled
// uploads nor one key's uploads can hold every slot.
//
// Thread-safety: run() belongs to one thread (the loop). stop() may be called
// from any thread. A slot is owned by the loop while it is reading or
// writing and by one worker while it is processing; the hand-over is ordered
// by the pool's mutex (loop to worker) and by outbox_mu_ plus the eventfd
// (worker to loop). A slot is never freed while a worker holds it: a hang-up
// during processing only marks it, and the loop closes it when the worker has
// handed it back. A peer that only half-closes (it sends nothing more but
// still reads) gets the answers to the requests it has sent: its request is not taken for
// cancelled (see askPeer).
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

enum class State : uint8_t {
  free = 0,
  reading = 1,
  processing = 2,
  writing = 3,
  lingering = 4,  // a closing answer is out; unread request bytes are dropped until the peer ends
};

// One connection slot. Its buffers are freed when the connection closes or
// waits idle between requests.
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
  bool keep_alive = true;                 // keep the connection after this answer
  bool head_found = false;                // the current request's head is complete in read_buf
  size_t scanned = 0;                     // bytes of read_buf known not to end a head
  bool closing = false;                   // hung up while processing: close when handed back
  bool gated = false;                     // the current request passed the key check
  bool from_peer = false;                 // a peer's replication: its body is never turned away
  // The current body's bytes, held in the budget of all requests as its buffer grows; handed
  // to the request's budget when it is admitted. Once the request is served, its answer and
  // body buffers, held there until the answer is out and the buffers are freed.
  mem_budget::Claim claim;
  uint64_t room_wait_ns = 0;  // monotonic: since when the body waits for room there; 0: not
  const security::ApiKey* key = nullptr;  // the scoped key it passed with
  bool served = false;                    // at least one request was answered
  bool peer_closed = false;               // the peer sends nothing more; it may still read
  bool asked = false;  // the interim answer that tells a gone peer from a half-closed one went out
  bool linger = false;                    // request bytes may still come: linger after the answer
  bool short_linger = false;     // refused: linger only briefly and for a bounded count of bytes
  bool preflight = false;        // a worker judges the key's access from the head alone
  uint64_t linger_left = 0;      // lingering: bytes still dropped before the close
  uint64_t linger_until_ns = 0;  // lingering: monotonic end of the linger
  uint64_t phase_ns = 0;         // monotonic: when the current wait began
  uint64_t progress_ns = 0;      // monotonic: when a byte last moved
  uint64_t body_ns = 0;          // monotonic: when the key check let the current body come
  // The loop's wait after which the connection was accepted: the events that wait reported for
  // this slot belonged to the connection that held it before.
  uint64_t accepted_after_wait = 0;
  // The loop's wait after which its input was last looked at to make room and nothing settled:
  // it is not looked at again until the next wait.
  uint64_t settled_after_wait = 0;
  // Set by the loop when the peer leaves while a worker has the request;
  // read by the request's client probe.
  std::atomic<bool> gone{false};
  // Whose turn the request waits for among the workers: its scoped key, or one of two tags for
  // the admin key and for no key.
  const void* tenant = nullptr;
  uint64_t peer = 1;      // the client's address (http::peerUploader)
  uint64_t uploader = 0;  // whom the current request's body counts against (http::Uploader)
  uint64_t keyless_client = 0;  // the current request's http::Request::keyless_client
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
  // The request's budget: the answer's buffer takes over its room in the budget of all
  // requests (the connection's claim); null: the answer is not counted.
  mem_budget::LimitAllocator* budget = nullptr;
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
    // The share of the workers, in percent, one key may run on while another key's request
    // waits (workerpool::Pool::Options::key_share_percent).
    unsigned key_share_percent = 50;
    size_t max_body_bytes = size_t{256} << 20;
    size_t max_request_bytes = 0;      // per-request memory budget; 0: none
    size_t max_buffered_bytes = 0;     // request bytes buffered by all connections; 0: no bound
    uint64_t head_timeout_ms = 30000;  // a head must be complete within this; 0: no limit
    uint64_t body_timeout_ms = 30000;  // a body or answer moving no byte this long; 0: no limit
    uint64_t idle_timeout_ms = 60000;  // a keep-alive connection idle this long; 0: no limit
    // The share of the slots (percent, 1..100) one key or keyless address may hold with
    // uploads when every slot is taken, before its slowest one makes room.
    unsigned upload_share_percent = 50;
    // Test hook: runs on the worker just before the handler, so a test can
    // hold workers busy without a slow route; returning false skips the
    // handler, as a handler that gives no answer would.
    bool (*before_job)(void* ctx) = nullptr;
    // Test hook: runs on the loop before each wait, so a test can let what several clients do
    // reach the loop in one batch.
    void (*before_wait)(void* ctx) = nullptr;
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
  // Request bytes the connections hold in their read buffers (for tests and
  // diagnostics).
  [[nodiscard]] size_t bufferedBytes() const { return buffered_.load(std::memory_order_relaxed); }

  // The pool's callback: serves one complete request on a worker thread.
  static void processJob(void* server, void* conn);

 private:
  AsyncServerImpl(const http::Handler* handler, const Options& opts);

  void acceptAll();
  void onEvent(Conn& c, const poller::Event& ev);
  void onRead(Conn& c);
  void onWrite(Conn& c);
  void drainOutbox();
  void tryParse(Conn& c);
  [[nodiscard]] bool admit(Conn& c, const httpparse::Head& head);
  // Answers at once and ends the connection after a brief, bounded linger.
  // `headers`: whole header lines, each ending "\r\n" (a 401's challenges).
  void refuse(Conn& c, uint16_t status, std::string_view body, std::string_view headers = {});
  // Hands a request whose body is still to come to a worker, to refuse it from its head
  // alone where the key may not make it; false when no worker can take it now.
  [[nodiscard]] bool startPreflight(Conn& c);
  // On a worker: the head-alone access check of a preflight.
  void preflightJob(Conn& c);
  // On a worker: gives the connection back to the loop through the outbox.
  void handBack(Conn& c);
  void quickResponse(Conn& c, uint16_t status, std::string_view reason);
  // Loop: a peer that stopped sending while its request is in work is sent an interim answer,
  // so that a closed socket shows itself by a reset (see the file's comment on half-closes).
  void askPeer(Conn& c);
  void armWrite(Conn& c);
  void startLinger(Conn& c);
  void finishRequest(Conn& c);
  void closeConn(Conn& c);
  void sweep(uint64_t now);
  // Holds room in the budget of all requests for a body buffer of `cap` bytes; false, with the
  // connection's reading paused until the sweep finds room (or refuses it), when there is none.
  [[nodiscard]] bool claimBody(Conn& c, size_t cap, uint64_t now);
  [[nodiscard]] Conn* evictable();
  // At the slot cap: sets one slot free, closing what evictable() names unless a young
  // stranger's input settles it first; false when every slot holds a request in work.
  [[nodiscard]] bool makeRoom();
  // While every stranger is young: reads the strangers' waiting requests and closes a
  // connection whose peer has gone; true once one of them is closed.
  [[nodiscard]] bool settleYoungStrangers();
  [[nodiscard]] size_t freeSlots();
  [[nodiscard]] uint32_t interest(const Conn& c, uint32_t base) const;
  // Room for `need` bytes, growing by half again but never past `most`;
  // false over the buffer bound or out of memory.
  [[nodiscard]] bool growReadBuf(Conn& c, size_t need, size_t most);
  void freeBuffers(Conn& c);
  // Frees buffer room for `add` more bytes under the buffered bound by closing connections
  // that have not sent a complete head (never `self`), the oldest first; false when too few
  // hold enough.
  [[nodiscard]] bool makeBufferRoom(const Conn& self, size_t add);

  const http::Handler* handler_;
  const Options opts_;
  std::unique_ptr<Conn[]> conns_;  // n_conns_ slots, index = slot number
  size_t n_conns_ = 0;
  std::atomic<size_t> buffered_{0};  // capacity of every slot's read buffer; loop writes it
  uint64_t last_sweep_ns_ = 0;
  uint64_t waits_ = 0;  // the loop's waits so far
  // Loop only: the uploads per uploader while evictable() looks for room.
  boost::unordered_flat_map<uint64_t, size_t> upload_counts_;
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
