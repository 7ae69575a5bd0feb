// connection: one accepted client, served on the server's I/O loop.
//
// The loop reads the socket and cuts it into lines. A complete line is
// answered on a worker of the server's task group, because a method may wait
// for the host or the control API; reading pauses until the worker is done,
// so a connection's requests run one after another while other connections
// go on. A small "ping" is answered on the loop itself.
//
// Answers and events are queued from any thread and written by the loop when
// the socket takes them, several lines per write. A client that stops
// reading is closed past its backlog limit or after the stall window without
// write progress; it never holds up the loop or the other clients.
//
//   auto c = std::make_shared<connection>(server, io, fd, limits);
//   c->start();                 // on the loop
//   c->enqueue(line);           // from any thread
//   c->close();                 // from any thread, idempotent
//
// The connection owns fd. Internal to the server.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bridge/server/line_reader.h"
#include "bridge/server/request_line.h"
#include "bridge/server/server.h"
#include "protocol/protocol.h"
#include "support/json.h"
#include "support/mutex.h"
#include "support/output_queue.h"

namespace dovrin::bridge {

class connection : public std::enable_shared_from_this<connection> {
 public:
  // server and io must outlive the connection: the server's loop context
  // is destroyed last, with the handlers still holding connections.
  connection(Server* server, boost::asio::io_context& io, int fd, ConnectionLimits limits);
  ~connection();
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;

  // Starts reading. On the loop.
  void start();

  // Queues one response (an answer, or an event when `event` is set).
  void write(const std::string& id, json::Any result, std::optional<protocol::RPCError> error,
             const std::string& event = "", json::Any data = {});
  // Queues one encoded line, its line feed included. Never waits.
  void enqueue(std::shared_ptr<const std::string> line);
  // Ends the connection: drops unsent lines and wakes what waits on the
  // socket. Idempotent; any thread.
  void close();
  // Closes once every queued line is written (the client stopped sending but
  // may still read its answers). Any thread.
  void closeAfterDrain();

  // Writes queued lines until the socket is full or none are left. On the loop.
  void pump();
  // Unsent bytes queued now.
  size_t backlog() const;
  // Whether the loop waits for the client to take more bytes. On the loop.
  bool waitingForClient() const { return write_waiting_; }

 private:
  // Reads what the socket holds and cuts lines, until it would wait, a line
  // goes to a worker, or the stream ends. On the loop.
  void readSome();
  // Answers first (as first_read when the loop read it already) and every
  // complete line after it, then gives reading back to the loop (ending it
  // when at_end). On a worker.
  void runRequests(std::string_view first, bool at_end,
                   const std::shared_ptr<const Result<RequestLine>>& first_read = nullptr);
  // Answers one line.
  void handle(std::string_view line);
  // Answers a line already decoded (or the error of decoding it). After a
  // large line it may let go of the line's buffer: the line must not be used
  // after.
  void answer(const Result<RequestLine>& read);
  // A small line read on the loop, so that its method's entry can say whether
  // it is answered there; null for a large one (read on its task).
  std::shared_ptr<const Result<RequestLine>> readOnLoop(std::string_view line);
  // The client sends nothing more: leave the server, close once drained.
  void endReading();
  // Waits (on the loop) for the socket to take bytes, under the stall rule.
  void waitWritable();
  void armStallTimer();
  // When bytes last left (or the wait for the first began). On the loop.
  std::chrono::steady_clock::time_point lastProgress() const;

  Server* const server_;
  boost::asio::io_context& io_;
  const int fd_;
  const ConnectionLimits limits_;

  // Used by the loop, or by the worker while reading is paused for it.
  boost::asio::posix::stream_descriptor sd_;
  boost::asio::steady_timer stall_timer_;
  LineReader lines_;
  bool large_line_ = false;  // a large line was answered: hand its memory back
  // Loop only.
  bool write_waiting_ = false;
  bool stall_armed_ = false;
  // The wait for the first byte to leave began then (none had left before).
  std::chrono::steady_clock::time_point first_wait_{};

  mutable Mutex mu_;
  // Lines not yet written; its bytes are the backlog. Only the loop removes
  // lines, so they are written after mu_ is let go; close() leaves them to
  // the loop.
  OutputQueue<std::shared_ptr<const std::string>> queue_ DOVRIN_GUARDED_BY(mu_){
      std::chrono::steady_clock::time_point{}};
  // A flush is asked for or running: new lines need no other.
  bool writing_ DOVRIN_GUARDED_BY(mu_) = false;
  bool close_when_drained_ DOVRIN_GUARDED_BY(mu_) = false;
  bool closed_ DOVRIN_GUARDED_BY(mu_) = false;
};

}  // namespace dovrin::bridge
