/*
 * Tests the wire format of messages: a four-byte big-endian length followed by a JSON body. One
 * group encodes messages and decodes them again, or hands the body decoder written-out text and
 * compares the exact error. The other group feeds bytes to XPCFrameDecoder and takes bodies out
 * with next(), which either fails, gives an empty optional while a frame is incomplete, or gives
 * one body. The decoder keeps state between feeds, so the stream tests call next() until it has
 * nothing more before feeding again.
 */
#include "xpc/XPCFrame.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarn::platform {
namespace {

// Strips the length prefix. substr throws std::out_of_range on fewer than four bytes, so this
// takes whole encoded frames only.
std::string body(const std::string& frame) { return frame.substr(4); }

TEST(XPCFrame, EveryKindRoundTrips) {
  XPCMessage call;
  call.kind = XPCMessageKind::call;
  call.id = 7;
  call.selector = "echo:withReply:";
  call.args = nlohmann::json::array({"hi", 3, nullptr});
  call.fdCount = 1;

  XPCMessage reply;
  reply.kind = XPCMessageKind::reply;
  reply.id = 7;
  reply.args = nlohmann::json::array({true});

  XPCMessage refusal;
  refusal.kind = XPCMessageKind::reply;
  refusal.id = 8;
  refusal.error = "unrecognized selector x:";

  XPCMessage oneway;
  oneway.kind = XPCMessageKind::oneway;
  oneway.selector = "note:";
  oneway.args = nlohmann::json::array({-5});

  for (const XPCMessage& m : {call, reply, refusal, oneway}) {
    const std::string frame = encodeXPCFrame(m);
    ASSERT_GE(frame.size(), 4u);
    // Each byte goes through uint8_t because char may be signed: the byte C8 stands for 200, but
    // widened directly it could become -56 and then a huge size_t.
    const std::size_t length =
        (std::size_t(std::uint8_t(frame[0])) << 24) | (std::size_t(std::uint8_t(frame[1])) << 16) |
        (std::size_t(std::uint8_t(frame[2])) << 8) | std::size_t(std::uint8_t(frame[3]));
    EXPECT_EQ(length, frame.size() - 4);
    auto back = decodeXPCFrameBody(body(frame));
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->kind, m.kind);
    EXPECT_EQ(back->id, m.id);
    EXPECT_EQ(back->selector, m.selector);
    EXPECT_EQ(back->error, m.error);
    // A refusal carries an error in place of results, so what its args hold after decoding is left
    // open.
    if (!m.error) {
      EXPECT_EQ(back->args, m.args);
    }
    EXPECT_EQ(back->fdCount, m.fdCount);
  }
}

TEST(XPCFrame, InvalidUtf8InAStringDoesNotThrow) {
  XPCMessage m;
  m.kind = XPCMessageKind::oneway;
  m.selector = "note:";
  // The literal is split because a hex escape swallows every hex digit after it: written together,
  // \xffb would be one oversized escape.
  m.args =
      nlohmann::json::array({std::string("a\xff"
                                         "b")});
  auto back = decodeXPCFrameBody(body(encodeXPCFrame(m)));
  ASSERT_TRUE(back);
  // The byte FF cannot occur in UTF-8. It comes back as U+FFFD, whose encoding is EF BF BD, and
  // its neighbours survive.
  EXPECT_EQ(back->args[0],
            "a\xEF\xBF\xBD"
            "b");
}

TEST(XPCFrame, RefusesMalformedBodies) {
  // Balanced brackets, so depth is the only fault: inside the message object and its args array
  // they reach 102 levels.
  const std::string deep = std::string(100, '[') + std::string(100, ']');
  // The reasons are compared word for word, so the order of the checks counts too: an empty object
  // lacks every field, yet must be reported as having no kind.
  const struct {
    std::string body;
    std::string why;
  } cases[] = {
      {"", "not valid JSON"},
      {"{\"kind\":\"call\"", "not valid JSON"},
      {"[1,2]", "not a JSON object"},
      {"{}", "no kind"},
      {"{\"kind\":\"shout\",\"id\":1,\"selector\":\"a\",\"args\":[]}", "unknown kind"},
      {"{\"kind\":\"call\",\"selector\":\"a\",\"args\":[]}", "no id"},
      {"{\"kind\":\"call\",\"id\":-1,\"selector\":\"a\",\"args\":[]}", "no id"},
      {"{\"kind\":\"call\",\"id\":1,\"args\":[]}", "no selector"},
      {"{\"kind\":\"call\",\"id\":1,\"selector\":\"a\"}", "no args"},
      {"{\"kind\":\"call\",\"id\":1,\"selector\":\"a\",\"args\":{}}", "no args"},
      {"{\"kind\":\"reply\",\"id\":1,\"error\":5}", "error is not a string"},
      {"{\"kind\":\"oneway\",\"selector\":\"a\",\"args\":[],\"fds\":17}", "bad descriptor count"},
      {"{\"kind\":\"oneway\",\"selector\":\"a\",\"args\":[" + deep + "]}", "nested too deeply"},
  };
  for (const auto& c : cases) {
    auto m = decodeXPCFrameBody(c.body);
    ASSERT_FALSE(m) << c.body;
    EXPECT_EQ(m.error(), c.why) << c.body;
  }
}

TEST(XPCFrame, AValueLimitRefusesBeforeBuilding) {
  // Hides the helper of the same name within this test. It builds a message with n zeros as args,
  // so n = 3 gives [0,0,0].
  auto body = [](std::size_t n) {
    std::string values;
    for (std::size_t i = 0; i < n; ++i) values += i == 0 ? "0" : ",0";
    return "{\"kind\":\"oneway\",\"selector\":\"a\",\"args\":[" + values + "]}";
  };
  // The object and the array count too: 2 openings, 2 + 99 separators.
  ASSERT_TRUE(decodeXPCFrameBody(body(100), 103));
  // The count for this body is 103, so 102 is the largest limit that refuses it. Together with the
  // assertion before it, this fixes the limit as inclusive.
  auto refused = decodeXPCFrameBody(body(100), 102);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "too many values");
  EXPECT_TRUE(decodeXPCFrameBody(body(100)));  // no limit given
  // Separators inside strings are text.
  EXPECT_TRUE(
      decodeXPCFrameBody("{\"kind\":\"oneway\",\"selector\":\"a\",\"args\":[\",,,,,,,,[{\"]}", 6));
}

TEST(XPCFrame, NestingInsideStringsDoesNotCount) {
  const std::string text(200, '[');
  // The text ends in an escaped quote followed by the real closing one. A depth scan that took the
  // escaped quote for the end of the string would be out of step from there on.
  auto m = decodeXPCFrameBody("{\"kind\":\"oneway\",\"selector\":\"a\",\"args\":[\"" + text +
                              "\\\"\"]}");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->args[0], text + "\"");
}

TEST(XPCFrameDecoder, CutsAStreamAtAnyByteBoundary) {
  XPCMessage a;
  a.kind = XPCMessageKind::oneway;
  a.selector = "note:";
  a.args = nlohmann::json::array({1});
  XPCMessage b = a;
  b.args = nlohmann::json::array({std::string(1000, 'x')});
  const std::string stream = encodeXPCFrame(a) + encodeXPCFrame(b) + encodeXPCFrame(a);

  // Steps of 1 and 3 cut inside the length prefix, 4 delivers the first prefix exactly, 999 ends
  // inside the long body, and the last hands over all three frames at once.
  for (std::size_t step :
       {std::size_t{1}, std::size_t{3}, std::size_t{4}, std::size_t{999}, stream.size()}) {
    XPCFrameDecoder decoder;
    std::vector<std::string> bodies;
    for (std::size_t i = 0; i < stream.size(); i += step) {
      decoder.feed(std::span<const char>(stream.data() + i, std::min(step, stream.size() - i)));
      // One feed may complete several frames or none, so bodies are taken until the inner optional
      // is empty. The outer check is for failure, which is a different outcome.
      while (true) {
        auto next = decoder.next();
        ASSERT_TRUE(next);
        if (!*next) break;
        bodies.push_back(**next);
      }
    }
    ASSERT_EQ(bodies.size(), 3u) << "step " << step;
    EXPECT_EQ(decodeXPCFrameBody(bodies[1])->args[0].get<std::string>().size(), 1000u);
    EXPECT_EQ(decoder.buffered(), 0u);
  }
}

// A frame that arrives in pieces is collected in one buffer of its size, not in a growing one,
// and what follows it in the same read is cut as usual.
TEST(XPCFrameDecoder, CollectsALargeFrameInOneBufferOfItsSize) {
  XPCMessage big;
  big.kind = XPCMessageKind::oneway;
  big.selector = "note:";
  big.args = nlohmann::json::array({std::string(1 << 20, 'x')});
  XPCMessage small = big;
  small.args = nlohmann::json::array({1});
  const std::string stream = encodeXPCFrame(big) + encodeXPCFrame(small);
  // The length the prefix announces covers the body only, hence the 4 bytes less.
  const std::size_t announced = encodeXPCFrame(big).size() - 4;

  XPCFrameDecoder decoder;
  std::vector<std::string> bodies;
  // The big body is slightly over 1 MiB, so it takes 17 reads of 64 KiB; the last one brings its
  // end and the whole small frame.
  constexpr std::size_t kRead = 64 * 1024;
  for (std::size_t i = 0; i < stream.size(); i += kRead) {
    decoder.feed(std::span<const char>(stream.data() + i, std::min(kRead, stream.size() - i)));
    EXPECT_LE(decoder.buffered(), announced + kRead);
    while (true) {
      auto next = decoder.next();
      ASSERT_TRUE(next);
      if (!*next) break;
      // Moved rather than copied, so the string keeps the buffer the decoder filled and its
      // capacity can be checked below.
      bodies.push_back(std::move(**next));
    }
    // Until the frame is complete, collecting() gives the full announced size, not the number of
    // bytes that have arrived.
    if (bodies.empty()) EXPECT_EQ(decoder.collecting(), announced);
  }
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[0].size(), announced);
  EXPECT_EQ(bodies[0].capacity(), announced);  // reserved once, never grown
  EXPECT_EQ(decodeXPCFrameBody(bodies[1])->args[0], 1);
  EXPECT_EQ(decoder.collecting(), 0u);
  EXPECT_EQ(decoder.buffered(), 0u);
}

TEST(XPCFrameDecoder, RefusesALengthOverTheCapBeforeItArrives) {
  XPCFrameDecoder decoder(1024);
  // 4 * 256 + 1 is one over the cap. No body byte is fed, so the refusal has to come from the
  // prefix alone.
  const char header[] = {0, 0, 4, 1};  // 1025
  decoder.feed(std::span<const char>(header, 4));
  auto next = decoder.next();
  ASSERT_FALSE(next);
  EXPECT_NE(next.error().find("over the limit"), std::string::npos);
  EXPECT_FALSE(decoder.next());  // stays failed
}

TEST(XPCFrameDecoder, AcceptsALengthAtTheCap) {
  // The cap applies to the body without its prefix: these 12 bytes carry a body of 8. The decoder
  // only cuts frames, so the body need not be a message.
  XPCFrameDecoder decoder(8);
  const char frame[] = {0, 0, 0, 8, '1', '2', '3', '4', '5', '6', '7', '8'};
  decoder.feed(std::span<const char>(frame, sizeof(frame)));
  auto next = decoder.next();
  ASSERT_TRUE(next);
  ASSERT_TRUE(*next);
  EXPECT_EQ(**next, "12345678");
}

}  // namespace
}  // namespace tarn::platform
