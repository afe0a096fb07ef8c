// Tests of the wire format: what is written reads back, a big-endian peer's message reads, and
// malformed messages are refused.
#include "run-kadence/bus/message.h"

#include <gtest/gtest.h>

namespace kadence::bus {
namespace {

// Bytes from a list of values 0-255.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  // Appended one by one, so zeros in the list become part of the string instead of ending it.
  for (const int v : values) out += static_cast<char>(v);
  return out;
}

// Builds a body whose values need padding at several places, sends it through Encode and Decode,
// and reads it back in the same order.
TEST(BusMessageTest, WhatIsWrittenReadsBack) {
  Writer w;
  // The string takes 4 + 10 + 1 = 15 bytes and the byte brings it to 16, so the array's length
  // sits at 16 and its first element at 24, after four bytes of padding that the length leaves
  // out.
  w.String("unit.scope").Byte(7);
  const Writer::Array props = w.OpenArray(8);
  w.Struct().String("PIDs").Signature("au");
  const Writer::Array pids = w.OpenArray(4);
  w.U32(42).U32(43);
  // The inner array is closed first; its length is 8, for two numbers of four bytes.
  w.CloseArray(pids);
  w.Struct().String("Max").Signature("t").U64(1ULL << 40);
  w.CloseArray(props);
  w.Bool(true);

  Message m;
  m.type = MessageType::kSignal;
  m.serial = 9;
  m.replySerial = 0;
  m.path = "/org/freedesktop/systemd1";
  m.interface = "org.freedesktop.systemd1.Manager";
  m.member = "Probe";
  m.sender = ":1.5";
  m.destination = ":1.6";
  m.signature = "sya(sv)b";
  m.body = w.Take();
  const std::string wire = Encode(m);
  // The first 16 bytes are enough to tell the size of the whole message.
  Result<size_t> size = MessageSize(wire.substr(0, 16));
  ASSERT_TRUE(size) << size.error().text();
  EXPECT_EQ(*size, wire.size());
  Result<Message> back = Decode(wire);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(back->type, m.type);
  EXPECT_EQ(back->serial, 9u);
  EXPECT_EQ(back->path, m.path);
  EXPECT_EQ(back->interface, m.interface);
  EXPECT_EQ(back->member, m.member);
  EXPECT_EQ(back->sender, m.sender);
  EXPECT_EQ(back->destination, m.destination);
  EXPECT_EQ(back->signature, m.signature);
  EXPECT_EQ(back->body, m.body);

  // The body is read from offset 0 on its own, which works because Encode starts it on a multiple
  // of 8.
  Reader r(back->body, back->bigEndian);
  std::string s;
  uint8_t y = 0;
  size_t end = 0;
  ASSERT_TRUE(r.String(&s) && r.Byte(&y) && r.OpenArray(8, &end));
  EXPECT_EQ(s, "unit.scope");
  EXPECT_EQ(y, 7);
  std::string name;
  std::string type;
  size_t inner = 0;
  uint32_t a = 0;
  uint32_t b = 0;
  ASSERT_TRUE(r.Struct() && r.String(&name) && r.Signature(&type) && r.OpenArray(4, &inner) &&
              r.U32(&a) && r.U32(&b));
  EXPECT_FALSE(r.More(inner));
  EXPECT_EQ(name + type, "PIDsau");
  EXPECT_EQ(a + b, 85u);
  uint64_t max = 0;
  // Struct passes the padding between the two entries: the PIDs end at 52 and the next entry
  // starts at 56.
  ASSERT_TRUE(r.Struct() && r.String(&name) && r.Signature(&type) && r.U64(&max));
  EXPECT_EQ(max, 1ULL << 40);
  EXPECT_FALSE(r.More(end));
  uint32_t flag = 0;
  ASSERT_TRUE(r.U32(&flag));
  EXPECT_EQ(flag, 1u);
  EXPECT_TRUE(r.AtEnd());
  // A read past the end fails, and the reader stays failed from then on.
  EXPECT_FALSE(r.U32(&flag));
  EXPECT_FALSE(r.ok());
}

// A method return from a big-endian peer: reply serial 3, signature "u", body 42.
const std::string kBigEndianReturn =
    bytes({'B', 2, 0,   1, 0, 0,   0, 4, 0, 0, 0, 7, 0, 0, 0, 15,  // fixed part, fields' length
           5,   1, 'u', 0, 0, 0,   0, 3,                           // REPLY_SERIAL
           8,   1, 'g', 0, 1, 'u', 0, 0,                           // SIGNATURE, padded
           0,   0, 0,   42});

TEST(BusMessageTest, BigEndianPeerReads) {
  Result<Message> m = Decode(kBigEndianReturn);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ(m->type, MessageType::kMethodReturn);
  EXPECT_EQ(m->serial, 7u);
  EXPECT_EQ(m->replySerial, 3u);
  EXPECT_EQ(m->signature, "u");
  uint32_t v = 0;
  // The body is handed over undecoded, so its reader has to be told the byte order the message
  // came in.
  ASSERT_TRUE(Reader(m->body, m->bigEndian).U32(&v));
  EXPECT_EQ(v, 42u);
}

TEST(BusMessageTest, MalformedMessagesAreRefused) {
  Message call;
  call.serial = 1;
  call.path = "/p";
  call.member = "M";
  const std::string good = Encode(call);
  // The unchanged message must decode; otherwise the altered copies below could be refused for
  // some other reason.
  ASSERT_TRUE(Decode(good));

  // An unknown header field of a nested type is skipped: code 99, type "a(y)", one element.
  std::string unknown = kBigEndianReturn.substr(0, 32) +
                        bytes({99, 4, 'a', '(', 'y', ')', 0, 0,  // code, type, padding
                               0, 0, 0, 1, 0, 0, 0, 0, 5}) +     // length, padding, the byte
                        std::string(7, '\0') +
                        kBigEndianReturn.substr(32);
  // The new field starts at 32, its array length is at 40, and the single element, aligned to 8,
  // is the byte at 48. Seven zeros then bring the body to 56.
  unknown[15] = 49 - 16;  // the fields now end at 49
  Result<Message> skipped = Decode(unknown);
  ASSERT_TRUE(skipped) << skipped.error().text();
  EXPECT_EQ(skipped->replySerial, 3u);
  EXPECT_EQ(skipped->body, kBigEndianReturn.substr(32));

  // Takes the string by value, so each case alters one byte of its own copy.
  const auto with = [](std::string s, size_t at, char c) {
    s[at] = c;
    return s;
  };
  // Offsets into kBigEndianReturn: 4 is the top byte of the body length, 11 the last byte of the
  // serial, 16 the code of the reply serial's field, 18 that field's type, 30 the NUL ending the
  // signature's value, and 31 the padding before the body. Code 99 at 16 makes the field an
  // unknown one, which is skipped, so the reply is left without its serial.
  const struct {
    const char* name;
    std::string wire;
  } cases[] = {
      {"unknown byte order", with(good, 0, 'x')},
      {"another version", with(good, 3, 2)},
      {"cut short", good.substr(0, good.size() - 1)},
      {"longer than announced", good + std::string(8, '\0')},
      {"serial 0", with(kBigEndianReturn, 11, 0)},
      {"reply without the serial it answers", with(kBigEndianReturn, 16, 99)},
      {"field of the wrong type", with(kBigEndianReturn, 18, 's')},
      {"signature without its NUL", with(kBigEndianReturn, 30, 'x')},
      {"padding not zero", with(kBigEndianReturn, 31, 1)},
      {"announces more than a message may hold", with(kBigEndianReturn, 4, 0x7f)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Decode(c.wire));
  }
}

TEST(BusMessageTest, SkipChecksTheTypeAndTheValues) {
  Writer w;
  w.Signature("as");
  const Writer::Array a = w.OpenArray(4);
  w.String("x").String("yz");
  w.CloseArray(a);
  const std::string body = w.Take();
  Reader ok(body, false);
  // AtEnd shows that the whole variant was passed over, including the two bytes of padding between
  // the strings.
  EXPECT_TRUE(ok.Skip("v") && ok.AtEnd());
  // An empty array still needs a whole element type, and its padding to the first element.
  const std::string empty(8, '\0');
  Reader emptyArray(empty, false);
  EXPECT_TRUE(emptyArray.Skip("a(ts)") && emptyArray.AtEnd());
  // "a(ts" gets as far as the empty array and fails on its element type alone. Each case needs a
  // new reader, since a failure is permanent.
  for (const char* bad : {"a(ts", "a", "(", "z", ""}) {
    SCOPED_TRACE(bad);
    Reader r(empty, false);
    EXPECT_FALSE(r.Skip(bad));
  }
  for (const auto& [type, length] :
       {std::pair<const char*, size_t>{"a(ts)x", 5}, {"a{sv}", 5}, {"t", 1}, {"(t", 0}, {"", 0}}) {
    EXPECT_EQ(TypeLength(type), length) << type;
  }
  // A variant nested past any sensible depth.
  std::string deep;
  // Each round is a signature of length 1 that names another variant. The limit stops the skip at
  // depth 65, with input still left, so it is the depth that fails and not a message cut short.
  for (int i = 0; i < 100; ++i) deep += bytes({1, 'v', 0});
  Reader tooDeep(deep, false);
  EXPECT_FALSE(tooDeep.Skip("v"));
}

// The dash is byte 0x2d and the dot 0x2e. The last name is one letter in UTF-8, escaped as its two
// separate bytes.
TEST(BusMessageTest, ObjectPathEscapesAsSystemdDoes) {
  const std::pair<const char*, const char*> cases[] = {
      {"Velmora-Scan-k.slice", "/u/Velmora_2dScan_2dk_2eslice"},
      {"", "/u/_"},
      {"1a2", "/u/_31a2"},
      {"\xc3\xbc", "/u/_c3_bc"},
  };
  for (const auto& [name, path] : cases) EXPECT_EQ(ObjectPath("/u", name), path) << name;
}

}  // namespace
}  // namespace kadence::bus
