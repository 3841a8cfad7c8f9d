#include "http/QXTraceContext.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "QXMethodManager.h"
#include "flowpath/QXPerThreadData.h"
#include "http/QXHttpCapture.h"
#include "QXInstance.h"
#include "qxcore.h"
#include "qxlb_mem_pool.h"
#include "support/collector_run.h"
#include "support/strict_trace_context.h"
#include "support/tracing_fixture.h"
#include "QXSys.h"

namespace {

constexpr const char* kW3CTrace = "4bf92f3577b34da6a3ce929d0e0e4736";
constexpr const char* kW3CParent = "00f067aa0ba902b7";
constexpr const char* kB3Trace = "80f198ee56343ba864fe8b2a57d3eff7";
constexpr const char* kB3Span = "e457b5a2e4d86bd1";
constexpr const char* kB3Parent = "05e3ac9a4f6e3b90";
// The own tracestate member for the parent ids above: Base64 without padding.
constexpr const char* kOwnOfW3CParent = "torvelan=MDBmMDY3YWEwYmE5MDJiNw";
constexpr const char* kOwnOfB3Span = "torvelan=ZTQ1N2I1YTJlNGQ4NmJkMQ";

struct Kinds {
  bool w3c, xb3, b3;
};
constexpr Kinds kW3COnly{true, false, false};
constexpr Kinds kAll{true, true, true};

void enableKinds(Kinds k, int otel = 1) {
  qxCurrentInstance()->QXSys.enableOTELStandard = otel;
  arrPropagationHeaders[HEADER_OPENTELEMETRY] = k.w3c;
  arrPropagationHeaders[HEADER_XB3] = k.xb3;
  arrPropagationHeaders[HEADER_B3] = k.b3;
}

using qxtest::headerBuffer;

using qxtest::fileCallout;

using qxtest::text;

// The own member of made-up ids, whose parent is a flowpath id known only at run time.
std::string ownMemberOf(const std::string& parent) { return "torvelan=" + qxtest::base64Unpadded(parent); }

std::string hex16(long long id) {
  char b[32];
  std::snprintf(b, sizeof b, "%016llx", static_cast<unsigned long long>(id));
  return b;
}

struct TraceContextTest : ::testing::Test {
  qxtest::TracingAgent agent;
  qxBTHandle h = nullptr;
  QXPerThreadData_t* s = nullptr;

  void begin() {
    h = qx_bt_begin("/shop/cart", nullptr, nullptr, nullptr, nullptr, nullptr);
    ASSERT_NE(h, nullptr);
    s = qxAcquireState(h);
  }
  void headers(const std::string& buffer) { sdk_httpReqRespWrapper(h, buffer.c_str(), "req", 200); }
  std::string generatedTrace() const { return "0000000000000000" + hex16(s->flowpathInstance); }
  void TearDown() override {
    qxReleaseState(s);
    if (h) qx_bt_end(h, 200, 0, nullptr);
    enableKinds({false, false, false}, 0);
  }
};

struct ContextCase {
  const char* name;
  Kinds kinds;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string trace;  // "" for ids made from the flowpath id
  std::string parent;
  int flags;
  int version = 0;
  std::string tracestate = "";  // with W3C on: "" for the own member of the parent alone
};

std::string traceparent(const std::string& trace, const std::string& parent, const char* flags = "01",
                        const char* version = "00") {
  return std::string(version) + "-" + trace + "-" + parent + "-" + flags;
}

const std::vector<ContextCase>& cases() {
  const std::string tp = traceparent(kW3CTrace, kW3CParent);
  const std::string b3 = std::string(kB3Trace) + "-" + kB3Span + "-1-" + kB3Parent;
  static const std::vector<ContextCase> kCases = {
      {"W3C example", kW3COnly, {{"traceparent", tp}}, kW3CTrace, kW3CParent, 1, 0, kOwnOfW3CParent},
      {"version ff", kW3COnly, {{"traceparent", traceparent(kW3CTrace, kW3CParent, "01", "ff")}}, "", "", 1},
      {"version cc: its version-00 fields", kW3COnly,
       {{"traceparent", traceparent(kW3CTrace, kW3CParent, "01-future", "cc")}}, kW3CTrace, kW3CParent, 1, 0xcc},
      {"upper-case trace id", kW3COnly, {{"traceparent", traceparent("4BF92F3577B34DA6A3CE929D0E0E4736", kW3CParent)}}, "", "", 1},
      {"upper-case flags", kW3COnly, {{"traceparent", traceparent(kW3CTrace, kW3CParent, "0A")}}, "", "", 1},
      {"31-digit trace id", kW3COnly, {{"traceparent", traceparent(std::string(kW3CTrace).substr(1), kW3CParent)}}, "", "", 1},
      {"33-digit trace id", kW3COnly, {{"traceparent", traceparent(std::string(kW3CTrace) + "0", kW3CParent)}}, "", "", 1},
      {"all-zero trace id", kW3COnly, {{"traceparent", traceparent(std::string(32, '0'), kW3CParent)}}, "", "", 1},
      {"all-zero parent id", kW3COnly, {{"traceparent", traceparent(kW3CTrace, std::string(16, '0'))}}, "", "", 1},
      {"non-hex character", kW3COnly, {{"traceparent", traceparent("4bf92f3577b34da6a3ce929d0e0e473g", kW3CParent)}}, "", "", 1},
      {"five fields", kW3COnly, {{"traceparent", tp + "-01"}}, "", "", 1},
      {"doubled separator", kW3COnly, {{"traceparent", "00--" + std::string(kW3CTrace) + "-" + kW3CParent + "-01"}}, "", "", 1},
      {"flags 09: the sampled bit", kW3COnly, {{"traceparent", traceparent(kW3CTrace, kW3CParent, "09")}}, kW3CTrace, kW3CParent, 1},
      {"flags 0a: the random bit", kW3COnly, {{"traceparent", traceparent(kW3CTrace, kW3CParent, "0a")}}, kW3CTrace, kW3CParent, 2},
      {"TRACEPARENT in capitals", kW3COnly, {{"TRACEPARENT", tp}}, kW3CTrace, kW3CParent, 1},
      {"blanks around the traceparent", kW3COnly, {{"traceparent", " \t" + tp + "\t "}}, kW3CTrace, kW3CParent, 1},
      {"two traceparents: none", kW3COnly,
       {{"traceparent", traceparent(std::string(32, '0'), kW3CParent)}, {"traceparent", traceparent(kW3CTrace, kB3Span, "00")}},
       "", "", 1},
      {"W3C wins over X-B3 and b3", kAll,
       {{"b3", b3}, {"X-B3-TraceId", kB3Trace}, {"X-B3-SpanId", kB3Span}, {"X-B3-ParentSpanId", kB3Parent},
        {"X-B3-Sampled", "1"}, {"traceparent", tp}},
       kW3CTrace, kW3CParent, 1},
      {"b3 wins over X-B3", kAll,
       {{"b3", std::string(kW3CTrace) + "-" + kW3CParent + "-1-" + kB3Parent}, {"x-b3-traceid", kB3Trace},
        {"X-B3-SpanId", kB3Span}, {"X-B3-ParentSpanId", kB3Parent}, {"X-B3-Sampled", "1"}},
       kW3CTrace, kW3CParent, 1, 0, kOwnOfW3CParent},
      {"X-B3-Sampled 0 keeps the X-B3 ids", kAll,
       {{"X-B3-TraceId", kB3Trace}, {"X-B3-SpanId", kB3Span}, {"X-B3-ParentSpanId", kB3Parent}, {"X-B3-Sampled", "0"}},
       kB3Trace, kB3Span, 0, 0, kOwnOfB3Span},
      {"X-B3 of a root span, without parent span id", {false, true, false},
       {{"X-B3-TraceId", kB3Trace}, {"X-B3-SpanId", kB3Span}, {"X-B3-Sampled", "1"}}, kB3Trace, kB3Span, 1},
      {"X-B3 deferring the sampling decision", {false, true, false},
       {{"X-B3-TraceId", kB3Trace}, {"X-B3-SpanId", kB3Span}}, kB3Trace, kB3Span, 1},
      {"X-B3 repeated: the first of a name", {false, true, false},
       {{"X-B3-TraceId", kB3Trace}, {"X-B3-SpanId", kB3Span}, {"X-B3-Sampled", "0"}, {"X-B3-TraceId", kW3CTrace},
        {"X-B3-Sampled", "1"}},
       kB3Trace, kB3Span, 0},
      {"X-B3 64-bit trace id padded", {false, true, false},
       {{"X-B3-TraceId", "64FE8B2A57D3EFF7"}, {"X-B3-SpanId", kB3Span}, {"X-B3-ParentSpanId", kB3Parent},
        {"X-B3-Sampled", "1"}},
       "000000000000000064fe8b2a57d3eff7", kB3Span, 1},
      {"b3 with 2 fields", {false, false, true}, {{"b3", std::string(kB3Trace) + "-" + kB3Span}}, kB3Trace, kB3Span, 1},
      {"b3 with 3 fields", {false, false, true}, {{"b3", std::string(kB3Trace) + "-" + kB3Span + "-0"}}, kB3Trace,
       kB3Span, 0},
      {"b3 with the sampling state alone", {false, false, true}, {{"b3", "0"}}, "", "", 1},
      {"b3 with 4 fields", {false, false, true}, {{"b3", b3}}, kB3Trace, kB3Span, 1},
      {"b3 debug samples", {false, false, true}, {{"b3", std::string(kB3Trace) + "-" + kB3Span + "-d-" + kB3Parent}},
       kB3Trace, kB3Span, 1},
      {"b3 sampling state 2", {false, false, true}, {{"b3", std::string(kB3Trace) + "-" + kB3Span + "-2-" + kB3Parent}},
       "", "", 1},
      {"b3 64-bit trace id padded", {false, false, true},
       {{"b3", std::string("64fe8b2a57d3eff7-") + kB3Span + "-1-" + kB3Parent}}, "000000000000000064fe8b2a57d3eff7",
       kB3Span, 1},
      {"no headers: made-up ids", kAll, {{"Host", "shop"}}, "", "", 1},
  };
  return kCases;
}

TEST_F(TraceContextTest, IncomingCases) {
  qxCurrentInstance()->QXSys.fpTraceLevel = 1;  // refusals are logged from level 1
  for (const ContextCase& c : cases()) {
    SCOPED_TRACE(c.name);
    enableKinds(c.kinds);
    begin();
    headers(headerBuffer(c.headers));
    std::string trace = c.trace.empty() ? generatedTrace() : c.trace;
    std::string parent = c.parent.empty() ? hex16(s->flowpathInstance) : c.parent;
    EXPECT_EQ(text(s->OTL_traceID), trace);
    EXPECT_EQ(text(s->OTL_parentID), parent);
    EXPECT_EQ(s->OTL_traceflag, c.flags);
    EXPECT_EQ(s->OTL_version, c.version);
    if (c.kinds.w3c) {
      // The own member is leftmost; after a valid W3C pair it carries the incoming parent id.
      EXPECT_EQ(text(s->OTL_tracestate), c.tracestate.empty() ? ownMemberOf(parent) : c.tracestate);
    }
    TearDown();
    h = nullptr;
    s = nullptr;
  }
  // A refused header is logged, escaped, and the request goes on.
  const std::string trace = agent.agent.traceText();
  EXPECT_NE(trace.find("Incoming traceparent header not valid, next standard is tried: 'ff-" + std::string(kW3CTrace)),
            std::string::npos);
  EXPECT_NE(trace.find("Incoming b3 header not valid, next standard is tried: '" + std::string(kB3Trace) + "-" +
                       kB3Span + "-2-"),
            std::string::npos);
}

TEST_F(TraceContextTest, NothingEnabledNothingRead) {
  for (int otel : {0, 1}) {
    enableKinds(otel ? Kinds{false, false, false} : kAll, otel);
    begin();
    headers(headerBuffer({{"traceparent", traceparent(kW3CTrace, kW3CParent)}}));
    EXPECT_EQ(s->OTL_traceID, nullptr);
    EXPECT_EQ(s->OTL_tracestate, nullptr);
    char* block = sdk_get_propagation_header(h);
    EXPECT_STREQ(block, "");
    sdk_free_memory(block);
    TearDown();
    h = nullptr;
    s = nullptr;
  }
}

TEST_F(TraceContextTest, PythonAgentSeparatesEntriesWithABar) {
  enableKinds(kW3COnly);
  begin();
  qxSetText(&qxCurrentInstance()->QXBCISetting.agentType, "python");
  OTL_headers(s, headerBuffer({{"Host", "a"}, {"traceparent", traceparent(kW3CTrace, kW3CParent)}}, '|').c_str());
  EXPECT_EQ(text(s->OTL_traceID), kW3CTrace);
  qxSetText(&qxCurrentInstance()->QXBCISetting.agentType, "cppAgent");
  OTL_headers(s, headerBuffer({{"traceparent", traceparent(kB3Trace, kB3Span)}}, '|').c_str());
  EXPECT_EQ(text(s->OTL_traceID), generatedTrace()) << "a bar separates nothing for other agents";
}

TEST_F(TraceContextTest, TracestateKeepsTheOwnMemberLeftmostAndOnce) {
  enableKinds(kW3COnly);
  begin();
  // Members with a control byte would break the outgoing header line: dropped like other malformed ones.
  std::string incoming =
      "torvelan=b2xk, rojo=00f067aa0ba902b7,,Bad=1,congo=t61rcWkgMzE, x=a=b,cr=a\rb,lf=a\nX-Evil:1,soh=a\x01b";
  for (int i = 0; i < 40; ++i) incoming += ",k" + std::to_string(i) + "=v";
  headers(headerBuffer({{"traceparent", traceparent(kW3CTrace, kW3CParent)}, {"tracestate", incoming}}));
  std::string expected = std::string(kOwnOfW3CParent) + ",rojo=00f067aa0ba902b7,congo=t61rcWkgMzE";
  for (int i = 0; i < 29; ++i) expected += ",k" + std::to_string(i) + "=v";
  EXPECT_EQ(text(s->OTL_tracestate), expected) << "32 members at most, malformed ones and the old own member dropped";
  char* block = sdk_get_propagation_header(h);
  EXPECT_EQ(text(block), "traceparent:00-" + std::string(kW3CTrace) + "-" + hex16(s->flowpathInstance) +
                             "-01\ntracestate:" + expected + "\n");
  sdk_free_memory(block);
}

// The block holds whole lines only: a tracestate too long for it keeps its leftmost whole members, and the
// lines of the other kinds still go.
TEST_F(TraceContextTest, ALongTracestateGivesUpWholeMembersToTheOtherLines) {
  enableKinds(kAll);
  begin();
  std::string incoming;
  for (int i = 0; i < 12; ++i) incoming += (i ? ",k" : "k") + std::to_string(i) + "=" + std::string(200, 'v');
  headers(headerBuffer({{"traceparent", traceparent(kW3CTrace, kW3CParent)}, {"tracestate", incoming}}));
  const std::string stored = text(s->OTL_tracestate);
  ASSERT_GT(stored.size(), 1800u);
  char* block = sdk_get_propagation_header(h);
  const std::string b = text(block);
  sdk_free_memory(block);
  EXPECT_LT(b.size(), static_cast<size_t>(QX_PROPAGATION_HEADER_SIZE));
  const std::string span = hex16(s->flowpathInstance);
  const std::string head = "traceparent:00-" + std::string(kW3CTrace) + "-" + span + "-01\ntracestate:";
  const std::string tail = std::string("\nX-B3-TraceId:") + kW3CTrace + "\nX-B3-ParentSpanId:" + kW3CParent +
                           "\nX-B3-SpanId:" + span + "\nX-B3-Sampled:1\nb3:" + kW3CTrace + "-" + span + "-1-" +
                           kW3CParent;
  ASSERT_EQ(b.rfind(head, 0), 0u) << b;
  ASSERT_GT(b.size(), head.size() + tail.size());
  EXPECT_EQ(b.substr(b.size() - tail.size()), tail);
  const std::string members = b.substr(head.size(), b.size() - head.size() - tail.size());
  ASSERT_LT(members.size(), stored.size());
  EXPECT_EQ(stored.substr(0, members.size() + 1), members + ",") << "whole members from the left";
  EXPECT_EQ(members.rfind("torvelan=", 0), 0u);
}

// The host may keep the tracestate it was handed until the transaction ends, also when a later capture of
// request headers replaces it.
TEST_F(TraceContextTest, ATracestateHandedToTheHostLastsUntilTheTransactionEnds) {
  enableKinds(kW3COnly);
  begin();
  headers(headerBuffer({{"traceparent", traceparent(kW3CTrace, kW3CParent)}, {"tracestate", "rojo=1"}}));
  const char* first = sdk_get_otl_tracestate(h);
  const std::string firstText = text(first);
  headers(headerBuffer({{"traceparent", traceparent(kW3CTrace, kW3CParent)}, {"tracestate", "rojo=1"}}));
  EXPECT_EQ(sdk_get_otl_tracestate(h), first) << "the same text keeps the stored one";
  headers(headerBuffer({{"traceparent", traceparent(kW3CTrace, kW3CParent)}, {"tracestate", "congo=2"}}));
  EXPECT_EQ(text(sdk_get_otl_tracestate(h)), std::string(kOwnOfW3CParent) + ",congo=2");
  EXPECT_EQ(text(first), firstText);
}

// Outside a callout the outgoing texts carry the transaction's own span id, and B3 its caller's as parent;
// inside one the callout's span id, with the transaction's as parent; after it the transaction's again.
TEST_F(TraceContextTest, OutgoingTextsByKindOutsideInsideAndAfterACallout) {
  enableKinds(kAll);
  begin();
  headers(headerBuffer({{"traceparent", traceparent(kW3CTrace, kW3CParent, "01")}}));
  const std::string span = hex16(s->flowpathInstance);
  const std::string trace = kW3CTrace;
  auto expectTexts = [&](const std::string& own, const std::string& parent) {
    char* tp = sdk_get_otl_traceparent(h);
    EXPECT_EQ(text(tp), "00-" + trace + "-" + own + "-01");
    sdk_free_memory(tp);
    EXPECT_EQ(text(sdk_get_otl_tracestate(h)), kOwnOfW3CParent);
    char* block = sdk_get_propagation_header(h);
    EXPECT_EQ(text(block), "traceparent:00-" + trace + "-" + own + "-01\ntracestate:" + kOwnOfW3CParent +
                               "\nX-B3-TraceId:" + trace + "\nX-B3-ParentSpanId:" + parent + "\nX-B3-SpanId:" + own +
                               "\nX-B3-Sampled:1\nb3:" + trace + "-" + own + "-1-" + parent);
    sdk_free_memory(block);
  };
  {
    SCOPED_TRACE("before the callout");
    expectTexts(span, kW3CParent);
  }
  fileCallout("Http.get", 1, 0);
  qx_ip_http_callout_begin("Http.get", h, "http://x/p");
  const std::string callout = s->callout_span_id;
  ASSERT_EQ(callout.size(), 16u);
  EXPECT_NE(callout, span);
  {
    SCOPED_TRACE("inside the callout");
    expectTexts(callout, span);
  }
  qx_ip_http_callout_end("Http.get", "x", h, nullptr);
  {
    SCOPED_TRACE("after the callout");
    expectTexts(span, kW3CParent);
  }
}

// A transaction that began its trace has no parent span: its B3 texts name none.
TEST_F(TraceContextTest, OutgoingIdsAreMadeWhenNoneIsStored) {
  enableKinds(kAll);
  begin();
  s->OTL_traceflag = 0;
  std::string span = hex16(s->flowpathInstance);
  // Whichever getter comes first makes the ids.
  EXPECT_EQ(text(sdk_get_otl_tracestate(h)), ownMemberOf(span));
  EXPECT_EQ(text(s->OTL_traceID), generatedTrace());
  char* block = sdk_get_propagation_header(h);
  EXPECT_EQ(text(block), "traceparent:00-" + generatedTrace() + "-" + span + "-01\ntracestate:" + ownMemberOf(span) +
                             "\nX-B3-TraceId:" + generatedTrace() + "\nX-B3-SpanId:" + span +
                             "\nX-B3-Sampled:1\nb3:" + generatedTrace() + "-" + span + "-1");
  sdk_free_memory(block);
}

TEST(TraceContextBase64, PaddingOfOneTwoAndThreeBytes) {
  const std::pair<const char*, const char*> kRows[] = {{"a", "YQ=="}, {"ab", "YWI="}, {"abc", "YWJj"}, {"", ""}};
  for (const auto& [in, out] : kRows) {
    char* e = base64Encoder(in, static_cast<int>(std::strlen(in)));
    EXPECT_STREQ(e, out);
    std::free(e);
  }
}

}  // namespace
