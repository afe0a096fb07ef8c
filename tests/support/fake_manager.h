// Tests: a service manager on a Unix socket in a scratch directory. It speaks enough D-Bus to
// take the tool's calls (the authentication, then messages), records every call, and answers
// each with what a handler returns, on a thread of its own.
#ifndef KADENCE_TESTS_SUPPORT_FAKE_MANAGER_H_
#define KADENCE_TESTS_SUPPORT_FAKE_MANAGER_H_

#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "run-kadence/bus/message.h"
#include "utils/fd.h"

namespace kadence {

class FakeManager {
 public:
  /// The messages to send for a call, in order: its answer, signals.
  using Handler = std::function<std::vector<bus::Message>(const bus::Message& call)>;

  /// Listens at path and serves one connection after the other until destroyed. Messages that
  /// name no sender carry sender (a bus names the peer; the manager's own socket does not).
  FakeManager(std::string path, std::string sender, Handler handler);
  ~FakeManager();
  FakeManager(const FakeManager&) = delete;
  FakeManager& operator=(const FakeManager&) = delete;

  /// The calls received so far, in order.
  std::vector<bus::Message> Calls() const;
  /// Their members, in order.
  std::vector<std::string> Members() const;

  /// The method return for call, with a body.
  static bus::Message Return(const bus::Message& call, std::string signature = "",
                             std::string body = "");
  /// The error answer for call.
  static bus::Message Fail(const bus::Message& call, std::string name, const std::string& text);

 private:
  void serve();
  void converse(int fd);

  std::string path_;
  std::string sender_;
  Handler handler_;
  UniqueFd listener_;
  UniqueFd stop_[2];
  mutable std::mutex mu_;
  std::vector<bus::Message> calls_;
  std::thread thread_;
};

}  // namespace kadence

#endif  // KADENCE_TESTS_SUPPORT_FAKE_MANAGER_H_
