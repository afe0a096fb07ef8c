// D-Bus messages on the wire: marshalling, the header's fields, and the checks of what arrives.
#include "run-kadence/bus/message.h"

#include <bit>
#include <cstring>

namespace kadence::bus {
namespace {

// The header's fixed part: byte order, type, flags, version, body length, serial.
constexpr size_t kFixedHeader = 12;
// The fixed part and the length of the field array.
constexpr size_t kHeaderStart = 16;
// The largest message the protocol allows.
constexpr size_t kMaxMessage = size_t{1} << 27;
// Arrays and nesting deeper than the protocol allows are malformed.
constexpr size_t kMaxArray = size_t{1} << 26;
constexpr int kMaxDepth = 64;

enum HeaderField : uint8_t {
  kPath = 1,
  kInterface = 2,
  kMember = 3,
  kErrorName = 4,
  kReplySerial = 5,
  kDestination = 6,
  kSender = 7,
  kSignature = 8,
};

// Rounds n up to a multiple of a, leaving a multiple as it is: alignUp(13, 8) is 20 / 8 * 8 = 16,
// and alignUp(16, 8) is 23 / 8 * 8 = 16.
size_t alignUp(size_t n, size_t a) { return (n + a - 1) / a * a; }

// For integers of 4 or 8 bytes only: whatever is not 8 bytes wide goes through the 32-bit swap.
template <typename T>
T byteSwapped(T v) {
  if constexpr (sizeof v == 8) {
    return __builtin_bswap64(v);
  } else {
    return __builtin_bswap32(v);
  }
}

template <typename T>
T fromWire(const char* p, bool big) {
  T v;
  // Copied rather than read through a cast pointer, since p may lie at an address the host does
  // not align for T.
  std::memcpy(&v, p, sizeof v);
  // Swaps only when the message's order and the host's differ, so a big-endian message on a
  // big-endian host is taken as it is.
  if (big != (std::endian::native == std::endian::big)) v = byteSwapped(v);
  return v;
}

template <typename T>
void appendLittle(std::string* b, T v) {
  if constexpr (std::endian::native == std::endian::big) v = byteSwapped(v);
  b->append(reinterpret_cast<const char*>(&v), sizeof v);
}

// The alignment of a value of the type that starts the signature.
size_t alignmentOf(char type) {
  switch (type) {
    case 'n':
    case 'q':
      return 2;
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 's':
    case 'o':
    case 'a':
      return 4;
    case 'x':
    case 't':
    case 'd':
    case '(':
    case '{':
      return 8;
    // Bytes, signatures and variants start anywhere. An unknown character lands here too; it is
    // refused by consumeType or Reader::skip, not by this function.
    default:
      return 1;
  }
}

// The header fields that carry text: which member of a message, of which type ("o", "s" or "g").
// The reply serial, a number, is the one other field this side knows.
struct TextField {
  HeaderField code;
  char type;
  std::string Message::*member;
};
// Drives both directions: Encode writes the fields in this order, and Decode looks up the member
// and the expected type by code. A text field added here is therefore both sent and read.
constexpr TextField kTextFields[] = {
    {kPath, 'o', &Message::path},
    {kInterface, 's', &Message::interface},
    {kMember, 's', &Message::member},
    {kErrorName, 's', &Message::errorName},
    {kDestination, 's', &Message::destination},
    {kSender, 's', &Message::sender},
    {kSignature, 'g', &Message::signature},
};

const TextField* textField(uint8_t code) {
  for (const TextField& f : kTextFields)
    if (f.code == code) return &f;
  return nullptr;
}

// Consumes the complete type at the start of *signature; false when there is none.
bool consumeType(std::string_view* signature, int depth) {
  // The top-level type is at depth 0, so depth 64 still passes and 65 fails. On failure *signature
  // may be partly consumed, and callers must not use what is left of it.
  if (signature->empty() || depth > kMaxDepth) return false;
  const char type = signature->front();
  signature->remove_prefix(1);
  switch (type) {
    // An array has no closing character: its element is simply the next complete type, so a lone
    // "a" fails in the recursion on the empty rest.
    case 'a':
      return consumeType(signature, depth + 1);
    case '(':
    case '{': {
      const char close = type == '(' ? ')' : '}';
      // Members are consumed until the matching close. For "(ts)" that is t, then s; for "(ts" the
      // signature runs out first and the check below refuses it.
      while (!signature->empty() && signature->front() != close)
        if (!consumeType(signature, depth + 1)) return false;
      if (signature->empty()) return false;
      signature->remove_prefix(1);
      return true;
    }
    default:
      // Types of one character. A stray ")" or "}" is not in the list, so it fails here instead of
      // passing as a type.
      return std::string_view("ynqbiuhxtdsogv").find(type) != std::string_view::npos;
  }
}

Error malformed(std::string_view what) {
  return Error("malformed D-Bus message: " + std::string(what));
}

}  // namespace

size_t TypeLength(std::string_view signature) {
  std::string_view rest = signature;
  // The length is what consumeType took off the front: for "a(ts)x" the rest is "x", and 6 - 1 =
  // 5.
  return consumeType(&rest, 0) ? signature.size() - rest.size() : 0;
}

// Fills with zeros, which Reader::pad insists on. The alignment is relative to the start of b_, so
// a body built on its own stays aligned only behind a header that ends on a multiple of 8.
void Writer::pad(size_t alignment) { b_.resize(alignUp(b_.size(), alignment), '\0'); }

Writer& Writer::Byte(uint8_t v) {
  b_.push_back(static_cast<char>(v));
  return *this;
}

// A boolean takes four bytes on the wire, not one.
Writer& Writer::Bool(bool v) { return U32(v ? 1 : 0); }

Writer& Writer::U32(uint32_t v) {
  pad(4);
  appendLittle(&b_, v);
  return *this;
}

Writer& Writer::U64(uint64_t v) {
  pad(8);
  appendLittle(&b_, v);
  return *this;
}

Writer& Writer::String(std::string_view s) {
  // The length leaves out the NUL that follows the text; Reader::text adds it again when it takes
  // the bytes.
  U32(static_cast<uint32_t>(s.size()));
  b_.append(s);
  b_.push_back('\0');
  return *this;
}

Writer& Writer::Signature(std::string_view s) {
  // The length is a single byte, so nothing is padded before it, and s must be no longer than 255
  // bytes.
  Byte(static_cast<uint8_t>(s.size()));
  b_.append(s);
  b_.push_back('\0');
  return *this;
}

Writer& Writer::Struct() {
  pad(8);
  return *this;
}

Writer::Array Writer::OpenArray(size_t elementAlignment) {
  // A placeholder that CloseArray overwrites once the length is known. U32 may pad first, so the
  // length's place is found by counting back from the end: opened at offset 13, it sits at 16, and
  // elements aligned to 8 begin at 24.
  U32(0);
  Array a{b_.size() - 4, 0};
  // The padding before the first element is not part of the array's length.
  pad(elementAlignment);
  a.first = b_.size();
  return a;
}

// Must run right after the last element, before anything else is appended, or later bytes would
// count as elements. Nested arrays are closed from the inside out. The places are kept as offsets
// because b_ may move in memory as it grows.
void Writer::CloseArray(Array a) {
  uint32_t length = static_cast<uint32_t>(b_.size() - a.first);
  if constexpr (std::endian::native == std::endian::big) length = byteSwapped(length);
  std::memcpy(b_.data() + a.lengthAt, &length, sizeof length);
}

bool Reader::pad(size_t alignment) {
  const size_t to = alignUp(pos_, alignment);
  // Tested before the loop, so that b_ is not indexed past its end when the padding itself is cut
  // short.
  if (!ok_ || to > b_.size()) return fail();
  for (; pos_ < to; ++pos_)
    if (b_[pos_] != '\0') return fail();
  return true;
}

bool Reader::take(size_t n, std::string_view* out) {
  // pos_ never exceeds b_.size(), so the subtraction cannot wrap, whereas pos_ + n could for a
  // huge announced n.
  if (!ok_ || n > b_.size() - pos_) return fail();
  *out = b_.substr(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::Byte(uint8_t* v) {
  std::string_view s;
  if (!take(1, &s)) return false;
  *v = static_cast<uint8_t>(s[0]);
  return true;
}

bool Reader::U32(uint32_t* v) {
  std::string_view s;
  if (!pad(4) || !take(4, &s)) return false;
  *v = fromWire<uint32_t>(s.data(), big_);
  return true;
}

bool Reader::U64(uint64_t* v) {
  std::string_view s;
  if (!pad(8) || !take(8, &s)) return false;
  *v = fromWire<uint64_t>(s.data(), big_);
  return true;
}

bool Reader::text(size_t n, std::string* v) {
  std::string_view s;
  if (!take(n + 1, &s)) return false;
  // An embedded NUL is refused as well as a missing final one. *v is assigned only after both
  // checks, so a failed read leaves it unchanged.
  if (s.back() != '\0' || s.substr(0, n).find('\0') != std::string_view::npos) return fail();
  v->assign(s.substr(0, n));
  return true;
}

bool Reader::String(std::string* v) {
  uint32_t n = 0;
  return U32(&n) && text(n, v);
}

bool Reader::Signature(std::string* v) {
  uint8_t n = 0;
  return Byte(&n) && text(n, v);
}

bool Reader::Struct() { return pad(8); }

bool Reader::OpenArray(size_t elementAlignment, size_t* end) {
  uint32_t n = 0;
  // The padding to the first element is there even when the array is empty, and n does not include
  // it. It must be passed before end is computed, or end would fall short by the padding.
  if (!U32(&n) || !pad(elementAlignment)) return false;
  if (n > kMaxArray || n > b_.size() - pos_) return fail();
  *end = pos_ + n;
  return true;
}

// Works on its own copy of the view; types after the first complete one are not looked at.
bool Reader::Skip(std::string_view signature) { return skip(&signature, 0); }

// Skips the value of the complete type at the start of *signature and consumes that type.
bool Reader::skip(std::string_view* signature, int depth) {
  // The depth limit matters because variants carry their own types: three bytes of input open one
  // more level, so without it the message would decide how deep this recursion goes.
  if (!ok_ || signature->empty() || depth > kMaxDepth) return fail();
  const char type = signature->front();
  signature->remove_prefix(1);
  std::string_view bytes;
  std::string text;
  switch (type) {
    case 'y':
    case 'n':
    case 'q':
    case 'b':
    case 'i':
    case 'u':
    case 'h':
    case 'x':
    case 't':
    case 'd':  // a number, as long as it is aligned
      // For these types the size equals the alignment, so one table gives both.
      return pad(alignmentOf(type)) && take(alignmentOf(type), &bytes);
    case 's':
    case 'o':
      return String(&text);
    case 'g':
      return Signature(&text);
    case 'v': {
      if (!Signature(&text)) return false;
      // inner views text, which has to stay alive during the recursion. A variant holds exactly
      // one complete type, so anything left in inner is an error.
      std::string_view inner = text;
      return skip(&inner, depth + 1) && (inner.empty() || fail());
    }
    case 'a': {
      if (signature->empty()) return fail();
      size_t end = 0;
      // Aligned for the element type, whose first character decides: "a(ts)" pads to 8, "as" to 4.
      if (!OpenArray(alignmentOf(signature->front()), &end)) return false;
      const std::string_view element = *signature;
      std::string_view rest = element;
      // An empty array's element type is still checked.
      if (pos_ == end && !consumeType(&rest, depth + 1)) return fail();
      while (More(end)) {
        // skip consumes the type it is given, so each element starts again from the saved one.
        // After the last element, rest begins behind the element type, where the outer signature
        // goes on.
        rest = element;
        if (!skip(&rest, depth + 1)) return false;
      }
      // An element that reaches past the announced length leaves pos_ beyond end.
      if (!ok_ || pos_ != end) return fail();
      *signature = rest;
      return true;
    }
    case '(':
    case '{': {
      const char close = type == '(' ? ')' : '}';
      if (!Struct()) return false;
      while (!signature->empty() && signature->front() != close)
        if (!skip(signature, depth + 1)) return false;
      if (signature->empty()) return fail();
      signature->remove_prefix(1);
      return true;
    }
    default:
      return fail();
  }
}

// The byte order is always written as little-endian and m.bigEndian is not consulted, so the body
// must come from Writer or match its order. The caller supplies a serial other than 0, which
// Decode refuses.
std::string Encode(const Message& m) {
  Writer w;
  w.Byte('l').Byte(static_cast<uint8_t>(m.type)).Byte(m.flags).Byte(1);
  w.U32(static_cast<uint32_t>(m.body.size())).U32(m.serial);
  // The fixed part takes 12 bytes and this length 4, so the first field begins at 16 with no
  // padding.
  const Writer::Array fields = w.OpenArray(8);
  for (const TextField& f : kTextFields) {
    const std::string& value = m.*f.member;
    if (value.empty()) continue;  // an empty field is an absent one
    // A header field is a struct of its code and a variant, which is a signature followed by the
    // value.
    w.Struct().Byte(f.code).Signature(std::string_view(&f.type, 1));
    if (f.type == 'g') {
      w.Signature(value);
    } else {
      w.String(value);
    }
  }
  if (m.replySerial != 0) w.Struct().Byte(kReplySerial).Signature("u").U32(m.replySerial);
  // Closed before the padding to the body: the field array's length must not count it, while the
  // body must start on a multiple of 8.
  w.CloseArray(fields);
  w.Struct();
  std::string out = w.Take();
  out += m.body;
  return out;
}

// Needs only the first 16 bytes but accepts more, so a caller can learn the size of a message
// still arriving, and an oversized one is refused before its body is read.
Result<size_t> MessageSize(std::string_view first16) {
  if (first16.size() < kHeaderStart) return malformed("header cut short");
  if (first16[0] != 'l' && first16[0] != 'B') return malformed("unknown byte order");
  if (first16[3] != 1) return malformed("unknown protocol version");
  const bool big = first16[0] == 'B';
  const size_t body = fromWire<uint32_t>(first16.data() + 4, big);
  const size_t fields = fromWire<uint32_t>(first16.data() + kFixedHeader, big);
  // Each part is bounded before they are added, so the sum below cannot overflow.
  if (body > kMaxMessage || fields > kMaxMessage) return malformed("too long");
  // Fields of 15 bytes end at 31, the body starts at 32, and a body of 4 makes 36 in all.
  const size_t total = alignUp(kHeaderStart + fields, 8) + body;
  if (total > kMaxMessage) return malformed("too long");
  return total;
}

Result<Message> Decode(std::string_view bytes) {
  // Comes first because it also proves that the fixed header is there, which the read of bytes[0]
  // relies on.
  Result<size_t> size = MessageSize(bytes);
  if (!size) return size.error();
  if (*size != bytes.size()) return malformed("length differs from its header's");
  Message m;
  m.bigEndian = bytes[0] == 'B';
  Reader r(bytes, m.bigEndian);
  uint8_t order = 0;
  uint8_t type = 0;
  uint8_t version = 0;
  uint32_t bodyLength = 0;
  size_t end = 0;
  if (!r.Byte(&order) || !r.Byte(&type) || !r.Byte(&m.flags) || !r.Byte(&version) ||
      !r.U32(&bodyLength) || !r.U32(&m.serial) || !r.OpenArray(8, &end))
    return malformed("header");
  m.type = static_cast<MessageType>(type);
  while (r.More(end)) {
    uint8_t code = 0;
    std::string signature;
    if (!r.Struct() || !r.Byte(&code) || !r.Signature(&signature)) return malformed("header field");
    bool read = false;
    if (const TextField* f = textField(code)) {
      std::string* to = &(m.*f->member);
      // The signature must be exactly the one expected for this code. If a field occurs twice, the
      // later value replaces the earlier.
      read = signature == std::string_view(&f->type, 1) &&
             (f->type == 'g' ? r.Signature(to) : r.String(to));
    } else if (code == kReplySerial) {
      read = signature == "u" && r.U32(&m.replySerial);
    } else {  // a field this side does not know is skipped
      read = r.Skip(signature);
    }
    if (!read) return malformed("header field " + std::to_string(code));
  }
  // The first test catches a field that runs past the array's announced end; Struct then moves
  // over the zero padding to where the body starts.
  if (r.position() != end || !r.Struct()) return malformed("header's end");
  if (m.serial == 0) return malformed("serial 0");
  const bool reply = m.type == MessageType::kMethodReturn || m.type == MessageType::kError;
  if (reply && m.replySerial == 0) return malformed("reply without the serial it answers");
  if (m.type == MessageType::kError && m.errorName.empty())
    return malformed("error without a name");
  m.body.assign(bytes.substr(r.position()));
  if (m.body.size() != bodyLength) return malformed("body length");
  return m;
}

std::string ObjectPath(std::string_view prefix, std::string_view name) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(prefix);
  out += '/';
  if (name.empty()) return out + '_';
  for (size_t i = 0; i < name.size(); ++i) {
    // Unsigned, so that a byte above 0x7f gives a shift and an index within kHex.
    const auto c = static_cast<unsigned char>(name[i]);
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    // A leading digit is escaped, the same digit later is not: "1a2" becomes "_31a2". An
    // underscore is escaped too, as "_5f", so it cannot be mistaken for the start of an escape.
    if (letter || (digit && i > 0)) {
      out += static_cast<char>(c);
    } else {
      out += '_';
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    }
  }
  return out;
}

}  // namespace kadence::bus
