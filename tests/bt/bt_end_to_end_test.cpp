// Traced requests named as business transactions, end to end: what reaches
// a collector on loopback.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/collector_run.h"

namespace {

std::vector<std::string> fieldsOf(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (std::size_t comma = line.find(','); comma != std::string::npos; comma = line.find(',', start)) {
    fields.push_back(line.substr(start, comma - start));
    start = comma + 1;
  }
  fields.push_back(line.substr(start));
  return fields;
}

std::vector<std::string> linesStartingWith(const std::string& bytes, const std::string& prefix) {
  std::vector<std::string> out;
  for (const std::string& line : qxtest::splitLines(bytes))
    if (line.rfind(prefix, 0) == 0) out.push_back(line);
  return out;
}

}  // namespace

TEST(BTEndToEnd, EachNewBTIsAnnouncedOnceAndItsRecordsCarryItsId) {
  qxtest::CollectorRun run;
  ASSERT_TRUE(run.start());
  // Records written before the data connection is up find no pool yet.
  ASSERT_TRUE(run.waitForData(0, qxtest::kRecord99));
  const char* urls[] = {"/shop/cart", "/shop/pay", "/shop/cart", "/home", "/shop/pay", "/shop/cart"};
  for (const char* url : urls) ASSERT_TRUE(qxtest::tracedRequest(url)) << url;
  ASSERT_TRUE(run.waitForData(0, "\n4,")) << run.dataBytes();
  ASSERT_TRUE(run.stop());
  ASSERT_TRUE(run.waitForData(0, "\n10,"));
  std::string bytes = run.dataBytes();

  // One record 7 per new BT, ids from 2 in order of first sight.
  std::vector<std::string> announced = linesStartingWith(bytes, "7,");
  EXPECT_EQ(announced, (std::vector<std::string>{"7,2,/shop/cart", "7,3,/shop/pay", "7,4,/home"}));
  std::map<std::string, std::string> idOfName;
  for (const std::string& line : announced) idOfName[fieldsOf(line)[2]] = fieldsOf(line)[1];

  // Every record 2 names its URL and carries that URL's BT id; a record 4 follows for each flowpath.
  std::vector<std::string> headers = linesStartingWith(bytes, "2,");
  ASSERT_EQ(headers.size(), std::size(urls));
  for (std::size_t i = 0; i < headers.size(); ++i) {
    std::vector<std::string> f = fieldsOf(headers[i]);
    ASSERT_GE(f.size(), 7u) << headers[i];
    EXPECT_EQ(f[6], urls[i]) << headers[i];
    EXPECT_EQ(f[5], idOfName[urls[i]]) << headers[i];
  }
  EXPECT_EQ(linesStartingWith(bytes, "4,").size(), std::size(urls));
  // The announcement precedes the first record that uses the id.
  EXPECT_LT(bytes.find("\n7,4,/home"), bytes.find(",4,/home"));
}
