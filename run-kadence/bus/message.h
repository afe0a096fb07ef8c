// D-Bus messages as they travel on the wire: the service manager's calls, answers and signals.
// Only what talking to systemd needs; values are written little-endian, read in either order.
#ifndef KADENCE_RUN_KADENCE_BUS_MESSAGE_H_
#define KADENCE_RUN_KADENCE_BUS_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "utils/error.h"

namespace kadence::bus {

enum class MessageType : uint8_t {
  kMethodCall = 1,
  kMethodReturn = 2,
  kError = 3,
  kSignal = 4,
};

/// The flag that asks for no reply.
constexpr uint8_t kNoReplyExpected = 0x1;

struct Message {
  MessageType type = MessageType::kMethodCall;
  uint8_t flags = 0;
  uint32_t serial = 0;
  uint32_t replySerial = 0;  // 0: not a reply
  std::string path;
  std::string interface;
  std::string member;
  std::string errorName;
  std::string destination;
  std::string sender;
  std::string signature;  // the body's
  std::string body;
  bool bigEndian = false;  // the body's byte order, as received
};

/// Appends values to a body with the alignment D-Bus asks for. Offsets count from the body's
/// start, which the header pads to a multiple of 8.
class Writer {
 public:
  Writer& Byte(uint8_t v);
  Writer& Bool(bool v);
  Writer& U32(uint32_t v);
  Writer& U64(uint64_t v);
  /// A string ("s") or an object path ("o").
  Writer& String(std::string_view s);
  /// A signature ("g"), also the type that opens a variant.
  Writer& Signature(std::string_view s);
  /// Aligns for a struct or a dict entry.
  Writer& Struct();
  /// Where an open array's length goes and its elements begin.
  struct Array {
    size_t lengthAt;
    size_t first;
  };
  /// Starts an array of elements with the given alignment; CloseArray(the result) ends it.
  Array OpenArray(size_t elementAlignment);
  void CloseArray(Array a);

  const std::string& bytes() const { return b_; }
  std::string Take() { return std::move(b_); }

 private:
  void pad(size_t alignment);
  std::string b_;
};

/// Reads values in the order they were written. A read of a value that is cut short or
/// malformed fails, and so does every later one.
class Reader {
 public:
  Reader(std::string_view bytes, bool bigEndian) : b_(bytes), big_(bigEndian) {}

  bool Byte(uint8_t* v);
  bool U32(uint32_t* v);
  bool U64(uint64_t* v);
  /// A string or an object path.
  bool String(std::string* v);
  bool Signature(std::string* v);
  bool Struct();
  /// Enters an array; More(end) holds while elements remain.
  bool OpenArray(size_t elementAlignment, size_t* end);
  bool More(size_t end) const { return ok_ && pos_ < end; }
  /// Skips one value of the single complete type at the start of signature.
  bool Skip(std::string_view signature);
  bool ok() const { return ok_; }
  bool AtEnd() const { return ok_ && pos_ == b_.size(); }
  size_t position() const { return pos_; }

 private:
  bool pad(size_t alignment);
  bool take(size_t n, std::string_view* out);
  // n bytes of text without a NUL, and the NUL that ends them.
  bool text(size_t n, std::string* v);
  bool fail() { return ok_ = false; }
  bool skip(std::string_view* signature, int depth);

  std::string_view b_;
  size_t pos_ = 0;
  bool big_ = false;
  bool ok_ = true;
};

/// How long the complete type at the start of signature is; 0 when it starts with none.
size_t TypeLength(std::string_view signature);

/// The whole message, header and body, ready to send.
std::string Encode(const Message& m);
/// How many bytes in all the message takes whose first 16 are given; an error when they are no
/// message's start or announce more than a message may hold.
Result<size_t> MessageSize(std::string_view first16);
/// The message of exactly these bytes.
Result<Message> Decode(std::string_view bytes);

/// An object path below prefix ("/a/b") for a name of any bytes, escaped as systemd names its
/// units' objects: "/a/b/" and the name with every byte but a letter, or a digit after the
/// first byte, as _xx; an empty name as "_".
std::string ObjectPath(std::string_view prefix, std::string_view name);

}  // namespace kadence::bus

#endif  // KADENCE_RUN_KADENCE_BUS_MESSAGE_H_
