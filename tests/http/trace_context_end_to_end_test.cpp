// Trace context end to end: the suite's collector starts the agent with trace context on, a host service on
// loopback gets requests with W3C and B3 headers, and the outgoing calls its transactions make through the
// callout API carry headers that a strict W3C or B3 receiver accepts. Expected headers are written out; "{own}"
// stands for the transaction's span id and "{span}" for the callout's (both as the spans the host got back
// give them), "{b64own}" for the Base64 form of the transaction's id, without padding.
#include <gtest/gtest.h>
#include <strings.h>

#include <set>
#include <string>
#include <vector>

#include "support/collector_run.h"
#include "support/file_service.h"
#include "support/strict_trace_context.h"
#include "support/trace_host.h"
#include "support/wait_bound.h"

namespace {

using qxtest::HeaderList;
using qxtest::TracestateKeys;

// enableOTELStandard: on, W3C, b3, X-B3, then the spans of transactions and HTTP callouts.
constexpr const char* kOnlyW3CKeyword = "1%201%200%200%201%200%201%200%200";
constexpr const char* kB3Only = "1%200%201%201%201%200%201%200%200";
constexpr const char* kAllStandards = "1%201%201%201%201%200%201%200%200";

const std::string T = "4bf92f3577b34da6a3ce929d0e0e4736";
const std::string P = "00f067aa0ba902b7";
const std::string kOwnOfP = "torvelan=MDBmMDY3YWEwYmE5MDJiNw";  // Base64 of P, unpadded
const std::string BT = "80f198ee56343ba864fe8b2a57d3eff7";
const std::string BS = "e457b5a2e4d86bd1";
const std::string BP = "05e3ac9a4f6e3b90";
const std::string kOwnOfBS = "torvelan=ZTQ1N2I1YTJlNGQ4NmJkMQ";
const std::string kMadeTrace = "0000000000000000{own}";

struct HostCase {
  std::string name;
  HeaderList in;
  HeaderList out;      // the trace headers of each outgoing call, in order
  std::string caller;  // the transaction span's parent_span_id ("" unchecked)
  TracestateKeys keys = TracestateKeys::Level1;  // the strictest key grammar the outgoing tracestate passes
};

std::string tp(const std::string& version, const std::string& trace, const std::string& parent,
               const std::string& flags) {
  return version + "-" + trace + "-" + parent + "-" + flags;
}
const std::string kTp = tp("00", T, P, "01");

HeaderList w3c(const std::string& flags = "01", const std::string& state = kOwnOfP, const std::string& trace = T) {
  return {{"traceparent", "00-" + trace + "-{span}-" + flags}, {"tracestate", state}};
}
const HeaderList kRestartedW3C = {{"traceparent", "00-" + kMadeTrace + "-{span}-01"},
                                  {"tracestate", "torvelan={b64own}"}};

HeaderList b3(const std::string& trace, const std::string& sampled) {
  return {{"X-B3-TraceId", trace},     {"X-B3-ParentSpanId", "{own}"},
          {"X-B3-SpanId", "{span}"},   {"X-B3-Sampled", sampled},
          {"b3", trace + "-{span}-" + sampled + "-{own}"}};
}
const HeaderList kRestartedB3 = b3(kMadeTrace, "1");

HeaderList xb3In(const std::string& trace, const char* parent, const std::string& span, const char* sampled) {
  HeaderList h = {{"X-B3-TraceId", trace}};
  if (parent) h.emplace_back("X-B3-ParentSpanId", parent);
  h.emplace_back("X-B3-SpanId", span);
  if (sampled) h.emplace_back("X-B3-Sampled", sampled);
  return h;
}

HeaderList joined(HeaderList a, const HeaderList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

std::string membersFrom(int from, int to) {
  std::string s;
  for (int i = from; i < to; ++i) s += (i > from ? ",k" : "k") + std::to_string(i) + "=v";
  return s;
}

std::vector<HostCase> w3cCases() {
  const std::string k256(256, 'k'), v256(256, 'v');
  return {
      {"valid", {{"traceparent", kTp}}, w3c(), P},
      {"not sampled", {{"traceparent", tp("00", T, P, "00")}}, w3c("00"), P},
      {"random trace id flag", {{"traceparent", tp("00", T, P, "02")}}, w3c("02"), P},
      {"flags ff: undefined ones go as 0", {{"traceparent", tp("00", T, P, "ff")}}, w3c("03"), P},
      {"flags 09", {{"traceparent", tp("00", T, P, "09")}}, w3c("01"), P},
      {"flags in capitals", {{"traceparent", tp("00", T, P, "0A")}}, kRestartedW3C},
      {"flags of one digit", {{"traceparent", tp("00", T, P, "1")}}, kRestartedW3C},
      {"flags of three digits", {{"traceparent", tp("00", T, P, "001")}}, kRestartedW3C},
      {"flags with an illegal character", {{"traceparent", tp("00", T, P, ".0")}}, kRestartedW3C},
      {"version cc", {{"traceparent", tp("cc", T, P, "01")}}, w3c(), P},
      {"version cc with more fields", {{"traceparent", tp("cc", T, P, "01-what-the-future-will-be-like")}}, w3c(), P},
      {"version cc with flags not followed by '-'",
       {{"traceparent", tp("cc", T, P, "01.what-the-future-will-not-be-like")}}, kRestartedW3C},
      {"version 00 with more fields", {{"traceparent", tp("00", T, P, "01-what-the-future-will-be-like")}},
       kRestartedW3C},
      {"version ff", {{"traceparent", tp("ff", T, P, "01")}}, kRestartedW3C},
      {"version in capitals", {{"traceparent", tp("CC", T, P, "01")}}, kRestartedW3C},
      {"version with an illegal character", {{"traceparent", tp(".0", T, P, "01")}}, kRestartedW3C},
      {"version with an illegal second character", {{"traceparent", tp("0.", T, P, "01")}}, kRestartedW3C},
      {"version of three digits", {{"traceparent", tp("000", T, P, "01")}}, kRestartedW3C},
      {"version of one digit", {{"traceparent", tp("0", T, P, "01")}}, kRestartedW3C},
      {"trace id in capitals", {{"traceparent", tp("00", "4BF92F3577B34DA6A3CE929D0E0E4736", P, "01")}}, kRestartedW3C},
      {"trace id all zero", {{"traceparent", tp("00", std::string(32, '0'), P, "01")}}, kRestartedW3C},
      {"trace id of 31 digits", {{"traceparent", tp("00", T.substr(1), P, "01")}}, kRestartedW3C},
      {"trace id of 33 digits", {{"traceparent", tp("00", T + "0", P, "01")}}, kRestartedW3C},
      {"trace id with an illegal character", {{"traceparent", tp("00", T.substr(1) + ".", P, "01")}}, kRestartedW3C},
      {"parent id in capitals", {{"traceparent", tp("00", T, "00F067AA0BA902B7", "01")}}, kRestartedW3C},
      {"parent id all zero", {{"traceparent", tp("00", T, std::string(16, '0'), "01")}}, kRestartedW3C},
      {"parent id of 15 digits", {{"traceparent", tp("00", T, P.substr(1), "01")}}, kRestartedW3C},
      {"parent id of 17 digits", {{"traceparent", tp("00", T, P + "0", "01")}}, kRestartedW3C},
      {"parent id with an illegal character", {{"traceparent", tp("00", T, P.substr(1) + ".", "01")}}, kRestartedW3C},
      {"three fields", {{"traceparent", "00-" + T + "-01"}}, kRestartedW3C},
      {"a doubled separator", {{"traceparent", "00--" + T + "-" + P + "-01"}}, kRestartedW3C},
      {"empty", {{"traceparent", ""}}, kRestartedW3C},
      {"a blank before", {{"traceparent", " " + kTp}}, w3c(), P},
      {"a tab before", {{"traceparent", "\t" + kTp}}, w3c(), P},
      {"a blank after", {{"traceparent", kTp + " "}}, w3c(), P},
      {"a tab after", {{"traceparent", kTp + "\t"}}, w3c(), P},
      {"blanks and tabs around", {{"traceparent", " \t " + kTp + "\t \t"}}, w3c(), P},
      {"name TraceParent", {{"TraceParent", kTp}}, w3c(), P},
      {"name TRACEPARENT", {{"TRACEPARENT", kTp}}, w3c(), P},
      {"name trace-parent is none", {{"trace-parent", kTp}}, kRestartedW3C},
      {"two equal traceparent fields", {{"traceparent", kTp}, {"traceparent", kTp}}, kRestartedW3C},
      {"two traceparent fields", {{"traceparent", kTp}, {"traceparent", tp("00", T, BS, "01")}}, kRestartedW3C},
      // tracestate
      {"one member", {{"traceparent", kTp}, {"tracestate", "rojo=00f067aa0ba902b7"}},
       w3c("01", kOwnOfP + ",rojo=00f067aa0ba902b7"), P},
      {"two members", {{"traceparent", kTp}, {"tracestate", "rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"}},
       w3c("01", kOwnOfP + ",rojo=00f067aa0ba902b7,congo=t61rcWkgMzE"), P},
      {"name TRACESTATE", {{"traceparent", kTp}, {"TRACESTATE", "foo=1"}}, w3c("01", kOwnOfP + ",foo=1"), P},
      {"two fields: one list in order", {{"traceparent", kTp}, {"tracestate", "foo=1"}, {"tracestate", "bar=2"}},
       w3c("01", kOwnOfP + ",foo=1,bar=2"), P},
      {"a field and an empty one", {{"traceparent", kTp}, {"tracestate", "foo=1"}, {"tracestate", ""}},
       w3c("01", kOwnOfP + ",foo=1"), P},
      {"three fields", {{"tracestate", "a=1"}, {"traceparent", kTp}, {"tracestate", "b=2"}, {"tracestate", "c=3"}},
       w3c("01", kOwnOfP + ",a=1,b=2,c=3"), P},
      {"empty", {{"traceparent", kTp}, {"tracestate", ""}}, w3c(), P},
      {"blanks only", {{"traceparent", kTp}, {"tracestate", "  \t "}}, w3c(), P},
      {"empty members and blanks", {{"traceparent", kTp}, {"tracestate", "foo=1 , ,\t, bar=2"}},
       w3c("01", kOwnOfP + ",foo=1,bar=2"), P},
      {"a value's leading blank stays", {{"traceparent", kTp}, {"tracestate", "foo= bar"}},
       w3c("01", kOwnOfP + ",foo= bar"), P},
      {"32 members: the own one and the first 31", {{"traceparent", kTp}, {"tracestate", membersFrom(0, 32)}},
       w3c("01", kOwnOfP + "," + membersFrom(0, 31)), P},
      {"33 members", {{"traceparent", kTp}, {"tracestate", membersFrom(0, 33)}},
       w3c("01", kOwnOfP + "," + membersFrom(0, 31)), P},
      {"a multi-tenant key", {{"traceparent", kTp}, {"tracestate", "tenant@system=1"}},
       w3c("01", kOwnOfP + ",tenant@system=1"), P},
      {"a key with a digit first", {{"traceparent", kTp}, {"tracestate", "1abc=1"}}, w3c("01", kOwnOfP + ",1abc=1"),
       P, TracestateKeys::Current},
      {"a key with '@' twice", {{"traceparent", kTp}, {"tracestate", "a@b@c=1"}}, w3c("01", kOwnOfP + ",a@b@c=1"), P,
       TracestateKeys::Current},
      {"a key ending in '@'", {{"traceparent", kTp}, {"tracestate", "foo@=1"}}, w3c("01", kOwnOfP + ",foo@=1"), P,
       TracestateKeys::Current},
      {"a system id of 18 characters", {{"traceparent", kTp}, {"tracestate", "t@systemofmorethan14=1"}},
       w3c("01", kOwnOfP + ",t@systemofmorethan14=1"), P, TracestateKeys::Current},
      {"a key of 256 characters", {{"traceparent", kTp}, {"tracestate", k256 + "=v"}},
       w3c("01", kOwnOfP + "," + k256 + "=v"), P},
      {"a key of 257 characters", {{"traceparent", kTp}, {"tracestate", k256 + "k=v,bar=2"}},
       w3c("01", kOwnOfP + ",bar=2"), P},
      {"a key in capitals", {{"traceparent", kTp}, {"tracestate", "FOO=1,bar=2"}}, w3c("01", kOwnOfP + ",bar=2"), P},
      {"a key with a dot", {{"traceparent", kTp}, {"tracestate", "foo.bar=1,bar=2"}}, w3c("01", kOwnOfP + ",bar=2"),
       P},
      {"a key with a blank", {{"traceparent", kTp}, {"tracestate", "foo =1,bar=2"}}, w3c("01", kOwnOfP + ",bar=2"), P},
      {"a key beginning with '@'", {{"traceparent", kTp}, {"tracestate", "@foo=1,bar=2"}},
       w3c("01", kOwnOfP + ",bar=2"), P},
      {"a member without '='", {{"traceparent", kTp}, {"tracestate", "foo,bar=2"}}, w3c("01", kOwnOfP + ",bar=2"), P},
      {"an empty key", {{"traceparent", kTp}, {"tracestate", "=1,bar=2"}}, w3c("01", kOwnOfP + ",bar=2"), P},
      {"a value with '='", {{"traceparent", kTp}, {"tracestate", "foo=1=2,bar=2"}}, w3c("01", kOwnOfP + ",bar=2"), P},
      {"an empty value", {{"traceparent", kTp}, {"tracestate", "foo=,bar=2"}}, w3c("01", kOwnOfP + ",bar=2"), P},
      {"a value with a tab", {{"traceparent", kTp}, {"tracestate", "foo=a\tb,bar=2"}}, w3c("01", kOwnOfP + ",bar=2"),
       P},
      {"a value of 256 characters", {{"traceparent", kTp}, {"tracestate", "foo=" + v256}},
       w3c("01", kOwnOfP + ",foo=" + v256), P},
      {"a value of 257 characters", {{"traceparent", kTp}, {"tracestate", "foo=" + v256 + "v,bar=2"}},
       w3c("01", kOwnOfP + ",bar=2"), P},
      {"a key twice: the first goes on", {{"traceparent", kTp}, {"tracestate", "foo=1,bar=2,foo=3"}},
       w3c("01", kOwnOfP + ",foo=1,bar=2"), P},
      {"the own member of a calling tier, padded",
       {{"traceparent", kTp}, {"tracestate", "torvelan=MTIzNDU2Nzg5MDEyMzQ1Ng==,rojo=1"}},
       w3c("01", kOwnOfP + ",rojo=1"), P},
      {"the own member of a calling tier",
       {{"traceparent", kTp}, {"tracestate", "rojo=1,torvelan=MTIzNDU2Nzg5MDEyMzQ1Ng"}},
       w3c("01", kOwnOfP + ",rojo=1"), P},
      {"a tracestate without traceparent", {{"tracestate", "rojo=1"}}, kRestartedW3C},
      {"a tracestate with a traceparent not valid", {{"traceparent", tp("00", T, P, "0A")}, {"tracestate", "rojo=1"}},
       kRestartedW3C},
  };
}

std::vector<HostCase> b3Cases() {
  return {
      {"multiple headers", xb3In(BT, BP.c_str(), BS, "1"), b3(BT, "1"), BS},
      {"multiple headers, not sampled", xb3In(BT, BP.c_str(), BS, "0"), b3(BT, "0"), BS},
      {"multiple headers, sampling deferred", xb3In(BT, BP.c_str(), BS, nullptr), b3(BT, "1"), BS},
      {"multiple headers of a root span", xb3In(BT, nullptr, BS, "1"), b3(BT, "1"), BS},
      {"multiple headers, 64-bit trace id", xb3In("64fe8b2a57d3eff7", BP.c_str(), BS, "1"),
       b3("000000000000000064fe8b2a57d3eff7", "1"), BS},
      {"multiple headers, names in lower case",
       {{"x-b3-traceid", BT}, {"x-b3-parentspanid", BP}, {"x-b3-spanid", BS}, {"x-b3-sampled", "1"}}, b3(BT, "1"), BS},
      {"multiple headers, a repeated one: the first",
       joined(xb3In(BT, BP.c_str(), BS, "1"), {{"X-B3-TraceId", T}, {"X-B3-Sampled", "0"}}), b3(BT, "1"), BS},
      {"multiple headers, sampled 2", xb3In(BT, BP.c_str(), BS, "2"), kRestartedB3},
      {"multiple headers without span id", {{"X-B3-TraceId", BT}, {"X-B3-Sampled", "1"}}, kRestartedB3},
      {"multiple headers, trace id of 31 digits", xb3In(BT.substr(1), BP.c_str(), BS, "1"), kRestartedB3},
      {"multiple headers, parent span id of 15 digits", xb3In(BT, BP.substr(1).c_str(), BS, "1"), kRestartedB3},
      {"multiple headers, sampling state alone", {{"X-B3-Sampled", "0"}}, kRestartedB3},
      {"single header", {{"b3", BT + "-" + BS + "-1-" + BP}}, b3(BT, "1"), BS},
      {"single header, not sampled", {{"b3", BT + "-" + BS + "-0-" + BP}}, b3(BT, "0"), BS},
      {"single header, debug", {{"b3", BT + "-" + BS + "-d-" + BP}}, b3(BT, "1"), BS},
      {"single header without parent", {{"b3", BT + "-" + BS + "-1"}}, b3(BT, "1"), BS},
      {"single header, sampling deferred", {{"b3", BT + "-" + BS}}, b3(BT, "1"), BS},
      {"single header, 64-bit trace id", {{"b3", "64fe8b2a57d3eff7-" + BS + "-1"}},
       b3("000000000000000064fe8b2a57d3eff7", "1"), BS},
      {"single header, name B3", {{"B3", BT + "-" + BS + "-1"}}, b3(BT, "1"), BS},
      {"single header, sampling state alone", {{"b3", "0"}}, kRestartedB3},
      {"single header, sampling state 2", {{"b3", BT + "-" + BS + "-2"}}, kRestartedB3},
      {"single header, empty span id", {{"b3", BT + "--1-" + BP}}, kRestartedB3},
      {"single header of five fields", {{"b3", BT + "-" + BS + "-1-" + BP + "-1"}}, kRestartedB3},
      {"the single header before the multiple ones", joined({{"b3", BT + "-" + BS + "-1"}}, xb3In(T, nullptr, P, "0")),
       b3(BT, "1"), BS},
      {"multiple headers after a single one not valid",
       joined({{"b3", BT + "-" + BS + "-2"}}, xb3In(T, nullptr, P, "0")),
       b3(T, "0"), P},
  };
}

// With every standard on: what the W3C lines and the B3 lines of one call carry together.
std::vector<HostCase> mixedCases() {
  return {
      {"W3C wins over B3", joined({{"b3", BT + "-" + BS + "-0"}, {"traceparent", kTp}}, xb3In(BT, nullptr, BS, "0")),
       joined(w3c(), b3(T, "1")), P},
      {"B3 ids go on in the traceparent", {{"b3", BT + "-" + BS + "-0-" + BP}},
       joined(w3c("00", kOwnOfBS, BT), b3(BT, "0")), BS},
      {"no trace headers", {{"Accept", "text/html"}}, joined(kRestartedW3C, kRestartedB3)},
  };
}

std::string spanMember(const std::string& span, const std::string& name) {
  const std::string key = "\"" + name + "\":\"";
  size_t at = span.find(key);
  if (at == std::string::npos) return "";
  at += key.size();
  return span.substr(at, span.find('"', at) - at);
}

bool isTraceHeader(const std::string& name) {
  return strcasecmp(name.c_str(), "traceparent") == 0 || strcasecmp(name.c_str(), "tracestate") == 0 ||
         strcasecmp(name.c_str(), "b3") == 0 || strncasecmp(name.c_str(), "x-b3-", 5) == 0;
}

HeaderList traceHeaders(const HeaderList& headers) {
  HeaderList out;
  for (const auto& h : headers)
    if (isTraceHeader(h.first)) out.push_back(h);
  return out;
}

std::string filled(std::string text, const std::string& own, const std::string& span) {
  const std::pair<std::string, std::string> kSlots[] = {
      {"{own}", own}, {"{span}", span}, {"{b64own}", qxtest::base64Unpadded(own)}};
  for (const auto& [slot, value] : kSlots)
    for (size_t at; (at = text.find(slot)) != std::string::npos;) text.replace(at, slot.size(), value);
  return text;
}

HeaderList filled(const HeaderList& headers, const std::string& own, const std::string& span, bool w3cOnly) {
  HeaderList out;
  for (const auto& [name, value] : headers)
    if (!w3cOnly || name == "traceparent" || name == "tracestate") out.emplace_back(name, filled(value, own, span));
  return out;
}

// What a strict receiver finds wrong with the trace headers of one call; "" when nothing.
std::string strictFaults(const HeaderList& headers, TracestateKeys keys) {
  std::string faults = qxtest::xb3Fault(headers);
  for (const auto& [name, value] : headers) {
    std::string f = name == "traceparent" ? qxtest::traceparentFault(value)
                    : name == "tracestate" ? qxtest::tracestateFault(value, keys)
                    : name == "b3"         ? qxtest::b3Fault(value)
                                           : "";
    if (!f.empty()) faults += " " + name + ": " + f;
  }
  return faults;
}

class TraceContextHost : public ::testing::Test {
 protected:
  qxtest::CollectorRun run;
  qxtest::FileService files{run.collector()};
  qxtest::HeaderSink sink;
  qxtest::TraceHost host{sink.port()};

  void SetUp() override {
    const std::string entryPoints = std::string("m|") + qxtest::TraceHost::kCalloutMethod + "|HTTP_CALLOUT|1\n";
    files.serveFile("QXEntryPointsFile", entryPoints, 1);
    ASSERT_TRUE(run.start(std::string(qxtest::kCaptureAll) + "enableOTELStandard=" + kAllStandards +
                          ";QXEntryPointsFile=" + files.valueFor("QXEntryPointsFile", "entry.txt") + ";"));
    ASSERT_TRUE(run.collector().waitUntil(
        [&] { return run.dataBytes(0).find(qxtest::kRecord99) != std::string::npos; }, qxtest::kWait));
  }
  void TearDown() override { EXPECT_TRUE(run.stop()); }

  void standards(const char* value) { ASSERT_TRUE(run.modify(std::string("enableOTELStandard=") + value + ";")); }

  // One request through the host; the transaction it made.
  qxtest::HostTransaction request(const std::string& target, const HeaderList& headers) {
    sink.clear();
    const size_t before = host.transactions().size();
    EXPECT_EQ(qxtest::sendRequest(host.port(), target, headers), 200);
    std::vector<qxtest::HostTransaction> all = host.transactions();
    return all.size() > before ? all.back() : qxtest::HostTransaction{};
  }

  // The case through the host with `query`: each outgoing call carries the expected headers, the strict
  // receivers accept them, and the spans the host got back give the same ids.
  void expectCase(const HostCase& c, const std::string& query, bool w3cOnly = false) {
    SCOPED_TRACE(c.name + " " + query);
    const qxtest::HostTransaction t = request("/shop" + query, c.in);
    const std::string own = spanMember(t.span, "span_id");
    ASSERT_EQ(own.size(), 16u) << t.span;
    const std::vector<qxtest::ReceivedRequest> calls = sink.requests();
    ASSERT_EQ(calls.size(), t.calloutSpans.size());
    for (size_t i = 0; i < calls.size(); ++i) {
      const std::string& calloutSpan = t.calloutSpans[i];
      const std::string span = spanMember(calloutSpan, "span_id");
      ASSERT_EQ(span.size(), 16u) << calloutSpan;
      const HeaderList got = traceHeaders(calls[i].headers);
      EXPECT_EQ(got, filled(c.out, own, span, w3cOnly));
      EXPECT_EQ(strictFaults(got, c.keys), "");
      EXPECT_EQ(spanMember(calloutSpan, "parent_span_id"), own);
      EXPECT_EQ(spanMember(calloutSpan, "trace_id"), spanMember(t.span, "trace_id"));
    }
    if (!c.caller.empty()) EXPECT_EQ(spanMember(t.span, "parent_span_id"), c.caller);
  }
};

TEST_F(TraceContextHost, W3CCasesThroughTheGettersAndTheBlock) {
  standards(kOnlyW3CKeyword);
  for (const HostCase& c : w3cCases()) {
    expectCase(c, "?via=getters");
    expectCase(c, "?via=block");
  }
}

TEST_F(TraceContextHost, B3Cases) {
  standards(kB3Only);
  for (const HostCase& c : b3Cases()) expectCase(c, "?via=block");
}

TEST_F(TraceContextHost, W3CAndB3TogetherCarryOneSpanId) {
  for (const HostCase& c : mixedCases()) {
    expectCase(c, "?via=block");
    expectCase(c, "?via=getters", true);
  }
}

// Three callouts of one request: each its own span id, the same in the traceparent and the B3 headers, with
// the transaction as parent.
TEST_F(TraceContextHost, EachCalloutHasItsOwnSpanId) {
  const HostCase c{"three callouts", {{"traceparent", kTp}}, joined(w3c(), b3(T, "1")), P};
  for (const char* via : {"block", "getters"}) {
    expectCase(c, std::string("?calls=3&via=") + via, std::string(via) == "getters");
    const qxtest::HostTransaction t = host.transactions().back();
    ASSERT_EQ(t.calloutSpans.size(), 3u);
    std::set<std::string> spans;
    for (const std::string& s : t.calloutSpans) spans.insert(spanMember(s, "span_id"));
    EXPECT_EQ(spans.size(), 3u);
  }
}

// Outside a callout an outgoing call carries the transaction's own span id, and B3 the transaction's parent:
// its caller's span, or none for a transaction that began the trace.
TEST_F(TraceContextHost, OutsideACalloutTheTransactionsOwnIds) {
  const qxtest::HostTransaction t = request("/shop?callout=0&via=block", {{"traceparent", kTp}});
  const std::string own = spanMember(t.span, "span_id");
  ASSERT_EQ(own.size(), 16u);
  std::vector<qxtest::ReceivedRequest> calls = sink.requests();
  ASSERT_EQ(calls.size(), 1u);
  HeaderList got = traceHeaders(calls[0].headers);
  EXPECT_EQ(got, filled(HeaderList{{"traceparent", "00-" + T + "-{own}-01"},
                                   {"tracestate", kOwnOfP},
                                   {"X-B3-TraceId", T},
                                   {"X-B3-ParentSpanId", P},
                                   {"X-B3-SpanId", "{own}"},
                                   {"X-B3-Sampled", "1"},
                                   {"b3", T + "-{own}-1-" + P}},
                        own, "", false));
  EXPECT_EQ(strictFaults(got, TracestateKeys::Level1), "");

  const qxtest::HostTransaction root = request("/shop?callout=0&via=block", {});
  const std::string rootOwn = spanMember(root.span, "span_id");
  calls = sink.requests();
  ASSERT_EQ(calls.size(), 1u);
  got = traceHeaders(calls[0].headers);
  EXPECT_EQ(got, filled(HeaderList{{"traceparent", "00-" + kMadeTrace + "-{own}-01"},
                                   {"tracestate", "torvelan={b64own}"},
                                   {"X-B3-TraceId", kMadeTrace},
                                   {"X-B3-SpanId", "{own}"},
                                   {"X-B3-Sampled", "1"},
                                   {"b3", kMadeTrace + "-{own}-1"}},
                        rootOwn, "", false));
  EXPECT_EQ(strictFaults(got, TracestateKeys::Level1), "");
}

// The collector gets the trace context the transaction kept: its trace id, its caller's span id and the flags
// the standard defines, at the end of the flowpath header record.
TEST_F(TraceContextHost, TheCollectorGetsTheKeptTraceContext) {
  request("/shop", {{"traceparent", tp("00", T, P, "ff")}});
  EXPECT_TRUE(run.collector().waitUntil(
      [&] { return run.dataBytes(0).find("," + T + "," + P + ",03\n") != std::string::npos; }, qxtest::kWait));
}

}  // namespace
