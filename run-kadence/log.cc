// The diagnostic logger and its system-log writer: local syslog records over a Unix socket.
#include "run-kadence/log.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <memory>

namespace kadence {
namespace {

// Severity notice (5) in facility 0.
constexpr int kPriority = 5;

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct Logger {
  std::mutex mu;
  std::unique_ptr<SyslogWriter> syslog;  // none: standard error with a date and time header
};
Logger theLogger;

void appendNumber(std::string& s, long value, int width, char pad) {
  char buf[24];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  (void)ec;  // the buffer holds any long
  const int digits = static_cast<int>(end - buf);
  if (digits < width) s.append(static_cast<size_t>(width - digits), pad);
  s.append(buf, end);
}

void appendClock(std::string& s, const std::tm& t) {
  appendNumber(s, t.tm_hour, 2, '0');
  s += ':';
  appendNumber(s, t.tm_min, 2, '0');
  s += ':';
  appendNumber(s, t.tm_sec, 2, '0');
}

void appendLine(std::string& s, std::string_view line) {
  s.append(line);
  if (line.empty() || line.back() != '\n') s += '\n';
}

std::tm localNow() {
  // localtime_r need not load the zone rules itself; load them once per process.
  static const bool kZoneLoaded = (::tzset(), true);
  (void)kZoneLoaded;
  const std::time_t now = std::time(nullptr);
  std::tm t{};
  ::localtime_r(&now, &t);
  return t;
}

void writeStderr(const std::string& line) {
  (void)WriteAllNoSigpipe(STDERR_FILENO, line.data(), line.size());
}

// A socket whose connection attempt found nothing to connect to, kept for the next address of
// its type: the six attempts of a host without a daemon take two sockets instead of six.
struct SpareSocket {
  UniqueFd fd;
  int type = 0;
};

UniqueFd dial(const SyslogAddress& a, SpareSocket* spare) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (a.path.empty() || a.path.size() >= sizeof addr.sun_path) return UniqueFd();
  std::memcpy(addr.sun_path, a.path.data(), a.path.size());
  UniqueFd fd;
  if (spare->fd.valid() && spare->type == a.type) fd = std::move(spare->fd);
  spare->fd.reset();
  if (!fd.valid()) fd = UniqueFd(::socket(AF_UNIX, a.type | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return fd;
  // A tool started with 0, 1 or 2 closed would get the socket there, and its own output (the
  // show result, the usage text) would go to the system log. It moves above them; the low
  // descriptor closes again, so the command finds the caller's streams as they were.
  if (fd.get() <= STDERR_FILENO) {
    fd = UniqueFd(::fcntl(fd.get(), F_DUPFD_CLOEXEC, STDERR_FILENO + 1));
    if (!fd.valid()) return fd;
  }
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
  // No socket at the path, or no one listening on it: the socket is as unconnected as a new one.
  if (errno == ENOENT || errno == ECONNREFUSED) *spare = SpareSocket{std::move(fd), a.type};
  return UniqueFd();
}

}  // namespace

std::string syslogTag(const char* argv0) {
  if (argv0 == nullptr) return "kadence";
  std::string_view s(argv0);
  if (s.empty()) return ".";
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  if (s.empty()) return "/";
  const size_t slash = s.rfind('/');
  if (slash != std::string_view::npos) s.remove_prefix(slash + 1);
  return std::string(s);
}

std::string syslogRecord(const std::tm& local, std::string_view tag, int pid,
                         std::string_view line) {
  std::string s;
  s.reserve(32 + tag.size() + line.size());
  s += '<';
  appendNumber(s, kPriority, 0, ' ');
  s += '>';
  s += kMonths[static_cast<unsigned>(local.tm_mon) % 12];
  s += ' ';
  appendNumber(s, local.tm_mday, 2, ' ');
  s += ' ';
  appendClock(s, local);
  s += ' ';
  s.append(tag);
  s += '[';
  appendNumber(s, pid, 0, ' ');
  s += "]: ";
  appendLine(s, line);
  return s;
}

std::string stderrLine(const std::tm& local, std::string_view message) {
  std::string s;
  s.reserve(21 + message.size());
  appendNumber(s, local.tm_year + 1900L, 4, '0');
  s += '/';
  appendNumber(s, local.tm_mon + 1, 2, '0');
  s += '/';
  appendNumber(s, local.tm_mday, 2, '0');
  s += ' ';
  appendClock(s, local);
  s += ' ';
  appendLine(s, message);
  return s;
}

std::string cutRecord(std::string_view record, size_t size) {
  if (record.size() <= size) return std::string(record);
  // The end of the record, its line feed included, gives way to the marker; a character of
  // several bytes is not split.
  std::string_view body = record.substr(0, record.size() - 1);
  const size_t room = size > 40 ? size - 40 : 0;  // the marker's largest size, line feed in
  size_t keep = std::min(room, body.size());
  while (keep > 0 && keep < body.size() && (static_cast<unsigned char>(body[keep]) & 0xC0) == 0x80)
    --keep;
  std::string cut(body.substr(0, keep));
  cut += "... [";
  cut += std::to_string(body.size() - keep);
  cut += " bytes cut]\n";
  return cut;
}

Status SyslogWriter::Connect() {
  std::lock_guard<std::mutex> lock(mu_);
  return connectLocked();
}

Status SyslogWriter::connectLocked() {
  conn_.reset();
  SpareSocket spare;
  for (const SyslogAddress& a : addresses_) {
    UniqueFd fd = dial(a, &spare);
    if (fd.valid()) {
      conn_ = std::move(fd);
      connType_ = a.type;
      return std::nullopt;
    }
  }
  return Error("Unix syslog delivery error");
}

bool SyslogWriter::sendLocked(std::string_view record) const {
  if (!conn_.valid()) return false;
  // A datagram goes out whole or not at all. A stream may take part of a record; the rest
  // must follow, or the reader would join half a record to the next one. MSG_NOSIGNAL: a
  // daemon that went away must not kill the tool with SIGPIPE.
  while (!record.empty()) {
    const ssize_t n = RetryOnEintr(
        [&] { return ::send(conn_.get(), record.data(), record.size(), MSG_NOSIGNAL); });
    if (n < 0) return errno == EMSGSIZE && connType_ != SOCK_STREAM && sendCutLocked(record);
    if (connType_ != SOCK_STREAM) return true;
    record.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool SyslogWriter::sendCutLocked(std::string_view record) const {
  // The kernel takes a datagram up to the send buffer less a small overhead; should that guess
  // still be too large, half as much is tried, down to a size any socket takes.
  int sndbuf = 0;
  socklen_t len = sizeof sndbuf;
  size_t size = record.size() / 2;
  if (::getsockopt(conn_.get(), SOL_SOCKET, SO_SNDBUF, &sndbuf, &len) == 0 && sndbuf > 64)
    size = std::min(size, static_cast<size_t>(sndbuf) - 64);
  for (; size >= 1024; size /= 2) {
    const std::string cut = cutRecord(record, size);
    const ssize_t n =
        RetryOnEintr([&] { return ::send(conn_.get(), cut.data(), cut.size(), MSG_NOSIGNAL); });
    if (n >= 0) return true;
    if (errno != EMSGSIZE) return false;
  }
  return false;
}

void SyslogWriter::Write(std::string_view line) {
  std::lock_guard<std::mutex> lock(mu_);
  const std::string record = syslogRecord(localNow(), tag_, static_cast<int>(::getpid()), line);
  if (sendLocked(record)) return;
  if (connectLocked()) return;  // no daemon: the line is dropped
  (void)sendLocked(record);
}

void LogMessage(std::string_view message) {
  std::lock_guard<std::mutex> lock(theLogger.mu);
  if (theLogger.syslog != nullptr) {
    std::string line(message);
    if (line.empty() || line.back() != '\n') line += '\n';
    theLogger.syslog->Write(line);
    return;
  }
  writeStderr(stderrLine(localNow(), message));
}

void logToSyslog(const char* argv0) {
  auto writer =
      std::make_unique<SyslogWriter>(syslogTag(argv0), std::vector<SyslogAddress>{
                                                           {SOCK_DGRAM, "/dev/log"},
                                                           {SOCK_DGRAM, "/var/run/syslog"},
                                                           {SOCK_DGRAM, "/var/run/log"},
                                                           {SOCK_STREAM, "/dev/log"},
                                                           {SOCK_STREAM, "/var/run/syslog"},
                                                           {SOCK_STREAM, "/var/run/log"},
                                                       });
  if (writer->Connect()) return;  // stays on standard error, silently
  std::lock_guard<std::mutex> lock(theLogger.mu);
  theLogger.syslog = std::move(writer);
}

}  // namespace kadence
