// The process-wide diagnostic logger: standard error with a date, or the local system log.
#ifndef KADENCE_RUN_KADENCE_LOG_H_
#define KADENCE_RUN_KADENCE_LOG_H_

#include <ctime>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.h"
#include "utils/fd.h"

namespace kadence {

/// Writes one message: a line feed is added unless it ends with one.
void LogMessage(std::string_view message);

/// Turns the logger to the first system-log socket that connects; stays on standard error when
/// none does. argv0 gives the tag (its base name); null means the process had no argument 0.
void logToSyslog(const char* argv0);

/// The tag taken from argument 0: base name after trailing "/" are dropped; "" gives ".",
/// all slashes give "/", null gives "kadence".
std::string syslogTag(const char* argv0);
/// "<5>Mmm dd hh:mm:ss TAG[PID]: line" with exactly one trailing line feed.
std::string syslogRecord(const std::tm& local, std::string_view tag, int pid,
                         std::string_view line);
/// "YYYY/MM/DD hh:mm:ss message" with exactly one trailing line feed.
std::string stderrLine(const std::tm& local, std::string_view message);
/// A record cut to at most `size` bytes: its start, "... [N bytes cut]" (N: the bytes left out
/// of the line) and a line feed; no character of several bytes is split. A record that fits
/// stays as it is.
std::string cutRecord(std::string_view record, size_t size);

/// One place a system-log daemon may listen: a Unix socket type (SOCK_DGRAM or SOCK_STREAM)
/// and a path.
struct SyslogAddress {
  int type;
  std::string path;
};

/// Sends records of priority 5 under one tag to the first of its addresses that connects.
/// logToSyslog builds one on the system's fixed addresses; tests give their own.
class SyslogWriter {
 public:
  SyslogWriter(std::string tag, std::vector<SyslogAddress> addresses)
      : tag_(std::move(tag)), addresses_(std::move(addresses)) {}
  SyslogWriter(const SyslogWriter&) = delete;
  SyslogWriter& operator=(const SyslogWriter&) = delete;

  /// Opens the connection: the addresses are tried in order and the first that connects is
  /// kept.
  Status Connect();
  /// Sends one record. When the send fails (or there is no connection) it reconnects once and
  /// sends again; a line that still cannot go out is dropped. A record too large for a datagram
  /// goes out cut (cutRecord) to what the socket takes.
  void Write(std::string_view line);

 private:
  Status connectLocked();
  bool sendLocked(std::string_view record) const;
  // A datagram too large for the socket goes out cut to what fits.
  bool sendCutLocked(std::string_view record) const;

  std::mutex mu_;  // held for a whole record, reconnection included
  const std::string tag_;
  const std::vector<SyslogAddress> addresses_;
  UniqueFd conn_;
  int connType_ = 0;
};

}  // namespace kadence

#endif  // KADENCE_RUN_KADENCE_LOG_H_
