// Structured messages: the header parser's key and value rules, the percent
// codec and the agent's own header lines.
#include "QXMessageHandling.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>

#include "support/agent_fixture.h"

namespace {

struct Parsed {
  std::unique_ptr<QXMessage_t> m = std::make_unique<QXMessage_t>();
  int result = 0;
};

Parsed parse(std::string line) {
  Parsed p;
  p.result = parseRecdMessage(line.data(), p.m.get());
  return p;
}

std::string decoded(const std::string& body, int plusIsBlank = 0, size_t size = 256) {
  auto m = std::make_unique<QXMessage_t>();
  std::snprintf(m->body, sizeof m->body, "%s", body.c_str());
  std::string out(size, 'X');
  decodeBody(m.get(), out.data(), out.size(), plusIsBlank);
  return out.c_str();
}

std::string encoded(const std::string& text) {
  char* out = nullptr;
  int n = encodeBody(text.c_str(), text.size(), &out);
  std::string s = out ? std::string(out, static_cast<size_t>(n)) : "<null>";
  std::free(out);
  return s;
}

}  // namespace

TEST(StructuredHeader, FieldsAndKeysFollowTheirRules) {
  const std::string p = "QexalonMessage 2.0;";
  struct Case {
    std::string line;
    int result;
    std::function<void(const QXMessage_t&)> check;
  } cases[] = {
      {p + "MsgName:lock_profile_session_request;ContentLength:12;", 0,
       [](const QXMessage_t& m) {
         EXPECT_EQ(m.msgName, QX_MESSAGE_MUTEX_LOCK);
         EXPECT_EQ(m.contentLen, 12);
       }},
      // A trailing field without its ";" is no field.
      {p + "SeqNo:3;TimeOut:5", 0, [](const QXMessage_t& m) {
         EXPECT_EQ(m.seqNo, 3u);
         EXPECT_EQ(m.timeout, 0);
       }},
      // A field without a colon spoils the message; the fields before it stay.
      {p + "SeqNo:4;broken;TxnId:9;", 1, [](const QXMessage_t& m) {
         EXPECT_EQ(m.seqNo, 4u);
         EXPECT_EQ(m.txnId, 0u);
         EXPECT_STREQ(m.msg, "invalid message");
       }},
      // Keys name the first key they begin: Ti is the ignored Timestamp, TimeO is TimeOut, Con is ContentType,
      // an empty key is the Version.
      {p + "Ti:77;TimeO:6;Con:xml;:2.0;", 0, [](const QXMessage_t& m) {
         EXPECT_EQ(m.timeout, 6);
         EXPECT_EQ(m.contentType, QX_CONTENT_XML);
         EXPECT_STREQ(m.version, "2.0");
       }},
      {p + "Connection:Same;", 0, [](const QXMessage_t& m) { EXPECT_EQ(m.connType, QX_CONNECTION_SAME); }},
      {p + "Connection:new;", 0, [](const QXMessage_t& m) { EXPECT_EQ(m.connType, QX_CONNECTION_NEW); }},
      {p + "SrcComp:DotnetAgent;DestComp:Others;", 0,
       [](const QXMessage_t& m) {
         EXPECT_EQ(m.srcComp, QX_MESSAGE_COMPONENT_AGENT);
         EXPECT_EQ(m.destComp, QX_MESSAGE_COMPONENT_AGENT);
       }},
      {p + "SrcComp:UI;DestComp:DotnetAgent;", 0,
       [](const QXMessage_t& m) {
         EXPECT_EQ(m.srcComp, QX_MESSAGE_COMPONENT_UI);
         EXPECT_EQ(m.destComp, QX_MESSAGE_COMPONENT_DOTNETAGENT);
       }},
      {p + "MsgName:;", 0, [](const QXMessage_t& m) { EXPECT_EQ(m.msgName, QX_MESSAGE_MEMORY_PROFILER); }},
      {p + "MsgName:application_mirex;Operation:Fo;MsgType:7;", 0,
       [](const QXMessage_t& m) {
         EXPECT_EQ(m.msgName, QX_MESSAGE_APP_MIREX_INJECT);
         EXPECT_EQ(m.operation, QX_OPERATION_FORWARD);
         EXPECT_EQ(m.msgType, QX_MESSAGE_TYPE_REQUEST);
       }},
      // Values keep their colons; texts are cut to their members, terminated.
      {p + "Message:a:b;Tier:" + std::string(40, 't') + ";Version:2.0.1;Priority: -3;", 0,
       [](const QXMessage_t& m) {
         EXPECT_STREQ(m.msg, "a:b");
         EXPECT_EQ(std::string(m.tier), std::string(31, 't'));
         EXPECT_STREQ(m.version, "2.0");
         EXPECT_EQ(m.priority, -3);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    Parsed got = parse(c.line);
    EXPECT_EQ(got.result, c.result);
    c.check(*got.m);
  }
}

TEST(StructuredBody, DecodingAndEncodingFollowTheEscapeSet) {
  struct Case {
    const char* body;
    int plusIsBlank;
    const char* text;
  } cases[] = {
      {"%7B%22a%22%3A1%7D", 0, "{\"a\":1}"},
      {"x%7by", 0, "xy"},  // lower-case hex is no escape
      {"%0D%0A", 0, "\n\n"},
      {"a+b%20c+d", 1, "a b c d"},
      {"a+b", 0, "a+b"},
      {"%26%25%41", 0, "&%"},  // %41 is no escape of the set
      {"ab%2", 0, "ab"},       // a cut escape ends the text
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(decoded(c.body, c.plusIsBlank), c.text);
  }
  EXPECT_EQ(decoded("abcdef", 0, 4), "abc");
  EXPECT_EQ(encoded(" "), "%20");
  EXPECT_EQ(encoded("a\rb\n{\"k\":[1]}&"), "a\rb%0A%7B%22k%22%3A%5B1%5D%7D%26");
  // Every escape decodes to what it encodes.
  const std::string all = "\n !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~az09";
  EXPECT_EQ(decoded(encoded(all)), all);
}

TEST(StructuredReplies, ErrorAndFaultInjectionLinesCountTheirSequence) {
  std::string line = "QexalonMessage 2.0;Version:2.0;TxnId:42;SeqNo:7;DestComp:UI;Tier:t;Server:s;Instance:i;"
                     "MsgName:application_mirex_inject;BWMID:b-1;PODName:pod;";
  Parsed p = parse(line);
  ASSERT_EQ(p.result, 0);
  char out[QX_MSG_TEXT_SIZE];
  int len = 0;
  std::snprintf(p.m->status, sizeof p.m->status, "%s", "Failed");
  createMessageForMirex(p.m.get(), out, sizeof out, &len);
  std::string mirex(out, static_cast<size_t>(len));
  EXPECT_EQ(mirex.rfind("QexalonMessage 2.0;Version:2.0;TxnId:42;SeqNo:7;Priority:0;Encoding:;SrcComp:", 0), 0u);
  EXPECT_NE(mirex.find(";DestComp:UI;Tier:t;Server:s;Instance:i;MsgName:application_mirex_inject;MsgType:0;"
                       "Status:Failed;Message:;Operation:Forward;ContentLength:0;Ack:0;Connection:Same;TimeStamp:"),
            std::string::npos);
  EXPECT_NE(mirex.find(";ContentType:;TimeOut:0;BWMID:b-1;PODName:pod;\n"), std::string::npos);
  std::snprintf(p.m->msg, sizeof p.m->msg, "%s", "why");
  createErrorMsgRes(p.m.get(), out, 1024, &len);
  std::string error(out, static_cast<size_t>(len));
  EXPECT_EQ(error.rfind("QexalonMessage 2.0;Version:2.0;TxnId:42;SeqNo:8;TimeStamp:", 0), 0u);
  EXPECT_NE(error.find(";Priority:0;SrcComp:"), std::string::npos);
  EXPECT_NE(error.find(";DestComp:UI;Tier:t;Server:s;Instance:i;MsgType:1;ContentLength:0;Ack:0;Encoding:none;"
                       "MsgName:application_mirex_inject;Status:Error;Message:why\n"),
            std::string::npos);
  // A cut reply still ends with its newline.
  std::snprintf(p.m->msg, sizeof p.m->msg, "%s", std::string(2000, 'm').c_str());
  createErrorMsgRes(p.m.get(), out, 1024, &len);
  EXPECT_EQ(len, 1023);
  EXPECT_EQ(out[1022], '\n');
}

// The line that names a file: header format 2 with the file as SubOperation, the agent type as
// SrcComp, and the fields in their fixed order; it parses back into the record it came from.
TEST(StructuredReplies, TheFileLineNamesItsFileAndParsesBack) {
  qxtest::StartedAgent agent("cppAgent");
  std::string line = "QexalonMessage 2.0;Version:2.0;TxnId:77;SeqNo:3;Priority:2;Encoding:none;DestComp:UI;Tier:t;"
                     "Server:s;Instance:i-1;MsgName:lock_profile_session_request;MsgType:1;Ack:1;Status:Ok;"
                     "ContentType:json;ContentLength:12;TimeOut:9;";
  Parsed p = parse(line);
  ASSERT_EQ(p.result, 0);
  char out[QX_MSG_ORIG_SIZE];
  int len = 0;
  createMessageForMutexLock(p.m.get(), out, sizeof out, &len, "/tmp/qx/lock_profile_77.txt");
  std::string file(out, static_cast<size_t>(len));
  const std::string head = "QexalonMessage 2.0;Version:2.0;TxnId:77;SeqNo:3;TimeStamp:";
  ASSERT_EQ(file.rfind(head, 0), 0u) << file;
  const size_t stamp = head.size(), stampEnd = file.find(';', stamp);
  ASSERT_NE(stampEnd, std::string::npos);
  EXPECT_EQ(stampEnd - stamp, std::string("12/17/26 20:51:14").size()) << file;  // mm/dd/yy hh:mm:ss
  EXPECT_EQ(file.substr(stampEnd),
            ";SrcComp:cppAgent;DestComp:UI;Tier:t;Server:s;Instance:i-1;MsgName:lock_profile_session_request;"
            "MsgType:1;Ack:1;Status:Ok;Operation:File;SubOperation:/tmp/qx/lock_profile_77.txt;ContentType:json;"
            "ContentLength:12;Connection:Same;TimeOut:9;Priority:2;Encoding:none\n");

  // Parsed back (the last field has no closing ";", so Encoding is not read again).
  std::string back = file.substr(0, file.size() - 1);
  Parsed q = parse(back);
  ASSERT_EQ(q.result, 0);
  EXPECT_EQ(q.m->txnId, 77u);
  EXPECT_EQ(q.m->seqNo, 3u);
  EXPECT_EQ(q.m->msgName, QX_MESSAGE_MUTEX_LOCK);
  EXPECT_EQ(q.m->operation, QX_OPERATION_FILE);
  EXPECT_STREQ(q.m->subOperation, "/tmp/qx/lock_profile_77.txt");
  EXPECT_EQ(q.m->contentType, QX_CONTENT_JSON);
  EXPECT_EQ(q.m->contentLen, 12);
  EXPECT_EQ(q.m->timeout, 9);
  EXPECT_EQ(q.m->priority, 2);

  // A file name longer than the buffer cuts the line, which still ends with its newline.
  createMessageForMutexLock(p.m.get(), out, sizeof out, &len, std::string(5000, 'f').c_str());
  EXPECT_EQ(len, QX_MSG_ORIG_SIZE - 1);
  EXPECT_EQ(out[len - 1], '\n');
}
