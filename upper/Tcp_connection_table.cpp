/*
 * Carries octets between accepted TCP connections and their owner, keeping a bounded send queue
 * for each peer. A new connection goes through Accept_waiting, which numbers it, fills its writer,
 * asks on_accept and only then watches the socket; readiness comes back through Readable and
 * Writable, or through Poll. Writes send directly when nothing is queued, queue the remainder, and
 * have the main thread watch for writing until Flush has emptied the queue. The writer's lock
 * guards the socket, queue and failure flag, and is released before hooks or posted work run.
 * Notifiers and posted work carry handles, which Find resolves again on the main thread.
 */
#include "upper/Tcp_connection_table.h"

#include <algorithm>
#include <utility>

#include "core/Shutdown.h"
#include "platform/Main_loop.h"
#include "platform/Worker_thread.h"

namespace {
// The most octets offered in one Send, which also keeps the cast of the queue's size to int in
// range.
constexpr size_t Send_chunk = 65536;

// Writes what the socket takes now from the front of the queue: false when
// the socket failed.
bool Send_queued(Tcp_connection& socket, std::string& backlog) {
  while (!backlog.empty()) {
    const int n = socket.Send(reinterpret_cast<const uint8_t*>(backlog.data()),
                              static_cast<int>(std::min(backlog.size(), Send_chunk)));
    if (n > 0) {
      backlog.erase(0, static_cast<size_t>(n));
      continue;
    }
    // Zero means the socket takes no more for now: the rest stays queued in order, and this is not
    // a failure.
    if (n == 0) return true;
    return false;
  }
  return true;
}
}  // namespace

bool Peer_writer::Open() const {
  std::lock_guard<std::mutex> l(m_);
  return socket_ && !failed_;
}

int Peer_writer::Receive(uint8_t* buffer, int length) {
  std::lock_guard<std::mutex> l(m_);
  return socket_ ? socket_->Receive(buffer, length) : 0;
}

int Peer_writer::Handle() const {
  std::lock_guard<std::mutex> l(m_);
  return socket_ ? socket_->Handle() : -1;
}

bool Peer_writer::Write(const uint8_t* data, int length) {
  if (length <= 0) return false;
  bool failed = false, overflow = false, watch = false;
  int error = 0;
  {
    std::lock_guard<std::mutex> l(m_);
    // Once failed_ is set, later writes stop here, so they add nothing to the queue and post no
    // second close.
    if (!socket_ || failed_) return false;
    int sent = 0;
    // With nothing queued before them the octets go straight from the
    // caller's buffer: only a remainder is copied.
    while (backlog_.empty() && sent < length) {
      const int n = socket_->Send(data + sent, length - sent);
      if (n > 0) {
        sent += n;
        continue;
      }
      if (n < 0) failed = true;
      break;
    }
    // Also reached with nothing sent when older octets are queued, so the new ones go behind them
    // and order is kept. Example: of 100 octets Send takes 60 and then returns 0; the last 40 are
    // appended, tried once more, and stay queued if the socket still takes none.
    if (!failed && sent < length) {
      backlog_.append(reinterpret_cast<const char*>(data) + sent, static_cast<size_t>(length - sent));
      failed = !Send_queued(*socket_, backlog_);
      // The bound is tested after the socket has taken what it can, so a large write alone does
      // not fail. With the default limit a remainder of 65536 octets is kept and 65537 is an
      // overflow.
      overflow = !failed && backlog_.size() > limit_;
    }
    if (failed || overflow) {
      failed_ = true;
      error = socket_->Last_error();
    } else if (!backlog_.empty() && !write_watched_) {
      // Only the write that first leaves a remainder posts a request; later ones find the flag set
      // until Update_interest finds the queue empty and clears it.
      write_watched_ = true;
      watch = true;
    }
  }
  // The lock must be released by now: on the main thread the post runs at once and takes the same
  // mutex, which is not recursive.
  if (!failed && !overflow && !watch) return true;
  // The table is the main thread's: what it is to do is posted to it (done
  // at once when this is the main thread).
  Tcp_connection_table* table = table_;
  // A writer may outlive its table. The posted work runs only while this token is alive, and it
  // finds the connection by handle in case that has gone meanwhile.
  const std::weak_ptr<int> alive = table_alive_;
  const int32_t h = handle_;
  if (failed || overflow) {
    const Send_failure why = failed ? Send_failure::Failed : Send_failure::Overflow;
    Worker_thread::Post_to_main([table, alive, h, why, error] {
      if (alive.lock()) table->Write_failed(h, why, error);
    });
    return false;
  }
  Worker_thread::Post_to_main([table, alive, h] {
    if (alive.lock()) table->Update_interest(h);
  });
  return true;
}

Tcp_connection_table::Tcp_connection_table(Hooks hooks, size_t backlog_limit)
    : hooks_(std::move(hooks)), limit_(backlog_limit) {}

// Writers still held by other threads find a null socket from here on and refuse to write.
Tcp_connection_table::~Tcp_connection_table() {
  for (auto& c : connections_) {
    Peer_writer& w = *c->writer_;
    std::lock_guard<std::mutex> l(w.m_);
    if (w.socket_) w.socket_->Close();
    w.socket_.reset();
  }
}

void Tcp_connection_table::Set_keep_alive(int idle_s, int interval_s, int probes) {
  keep_idle_s_ = idle_s;
  keep_interval_s_ = interval_s;
  keep_probes_ = probes;
}

bool Tcp_connection_table::Listen(const std::string& address, int port) {
  // Runs before the new attempt, so when listening fails the old connections and listener are gone
  // too.
  Close();
  int error = 0;
  listener_ = Tcp_servers().Listen(address, port, error);
  if (!listener_) return false;
  port_ = listener_->Port();
  listener_->Watch(Guarded_handler([this] { Accept_waiting(); }), nullptr);
  listener_->Set_interest(true, false);
  return true;
}

void Tcp_connection_table::Close() {
  while (!connections_.empty()) Drop(connections_.back().get());
  listener_.reset();
  port_ = 0;
}

Table_connection* Tcp_connection_table::Find(int32_t handle) const {
  // Handles start at 1, so 0 can stand for no connection.
  if (handle == 0) return nullptr;
  for (const auto& c : connections_)
    if (c->handle_ == handle) return c.get();
  return nullptr;
}

int Tcp_connection_table::Position(const Table_connection* c) const {
  for (size_t i = 0; i < connections_.size(); ++i)
    if (connections_[i].get() == c) return static_cast<int>(i);
  return -1;
}

void Tcp_connection_table::Drop(Table_connection* c) {
  // The pointer is only compared with the table's entries, so null or a connection already removed
  // is ignored.
  if (!c || Position(c) < 0) return;
  if (hooks_.on_close) hooks_.on_close(*c);
  {
    // A write under way on another thread ends first; any later one finds
    // the connection closed.
    Peer_writer& w = *c->writer_;
    std::lock_guard<std::mutex> l(w.m_);
    if (w.socket_) w.socket_->Close();
    w.socket_.reset();
    w.backlog_.clear();
  }
  // on_close may have dropped it already (through a nested close).
  connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                    [c](const std::unique_ptr<Table_connection>& p) { return p.get() == c; }),
                     connections_.end());
}

void Tcp_connection_table::Update_interest(Table_connection& c) {
  Peer_writer& w = *c.writer_;
  std::lock_guard<std::mutex> l(w.m_);
  if (!w.socket_) return;
  // Recomputed under the lock, so it agrees with the queue even if a writer added octets
  // meanwhile. Watching an empty queue would wake the loop again and again, as an idle socket is
  // nearly always writable.
  w.write_watched_ = !w.backlog_.empty();
  w.socket_->Set_interest(!c.read_held_, w.write_watched_);
}

void Tcp_connection_table::Update_interest(int32_t handle) {
  if (Table_connection* c = Find(handle)) Update_interest(*c);
}

void Tcp_connection_table::Fail(Table_connection& c, Send_failure why, int error) {
  // The owner hears of the failure while the record still exists; on_close follows from Drop.
  if (hooks_.on_send_failure) hooks_.on_send_failure(c, why, error);
  Drop(&c);
}

void Tcp_connection_table::Write_failed(int32_t handle, Send_failure why, int error) {
  if (Table_connection* c = Find(handle)) Fail(*c, why, error);
}

bool Tcp_connection_table::Write(Table_connection& c, const uint8_t* data, int length) {
  // Copied first because a failed write can free c before the call returns. A length of zero or
  // less also gives false, but leaves the connection open.
  const int32_t h = c.handle_;
  // A failure is handled inline here (the main thread): the connection is
  // gone when the call returns.
  if (!c.writer_->Write(data, length)) return false;
  return Find(h) != nullptr;
}

bool Tcp_connection_table::Flush(Table_connection& c) {
  bool failed = false, overflow = false;
  int error = 0;
  {
    Peer_writer& w = *c.writer_;
    std::lock_guard<std::mutex> l(w.m_);
    if (!w.socket_) return false;
    if (w.failed_) return true;  // its close is on the way
    failed = !Send_queued(*w.socket_, w.backlog_);
    overflow = !failed && w.backlog_.size() > limit_;
    if (failed || overflow) {
      w.failed_ = true;
      error = w.socket_->Last_error();
    }
  }
  if (failed || overflow) {
    Fail(c, failed ? Send_failure::Failed : Send_failure::Overflow, error);
    return false;
  }
  // Called after the lock's scope, since Update_interest takes the same lock. It ends the write
  // watch once the queue is empty.
  Update_interest(c);
  return true;
}

int Tcp_connection_table::Receive(Table_connection& c, uint8_t* buffer, int length) {
  Peer_writer& w = *c.writer_;
  std::lock_guard<std::mutex> l(w.m_);
  if (!w.socket_) return 0;
  return w.socket_->Receive(buffer, length);
}

int Tcp_connection_table::Waiting_bytes(const Table_connection& c) const {
  Peer_writer& w = *c.writer_;
  std::lock_guard<std::mutex> l(w.m_);
  return w.socket_ ? w.socket_->Waiting_bytes() : 0;
}

int Tcp_connection_table::Last_error(const Table_connection& c) const {
  Peer_writer& w = *c.writer_;
  std::lock_guard<std::mutex> l(w.m_);
  return w.socket_ ? w.socket_->Last_error() : 0;
}

bool Tcp_connection_table::Backlog_empty(const Table_connection& c) const {
  Peer_writer& w = *c.writer_;
  std::lock_guard<std::mutex> l(w.m_);
  return w.backlog_.empty();
}

void Tcp_connection_table::Hold_read(Table_connection& c, bool held) {
  if (c.read_held_ == held) return;
  c.read_held_ = held;
  Update_interest(c);
}

void Tcp_connection_table::Readable(int32_t handle) {
  // Looked up by handle, so an event for a connection already dropped does nothing.
  if (Table_connection* c = Find(handle); c && hooks_.on_readable) hooks_.on_readable(*c);
}

void Tcp_connection_table::Writable(int32_t handle) {
  if (Table_connection* c = Find(handle)) Flush(*c);
}

void Tcp_connection_table::Accept_waiting() {
  // The listener is tested again each round because a hook may have closed it.
  while (listener_) {
    std::unique_ptr<Tcp_connection> socket = listener_->Accept();
    if (!socket) return;
    std::unique_ptr<Table_connection> made = hooks_.make ? hooks_.make() : std::make_unique<Table_connection>();
    Table_connection* c = made.get();
    c->handle_ = ++last_handle_ > 0 ? last_handle_ : (last_handle_ = 1);
    if (keep_idle_s_ > 0) socket->Keep_alive(keep_idle_s_, keep_interval_s_, keep_probes_);
    c->peer_ = socket->Peer_address();
    // Filled in before on_accept, where the owner may pass the writer to another thread.
    Peer_writer& w = *c->writer_;
    w.socket_ = std::move(socket);
    w.limit_ = limit_;
    w.handle_ = c->handle_;
    w.table_ = this;
    w.table_alive_ = alive_;
    connections_.push_back(std::move(made));
    if (hooks_.on_accept && !hooks_.on_accept(*c)) {
      {
        std::lock_guard<std::mutex> l(w.m_);
        w.socket_->Close();
        w.socket_.reset();
      }
      connections_.erase(std::remove_if(connections_.begin(), connections_.end(),
                                        [c](const std::unique_ptr<Table_connection>& p) { return p.get() == c; }),
                         connections_.end());
      continue;
    }
    const int32_t h = c->handle_;
    {
      // The owner may have handed the connection to a writer already.
      std::lock_guard<std::mutex> l(w.m_);
      if (w.socket_)
        w.socket_->Watch(Guarded_handler([this, h] { Readable(h); }), Guarded_handler([this, h] { Writable(h); }));
    }
    // Reading starts here unless on_accept held it, and writing is watched at once if writes made
    // during on_accept left a queue.
    Update_interest(*c);
  }
}

void Tcp_connection_table::Poll(int wait_ms, std::vector<Tcp_wait_entry>* extra) {
  std::vector<Tcp_wait_entry> set;
  std::vector<int32_t> handles;
  if (listener_) set.push_back({listener_.get(), nullptr, true, false});
  for (auto& c : connections_) {
    const bool read = hooks_.read_wanted ? hooks_.read_wanted(*c) : !c->read_held_;
    // The socket itself is only handed to the wait: a writer may use it
    // meanwhile, but never closes it.
    Tcp_connection* socket = nullptr;
    {
      std::lock_guard<std::mutex> l(c->writer_->m_);
      socket = c->writer_->socket_.get();
    }
    if (!socket) continue;
    set.push_back({socket, nullptr, read, !Backlog_empty(*c)});
    handles.push_back(c->handle_);
  }
  // The set is ordered listener, connections, extra entries. With a listener and two connections,
  // index 0 is the listener, 1 and 2 are the connections, own is 3 and the extras start there.
  const size_t own = set.size();
  if (extra) set.insert(set.end(), extra->begin(), extra->end());
  if (set.empty()) return;
  Tcp_servers().Wait(set, std::max(0, wait_ms));
  // The results are copied back before any hook runs.
  if (extra) std::copy(set.begin() + static_cast<std::ptrdiff_t>(own), set.end(), extra->begin());
  // Fixed before Accept_waiting, whose hooks may close the listener; the offset must match the set
  // as it was built.
  const size_t first = listener_ ? 1 : 0;
  if (listener_ && set[0].readable) Accept_waiting();
  for (size_t i = 0; i < handles.size(); ++i) {
    const Tcp_wait_entry& e = set[first + i];
    // An earlier hook in this round may have dropped the connection, so it is found anew.
    Table_connection* c = Find(handles[i]);
    if (!c || !(e.readable || e.writable)) continue;
    // A failed flush has freed the record, so it must not be read afterwards.
    if (e.writable && !Flush(*c)) continue;
    if (e.readable && hooks_.on_readable) hooks_.on_readable(*c);
  }
}

// An old handle still held somewhere would match a new connection after this.
void Tcp_connection_table::Reset_handles() { last_handle_ = 0; }
