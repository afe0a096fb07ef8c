// One D-Bus connection over a Unix socket, to the bus daemon or to a service's own socket: calls
// go out without waiting, and their answers and the signals that come are read as needed, all
// within one deadline.
#ifndef KADENCE_RUN_KADENCE_BUS_CONNECTION_H_
#define KADENCE_RUN_KADENCE_BUS_CONNECTION_H_

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "run-kadence/bus/message.h"
#include "utils/error.h"
#include "utils/fd.h"

namespace kadence::bus {

using Clock = std::chrono::steady_clock;

class Connection {
 public:
  /// Connects to the socket at path and authenticates as this process's effective user. On a
  /// bus (hello) the connection says hello first; the calls that follow go out behind it
  /// without waiting. Every wait on this connection ends by deadline, with an error of errno
  /// ETIMEDOUT.
  static Result<Connection> Open(const std::string& path, bool hello, Clock::time_point deadline);

  /// The user id of the process at the other end.
  Result<uid_t> PeerUid() const;
  /// Sends a method call, or a message of any type, with the next serial, which it returns.
  Result<uint32_t> Send(Message m);
  /// The answer to the call with this serial: a method return or an error message. Signals that
  /// come before it are kept for Signal.
  Result<Message> Reply(uint32_t serial);
  /// The first signal, kept or still to come, that match accepts; it is taken from those kept.
  Result<Message> Signal(const std::function<bool(const Message&)>& match);

 private:
  Connection(UniqueFd fd, Clock::time_point deadline) : fd_(std::move(fd)), deadline_(deadline) {}
  Status writeAll(std::string_view bytes);
  // Appends what the socket has to in_, waiting for it until the deadline.
  Status receive();
  // Receives, then files every whole message that completes.
  Status readMore();

  UniqueFd fd_;
  Clock::time_point deadline_;
  uint32_t serial_ = 0;
  std::string in_;
  std::map<uint32_t, Message> replies_;
  std::vector<Message> signals_;
};

/// "name: message" of an error message, its name alone when it carries no text.
std::string ErrorText(const Message& m);

}  // namespace kadence::bus

#endif  // KADENCE_RUN_KADENCE_BUS_CONNECTION_H_
