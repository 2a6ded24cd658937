/*
 * Runs a small HTTP/1.1 server on raw loopback sockets whose answers are written by callbacks. One
 * thread accepts connections and gives each its own worker, which reads a request, picks a
 * behaviour for its path, runs it and loops until the behaviour returns false, the client leaves
 * or the server stops. The worker alone closes its descriptor; other threads only shut it down to
 * wake the worker. One mutex guards the routes, queues, counts and descriptor sets shared by test
 * and workers, and is released while a behaviour runs.
 */
#include "tests/e2e/hostile_peer.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <stdexcept>

namespace devudize::e2e {

// A send may take only part of the bytes, so the rest goes round again. MSG_NOSIGNAL turns a
// vanished client into a false return instead of a SIGPIPE that would end the test process.
bool Conn::write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Sleeps in 5 ms slices so that a long pause does not hold up the join in stop().
bool Conn::pause(std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  while (!stopping_ && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return !stopping_;
}

void Conn::reset() {
  // Linger on with zero seconds makes the close at the end of serve() abort the connection. The
  // descriptor stays open here because serve() still owns it.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::shutdown(fd_, SHUT_RDWR);
}

std::string httpAnswer(int status, std::string_view body, std::string_view contentType) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " X\r\n";
  if (!contentType.empty()) out += "Content-Type: " + std::string(contentType) + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out += body;
  return out;
}

HostilePeer::HostilePeer() = default;
HostilePeer::~HostilePeer() { stop(); }

void HostilePeer::start() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  // The port stays zero, so the kernel picks a free one, which getsockname reads back for url().
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("hostile peer: cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters: the acceptor is joined first, so neither open_ nor workers_ can grow
// afterwards. A second call finds it no longer joinable and returns.
void HostilePeer::stop() {
  if (!acceptor_.joinable()) return;
  stopping_ = true;
  ::shutdown(listenFd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listenFd_);
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined without mu_, which each worker takes on its way out.
  for (auto& t : workers_) t.join();
}

void HostilePeer::answer(const std::string& path, Behaviour b) {
  std::lock_guard lock(mu_);
  routes_[path] = std::move(b);
}

void HostilePeer::queue(const std::string& path, std::vector<Behaviour> behaviours) {
  std::lock_guard lock(mu_);
  for (auto& b : behaviours) queued_[path].push_back(std::move(b));
}

size_t HostilePeer::served(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = served_.find(path);
  return it == served_.end() ? 0 : it->second;
}

bool HostilePeer::waitServed(const std::string& path, size_t n, std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return served_[path] >= n; });
}

void HostilePeer::dropIdleConnections() {
  std::lock_guard lock(mu_);
  for (int fd : idle_) ::shutdown(fd, SHUT_RDWR);
}

void HostilePeer::acceptLoop() {
  while (!stopping_) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      return;
    }
    std::lock_guard lock(mu_);
    // Registered under the same lock that starts the worker, so the worker cannot erase the
    // descriptor before it is inserted.
    open_.insert(fd);
    workers_.emplace_back([this, fd] { serve(fd); });
  }
}

void HostilePeer::serve(int fd) {
  Conn conn(fd, stopping_);
  std::string buf;
  // Appends whatever arrives to buf; false on end of stream, error or stop. The 100 ms poll bounds
  // how long a quiet connection takes to notice stopping_.
  auto readMore = [&]() -> bool {
    char chunk[65536];
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      const int r = ::poll(&p, 1, 100);
      if (stopping_) return false;
      if (r == 0) continue;
      if (r < 0 && errno == EINTR) continue;
      const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buf.append(chunk, static_cast<size_t>(n));
      return true;
    }
  };
  bool answered = false;
  for (;;) {
    // Leftover bytes in buf belong to a next request already begun, so such a connection does not
    // count as idle.
    if (answered && buf.empty()) {
      std::lock_guard lock(mu_);
      idle_.insert(fd);
    }
    size_t headEnd;
    bool ok = true;
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos && (ok = readMore())) {
    }
    {
      std::lock_guard lock(mu_);
      idle_.erase(fd);
    }
    if (!ok) break;
    RawRequest req;
    const std::string head = buf.substr(0, headEnd);
    buf.erase(0, headEnd + 4);
    size_t lineEnd = head.find("\r\n");
    const std::string requestLine = head.substr(0, lineEnd);
    const size_t sp1 = requestLine.find(' ');
    const size_t sp2 = requestLine.find(' ', sp1 + 1);
    req.method = requestLine.substr(0, sp1);
    req.target = requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
    req.path = req.target.substr(0, req.target.find('?'));
    // `at` sits on the CRLF before a header line, hence the +2. Without headers it starts as npos
    // and the loop is skipped; a repeated name keeps its last value.
    for (size_t at = lineEnd; at != std::string::npos && at < head.size();) {
      const size_t next = head.find("\r\n", at + 2);
      const std::string line = head.substr(at + 2, next == std::string::npos ? std::string::npos : next - at - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        req.headers[name] = line.substr(v);
      }
      at = next;
    }
    const size_t length = req.headers.count("content-length") ? std::stoul(req.headers["content-length"]) : 0;
    while (buf.size() < length && (ok = readMore())) {
    }
    if (!ok) break;
    req.body = buf.substr(0, length);
    buf.erase(0, length);

    // A queued behaviour is used up, a route is copied and stays, and a path with neither gets
    // 404.
    Behaviour b;
    {
      std::lock_guard lock(mu_);
      auto q = queued_.find(req.path);
      if (q != queued_.end() && !q->second.empty()) {
        b = std::move(q->second.front());
        q->second.pop_front();
      } else if (auto r = routes_.find(req.path); r != routes_.end()) {
        b = r->second;
      }
    }
    const bool keep = b ? b(conn, req) : conn.write(httpAnswer(404, "{}"));
    answered = true;
    {
      std::lock_guard lock(mu_);
      // Counted after the behaviour returns, whether it returned true or false.
      ++served_[req.path];
    }
    cv_.notify_all();
    if (!keep) break;
  }
  {
    // Forgotten before the close: the kernel may reuse the number at once, and a later shutdown
    // through these sets would hit a stranger's connection.
    std::lock_guard lock(mu_);
    open_.erase(fd);
    idle_.erase(fd);
  }
  ::close(fd);
}

}  // namespace devudize::e2e
