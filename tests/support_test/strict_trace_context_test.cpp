// The strict trace-context checks refuse what the standards' grammars refuse and pass what they allow.
#include "support/strict_trace_context.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using qxtest::TracestateKeys;

std::string members(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += (i ? ",k" : "k") + std::to_string(i) + "=v";
  return s;
}

TEST(StrictTraceContext, Traceparent) {
  const std::pair<std::string, bool> kRows[] = {
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00", true},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-03", true},   // sampled and random
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-04", false},  // a flag no version defines
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-ff", false},
      {"cc-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},  // a sender writes 00
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e473-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-00", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-1", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01 ", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736--01", false},
  };
  for (const auto& [value, ok] : kRows) EXPECT_EQ(qxtest::traceparentFault(value).empty(), ok) << value;
}

TEST(StrictTraceContext, Tracestate) {
  struct Row {
    std::string value;
    bool level1, current;
  };
  const Row kRows[] = {
      {"rojo=00f067aa0ba902b7,congo=t61rcWkgMzE", true, true},
      {"rojo=00f067aa0ba902b7 , \tcongo=t61rcWkgMzE", true, true},
      {"torvelan=MDBmMDY3YWEwYmE5MDJiNw", true, true},
      {"torvelan=MDBmMDY3YWEwYmE5MDJiNw==", false, false},  // '=' is no value character
      {"a= b", true, true},                                 // a leading blank is part of the value
      {"a=b\tc", false, false},
      {"a=", false, false},
      {"=b", false, false},
      {"a", false, false},
      {"A=b", false, false},
      {"a.b=c", false, false},
      {"tenant@system=1", true, true},
      {"1tenant@system=1", true, true},
      {"1abc=1", false, true},       // a digit first needs a tenant before Level 2
      {"a@b@c=1", false, true},
      {"foo@=1", false, true},
      {"t@systemofmorethan14=1", false, true},
      {"@foo=1", false, false},
      {std::string(256, 'k') + "=v", true, true},
      {std::string(257, 'k') + "=v", false, false},
      {"k=" + std::string(256, 'v'), true, true},
      {"k=" + std::string(257, 'v'), false, false},
      {members(32), true, true},
      {members(33), false, false},
      {"a=1,a=2", false, false},
      {"a=1,,b=2", false, false},
      {"", false, false},
  };
  for (const Row& r : kRows) {
    EXPECT_EQ(qxtest::tracestateFault(r.value, TracestateKeys::Level1).empty(), r.level1) << r.value;
    EXPECT_EQ(qxtest::tracestateFault(r.value, TracestateKeys::Current).empty(), r.current) << r.value;
  }
}

TEST(StrictTraceContext, B3SingleAndMultipleHeaders) {
  const std::pair<std::string, bool> kSingle[] = {
      {"80f198ee56343ba864fe8b2a57d3eff7-e457b5a2e4d86bd1-1-05e3ac9a4f6e3b90", true},
      {"80f198ee56343ba864fe8b2a57d3eff7-e457b5a2e4d86bd1-d", true},
      {"80f198ee56343ba864fe8b2a57d3eff7-e457b5a2e4d86bd1", true},
      {"64fe8b2a57d3eff7-e457b5a2e4d86bd1-0", true},
      {"80f198ee56343ba864fe8b2a57d3eff7--1-05e3ac9a4f6e3b90", false},
      {"80f198ee56343ba864fe8b2a57d3eff7-e457b5a2e4d86bd1-01", false},
      {"80f198ee56343ba864fe8b2a57d3eff7-e457b5a2e4d86bd1-1-", false},
      {"80F198EE56343BA864FE8B2A57D3EFF7-e457b5a2e4d86bd1-1", false},
      {"0", false},
  };
  for (const auto& [value, ok] : kSingle) EXPECT_EQ(qxtest::b3Fault(value).empty(), ok) << value;

  const qxtest::HeaderList full = {{"X-B3-TraceId", "80f198ee56343ba864fe8b2a57d3eff7"},
                                   {"X-B3-ParentSpanId", "05e3ac9a4f6e3b90"},
                                   {"X-B3-SpanId", "e457b5a2e4d86bd1"},
                                   {"X-B3-Sampled", "1"}};
  EXPECT_EQ(qxtest::xb3Fault(full), "");
  EXPECT_EQ(qxtest::xb3Fault({{"Host", "a"}}), "");
  EXPECT_EQ(qxtest::xb3Fault({full[0], full[2]}), "");
  EXPECT_NE(qxtest::xb3Fault({full[0], full[1], full[3]}), "");
  EXPECT_NE(qxtest::xb3Fault({full[0], full[2], {"X-B3-Sampled", "01"}}), "");
  EXPECT_NE(qxtest::xb3Fault({full[0], full[2], {"x-b3-spanid", "e457b5a2e4d86bd1"}}), "");
  EXPECT_NE(qxtest::xb3Fault({full[0], {"X-B3-SpanId", ""}}), "");
}

TEST(StrictTraceContext, Base64WithoutPadding) {
  EXPECT_EQ(qxtest::base64Unpadded("00f067aa0ba902b7"), "MDBmMDY3YWEwYmE5MDJiNw");
  EXPECT_EQ(qxtest::base64Unpadded("b7ad6b7169203331"), "YjdhZDZiNzE2OTIwMzMzMQ");
  EXPECT_EQ(qxtest::base64Unpadded("abc"), "YWJj");
  EXPECT_EQ(qxtest::base64Unpadded("ab"), "YWI");
  EXPECT_EQ(qxtest::base64Unpadded(""), "");
}

}  // namespace
