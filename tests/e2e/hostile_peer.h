// A dispatcher made of raw sockets, for peers that misbehave below the
// level an HTTP library lets a test reach: a status line that never comes,
// a body dripped a byte a second, a reset in the middle of a body, bytes
// that are not HTTP at all.
//
// Every path answers benignly unless the test queued behaviours for it;
// each request takes the next queued behaviour of its path, if any.
// Connections are kept alive between requests, as a real server keeps
// them, so a client's pooled connection can also be dropped under it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace devudize::e2e {

struct RawRequest {
  std::string method;
  std::string target;  // as sent, query included
  std::string path;    // without the query
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

// One accepted connection, as a behaviour sees it.
class Conn {
 public:
  explicit Conn(int fd, const std::atomic<bool>& stopping) : fd_(fd), stopping_(stopping) {}
  // Writes all of `bytes`; false once the peer is gone.
  bool write(std::string_view bytes);
  // Waits `d`, or less when the server stops; false when it stopped.
  bool pause(std::chrono::milliseconds d);
  // Ends the connection with a TCP reset instead of an orderly close.
  void reset();

 private:
  int fd_;
  const std::atomic<bool>& stopping_;
};

// Writes the answer for one request; returns whether the connection stays
// open for the next request.
using Behaviour = std::function<bool(Conn&, const RawRequest&)>;

// A whole answer with its Content-Length.
std::string httpAnswer(int status, std::string_view body, std::string_view contentType = "application/json");

class HostilePeer {
 public:
  HostilePeer();
  ~HostilePeer();
  void start();
  void stop();
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Benign answers per path (exact path, no query).
  void answer(const std::string& path, Behaviour b);
  // The next requests to `path` take these behaviours, one each.
  void queue(const std::string& path, std::vector<Behaviour> behaviours);
  // Requests to `path` whose answer was written whole so far.
  size_t served(const std::string& path) const;
  // Waits until `served(path)` reaches n.
  bool waitServed(const std::string& path, size_t n, std::chrono::milliseconds timeout);
  // Closes every kept connection that waits for its next request, as a
  // server restart would. A connection that has not been answered yet is
  // left alone: its request may be on the way, and a client may take a
  // fresh connection that fails that way for a real failure (only a reused
  // one is worth a retry).
  void dropIdleConnections();

 private:
  void acceptLoop();
  void serve(int fd);

  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Behaviour> routes_;
  std::map<std::string, std::deque<Behaviour>> queued_;
  std::map<std::string, size_t> served_;
  std::set<int> idle_;
  std::set<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace devudize::e2e
