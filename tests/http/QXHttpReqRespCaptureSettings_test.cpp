#include "http/QXHttpReqRespCaptureSettings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QXInstance.h"
#include "support/agent_fixture.h"

namespace {

// level/mode/lengthMode/maxLength/names of a block.
std::string shown(const QXHttpReqRespCaptureSettings& s) {
  std::string names;
  if (const QXHeaderNameList* l = s.hdrNameList.load())
    for (int i = 0; i < l->count; ++i) names += (i ? "," : "") + std::string(l->names[i]);
  return std::to_string(s.captureLevel) + "/" + std::to_string(s.hdrMode) + "/" +
         std::to_string(s.hdrValueLengthMode) + "/" + std::to_string(s.hdrValueMaxLength) + "/" + names;
}

struct SettingCase {
  const char* name;
  const char* keyword;
  std::string value;
  const char* request;   // the request block afterwards
  const char* response;  // the response block afterwards
  bool refused = false;  // a field is refused with "Previous value will be used"
};

size_t refusals(const std::string& trace) {
  size_t n = 0;
  for (size_t at = trace.find("Previous value will be used"); at != std::string::npos;
       at = trace.find("Previous value will be used", at + 1))
    ++n;
  return n;
}

// Each case starts from request 3/1/1/20/X and response 2/1/1/30/Y.
TEST(HttpCaptureSettings, KeywordCases) {
  const char* req = "captureHTTPReqFullFp";
  const char* rep = "captureHTTPRespFullFp";
  const std::string names16 = "a,b,c,d,e,f,g,h,i,j,k,l,m,n,o,p";
  const std::vector<SettingCase> cases = {
      {"level 0 keeps the rest", rep, "0%20ALL%200%205", "3/1/1/20/X", "0/1/1/30/Y"},
      {"response level 3 refused", rep, "3%20ALL", "3/1/1/20/X", "2/1/1/30/Y"},
      {"two fields: names, lengths kept", rep, "2%20a,b,c", "3/1/1/20/X", "2/1/1/30/a,b,c"},
      {"all in lower case", rep, "1%20all", "3/1/1/20/X", "1/0/1/30/Y"},
      {"ALL wins over a name", rep, "1%20ALL,Host", "3/1/1/20/X", "1/0/1/30/Y"},
      {"CONFIGURED", req, "2%20CONFIGURED", "2/2/1/20/X", "2/1/1/30/Y"},
      {"16 names keep 15", req, "1%20" + names16, "1/1/1/20/a,b,c,d,e,f,g,h,i,j,k,l,m,n,o", "2/1/1/30/Y"},
      {"request length mode 2 refused", req, "3%20ALL%202%2040", "3/0/1/40/X", "2/1/1/30/Y", true},
      {"response length mode 2 stored", rep, "2%20ALL%202", "3/1/1/20/X", "2/0/2/30/Y"},
      {"response length mode 300 refused", rep, "2%20ALL%20300", "3/1/1/20/X", "2/0/1/30/Y", true},
      {"length mode no number", req, "3%20ALL%20x%2040", "3/0/1/40/X", "2/1/1/30/Y", true},
      {"negative maximum refused", req, "3%20ALL%200%20-5", "3/0/0/20/X", "2/1/1/30/Y", true},
      {"maximum 0 stored", req, "3%20ALL%201%200", "3/0/1/0/X", "2/1/1/30/Y"},
      {"empty value", req, "", "3/1/1/20/X", "2/1/1/30/Y"},
      {"level no number", req, "x%20ALL", "3/1/1/20/X", "2/1/1/30/Y", true},
      {"empty header field", req, "1%20%201", "1/1/1/20/X", "2/1/1/30/Y", true},
      {"header field of commas", rep, "1%20,,%200", "3/1/1/20/X", "1/1/0/30/Y", true},
  };
  qxtest::StartedAgent agent;
  QXProxyInstance_t& app = *qxCurrentInstance();
  for (const SettingCase& c : cases) {
    setHttpReqRespCaptureSettings("3%20X%201%2020", req, 0);
    setHttpReqRespCaptureSettings("2%20Y%201%2030", rep, 0);
    const size_t before = refusals(agent.traceText());
    setHttpReqRespCaptureSettings(c.value.c_str(), c.keyword, 0);
    EXPECT_EQ(shown(app.qxHttpReqCaptureSettings), c.request) << c.name;
    EXPECT_EQ(shown(app.qxHttpRespCaptureSettings), c.response) << c.name;
    EXPECT_EQ(refusals(agent.traceText()), before + (c.refused ? 1 : 0)) << c.name;
  }
  EXPECT_NE(agent.traceText().find("Not set captureLevel for 'captureHTTPRespFullFp' as value is less than 0. Value = 3"),
            std::string::npos);
  EXPECT_NE(agent.traceText().find("as keyword value is not provided."), std::string::npos);
  // The start's reset: levels and modes 0, the names stay.
  initQXHttpReqRespCaptureSettings(&app.qxHttpReqCaptureSettings);
  EXPECT_EQ(shown(app.qxHttpReqCaptureSettings), "0/0/0/0/X");
}

}  // namespace
