// Tests: the fake service manager's socket, authentication and message loop.
#include "tests/support/fake_manager.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace kadence {

// The socket listens before the thread starts, so a client can connect as soon as the constructor
// returns and waits in the backlog until serve accepts it.
FakeManager::FakeManager(std::string path, std::string sender, Handler handler)
    : path_(std::move(path)), sender_(std::move(sender)), handler_(std::move(handler)) {
  listener_.reset(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copying one byte less than the array leaves the last zero of addr in place as the terminator.
  std::strncpy(addr.sun_path, path_.c_str(), sizeof addr.sun_path - 1);
  int pipeFds[2];
  if (!listener_.valid() ||
      ::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_.get(), 8) != 0 || ::pipe2(pipeFds, O_CLOEXEC) != 0)
    return;  // the test sees no answer at path
  stop_[0].reset(pipeFds[0]);
  stop_[1].reset(pipeFds[1]);
  thread_ = std::thread([this] { serve(); });
}

FakeManager::~FakeManager() {
  if (thread_.joinable()) {
    // Nothing is ever written to the pipe: closing its write end raises POLLHUP on the read end,
    // which wakes serve and converse alike. The join comes before the members they use are
    // destroyed.
    stop_[1].reset();
    thread_.join();
  }
  ::unlink(path_.c_str());
}

std::vector<bus::Message> FakeManager::Calls() const {
  // The serving thread may be appending, so callers get a copy made under the lock.
  std::lock_guard<std::mutex> lock(mu_);
  return calls_;
}

std::vector<std::string> FakeManager::Members() const {
  std::vector<std::string> members;
  for (const bus::Message& m : Calls()) members.push_back(m.member);
  return members;
}

bus::Message FakeManager::Return(const bus::Message& call, std::string signature,
                                 std::string body) {
  // The serial is left for converse to set, as is the sender while it stays empty.
  bus::Message m;
  m.type = bus::MessageType::kMethodReturn;
  m.replySerial = call.serial;
  m.signature = std::move(signature);
  m.body = std::move(body);
  return m;
}

bus::Message FakeManager::Fail(const bus::Message& call, std::string name,
                               const std::string& text) {
  bus::Message m = Return(call, "s", bus::Writer().String(text).Take());
  m.type = bus::MessageType::kError;
  m.errorName = std::move(name);
  return m;
}

void FakeManager::serve() {
  for (;;) {
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {stop_[0].get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    // Connections are served one at a time; the next waits until this one ends.
    if (conn.valid()) converse(conn.get());
  }
}

// The authentication, then every message until the tool closes the connection or the fake
// stops.
void FakeManager::converse(int fd) {
  std::string in;
  bool authenticated = false;
  uint32_t serial = 1000;
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_[0].get(), POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return;
    in.append(buf, static_cast<size_t>(n));
    if (!authenticated) {
      const size_t auth = in.find("\r\n");
      if (auth == std::string::npos) continue;
      const std::string ok = "OK 0123456789abcdef0123456789abcdef\r\n";
      // 15 bytes: the leading NUL and the 14 of "AUTH EXTERNAL ". The identity after them is not
      // checked.
      if (in.compare(0, 15, std::string(1, '\0') + "AUTH EXTERNAL ") != 0 ||
          ::write(fd, ok.data(), ok.size()) != static_cast<ssize_t>(ok.size()))
        return;
      in.erase(0, auth + 2);
      authenticated = true;
    }
    if (in.rfind("BEGIN\r\n", 0) == 0) in.erase(0, 7);
    // A D-Bus message's size can be told from its first 16 bytes. One read may bring several
    // messages or part of one; an incomplete rest stays in the buffer for the next read.
    while (in.size() >= 16) {
      Result<size_t> size = bus::MessageSize(in);
      if (!size) return;
      if (in.size() < *size) break;
      Result<bus::Message> call = bus::Decode(std::string_view(in).substr(0, *size));
      in.erase(0, *size);
      if (!call) return;
      {
        // Recorded before the handler runs, so a test that has its reply finds the call in Calls.
        // The lock is released first, so a handler may call Calls itself.
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(*call);
      }
      for (bus::Message& out : handler_(*call)) {
        // Overwrites any serial the handler set; the first message on each connection gets 1001.
        out.serial = ++serial;
        if (out.sender.empty()) out.sender = sender_;
        const std::string wire = bus::Encode(out);
        if (::write(fd, wire.data(), wire.size()) != static_cast<ssize_t>(wire.size())) return;
      }
    }
  }
}

}  // namespace kadence
