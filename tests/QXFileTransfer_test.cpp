// File transfer against a collector on loopback: the replies of the request
// checks, downloads byte for byte on a bulk connection, uploads over a
// verified secure websocket only, config downloads too, and nothing outside the logs and config folders.
#include "QXFileTransfer.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "QXBCISettings.h"
#include "QXInstance.h"
#include "support/agent_home.h"
#include "support/collector_run.h"
#include "support/wait_bound.h"

using namespace std::chrono_literals;
using qxtest::CollectorRun;
using qxtest::ConnKind;

namespace {

using qxtest::kWait;

std::string logsDir(CollectorRun& run) { return run.agent().agent().home.agentDir() + "/logs"; }

// A binary text with NULs and newlines.
std::string binaryContent(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 7919u) % 251u);
  return s;
}

// Sets a seam for the scope.
template <typename T>
struct SeamAt {
  std::atomic<T>& seam;
  T before;
  SeamAt(std::atomic<T>& s, T value) : seam(s), before(s.exchange(value)) {}
  ~SeamAt() { seam = before; }
};

struct ShortBulkWait {
  int before = qxBulkCloseWaitMs.exchange(300);
  ~ShortBulkWait() {
    qxtest::waitFor([] { return !qxFileTransferPending(); }, kWait);
    qxBulkCloseWaitMs = before;
  }
};

std::string replyTo(CollectorRun& run, const std::string& line, const std::string& word) {
  auto& qxc = run.collector();
  std::size_t before = qxc.countLines(ConnKind::Control, qxtest::startsWith(word));
  if (!qxc.sendControl(line + "\n")) return "<not sent>";
  if (!qxc.waitForLines(ConnKind::Control, qxtest::startsWith(word), before + 1, kWait)) return "<no reply>";
  // The first reply after the request: a later one (an error that follows a Success) is another answer.
  std::size_t seen = 0;
  for (const std::string& l : qxc.lines(ConnKind::Control))
    if (l.rfind(word, 0) == 0 && seen++ == before) return l;
  return "<no reply>";
}

}  // namespace

TEST(FileTransfer, EveryCheckOfARequestHasItsReply) {
  ShortBulkWait shortWait;
  CollectorRun run;
  const std::string logs = logsDir(run);
  qxtest::AgentHome outside;
  outside.writeFile("secret.txt", "not for the collector");
  ASSERT_EQ(::symlink((outside.agentDir() + "/secret.txt").c_str(), (logs + "/link.txt").c_str()), 0);
  const std::string d = "download_file_rep:Id=";
  const std::string u = "upload_file_rep:Id=";
  struct Case {
    const char* line;
    std::string reply;
  } cases[] = {
      {"download_file_reqX:Id=3;FileType=logs;FileName=a.txt", d + "3;Result=Error;Output=Invalid message received"},
      {"download_file_req:Id=3;FileName=a.txt", d + "3;Result=Error;Output=Mandatory field FileType is missing in request"},
      {"download_file_req:Id=3;FileType=logs", d + "3;Result=Error;Output=Mandatory field FileName is missing in request"},
      {"download_file_req:Id=3;FileType=;FileName=a.txt",
       d + "3;Result=Error;Output=Mandatory field FilePath is missing in request"},
      {"download_file_req:FileType=logs;FileName=a.txt", d + "-1;Result=Error;Output=Invalid request id"},
      {"download_file_req:Id=3;FileType=/etc;FileName=passwd", d + "3;Result=Error;Output=Invalid file type"},
      {"download_file_req:Id=3;FileType=logs;FileName=../config", d + "3;Result=Error;Output=Invalid file name"},
      {"download_file_req:Id=3;FileType=logs;FileName=..", d + "3;Result=Error;Output=Invalid file name"},
      {"download_file_req:Id=3;FileType=config;FileName=x/qxsettings.conf", d + "3;Result=Error;Output=Invalid file name"},
      {"download_file_req:Id=3;FileType=logs;FileName=missing.txt",
       d + "3;Result=Error;Output=Download file does not exsist or does not have enough permission;"},
      {"download_file_req:Id=3;FileType=logs;FileName=link.txt",
       d + "3;Result=Error;Output=Download file does not exsist or does not have enough permission;"},
      {"upload_file_req:Id=4;FileType=logs;FileName=new.txt;Size=5",
       u + "4;Result=Error;Output=Uploads are accepted only over a verified secure connection"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const std::string word = c.reply.substr(0, c.reply.find(':'));
    EXPECT_EQ(replyTo(run, c.line, word), c.reply);
  }
  EXPECT_FALSE(std::filesystem::exists(logs + "/new.txt"));
  EXPECT_EQ(run.collector().connectionCount(ConnKind::Bulk), 0u);
}

TEST(FileTransfer, ADownloadSendsExactlyTheFileAndASecondRequestWaits) {
  ShortBulkWait shortWait;
  CollectorRun run;
  const std::string content = binaryContent(40000);
  const std::string logs = logsDir(run);
  { std::ofstream(logs + "/dump.bin", std::ios::binary) << content; }
  // A TimeOut beyond what its microseconds can hold is kept within its limit.
  EXPECT_EQ(replyTo(run,
                    "download_file_req:Id=7;FileType=logs;FileName=dump.bin;DeleteFile=1;TimeOut=9223372036854775807",
                    "download_file_rep"),
            "download_file_rep:Id=7;Result=Success;");
  // While it runs, a second request is dropped without a reply.
  std::size_t replies = run.collector().countLines(ConnKind::Control, qxtest::startsWith("download_file_rep"));
  ASSERT_TRUE(run.collector().sendControl("download_file_req:Id=8;FileType=logs;FileName=other.txt\n"));
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Bulk, 1, kWait));
  const std::string header = "download_file_data_req:Id=7;FileName=dump.bin;Tier=" +
                             std::string(getTierName()) + ";Server=" + getAppServerName() + ";Instance=" +
                             getAppName() + ";Size=40000;\nFile Downloaded\n";
  ASSERT_TRUE(run.collector().waitForBytes(
      ConnKind::Bulk, [&](const std::string& b) { return b.size() >= header.size() + content.size(); }, kWait));
  EXPECT_EQ(run.collector().bytes(ConnKind::Bulk), header + content);
  ASSERT_TRUE(qxtest::waitFor([] { return !qxFileTransferPending(); }, kWait));
  EXPECT_EQ(run.collector().countLines(ConnKind::Control, qxtest::startsWith("download_file_rep")), replies);
  // Removed after the whole file went out.
  EXPECT_FALSE(std::filesystem::exists(logs + "/dump.bin"));
}

namespace {

std::string readWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string bulkHeader(const char* word, int id, const std::string& name, const std::string& tail) {
  return std::string(word) + ":Id=" + std::to_string(id) + ";FileName=" + name + ";Tier=" + getTierName() +
         ";Server=" + getAppServerName() + ";Instance=" + getAppName() + ";" + tail + "\n";
}

}  // namespace

// Over a verified secure websocket: an upload of binary bytes sent as one message, larger than one
// read of the agent, replaces the file byte for byte; a download brings the file back exactly.
TEST(FileTransfer, BinaryFilesRoundTripOverSecureWebsocket) {
  ShortBulkWait shortWait;
  CollectorRun run(qxtest::CollectorTransport::Wss);
  auto& qxc = run.collector();
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  const std::string logs = logsDir(run);
  { std::ofstream(logs + "/up.bin", std::ios::binary) << "the old file"; }
  const std::string content = binaryContent(100000);

  EXPECT_EQ(replyTo(run, "upload_file_req:Id=5;FileType=logs;FileName=up.bin;Size=" + std::to_string(content.size() + 1),
                    "upload_file_rep"),
            "upload_file_rep:Id=5;Result=Success;");
  const std::string header = bulkHeader("upload_file_data_req", 5, "up.bin", "");
  ASSERT_TRUE(qxc.waitForBytes(ConnKind::Bulk, [&](const std::string& b) { return b == header; }, kWait));
  ASSERT_TRUE(qxc.sendOn(ConnKind::Bulk, 0, content));
  ASSERT_TRUE(qxtest::waitFor([&] { return readWhole(logs + "/up.bin") == content; }, kWait));
  ASSERT_TRUE(qxtest::waitFor([] { return !qxFileTransferPending(); }, kWait));
  EXPECT_EQ(readWhole(logs + "/up.bin"), content);
  struct stat st{};
  ASSERT_EQ(::stat((logs + "/up.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);

  EXPECT_EQ(replyTo(run, "download_file_req:Id=6;FileType=logs;FileName=up.bin", "download_file_rep"),
            "download_file_rep:Id=6;Result=Success;");
  const std::string expected =
      bulkHeader("download_file_data_req", 6, "up.bin", "Size=" + std::to_string(content.size()) + ";") +
      "File Downloaded\n" + content;
  ASSERT_TRUE(qxc.waitForBytes(
      ConnKind::Bulk, [&](const std::string& b) { return b.size() >= header.size() + expected.size(); }, kWait));
  // The transfer's thread closes its secure connection before the run ends.
  ASSERT_TRUE(qxtest::waitFor([] { return !qxFileTransferPending(); }, kWait));
  std::vector<qxtest::ConnectionRecord> bulk = qxc.connections(ConnKind::Bulk);
  ASSERT_EQ(bulk.size(), 2u);
  EXPECT_EQ(bulk[1].bytes, expected);
}

// A broken upload over a secure websocket leaves the old file and no temporary one.
TEST(FileTransfer, AnUploadCutShortOverSecureWebsocketLeavesTheOldFile) {
  ShortBulkWait shortWait;
  CollectorRun run(qxtest::CollectorTransport::Wss);
  auto& qxc = run.collector();
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
  const std::string logs = logsDir(run);
  { std::ofstream(logs + "/keep.bin", std::ios::binary) << "the old file"; }
  EXPECT_EQ(replyTo(run, "upload_file_req:Id=9;FileType=logs;FileName=keep.bin;Size=50001;TimeOut=300",
                    "upload_file_rep"),
            "upload_file_rep:Id=9;Result=Success;");
  ASSERT_TRUE(qxc.waitForConnections(ConnKind::Bulk, 1, kWait));
  ASSERT_TRUE(qxc.sendOn(ConnKind::Bulk, 0, binaryContent(20000)));
  EXPECT_TRUE(qxc.waitForLine(ConnKind::Control, qxtest::startsWith("upload_file_rep:Id=9;Result=Error;Output=Uploading Interrupted!"), kWait));
  ASSERT_TRUE(qxtest::waitFor([] { return !qxFileTransferPending(); }, kWait));
  EXPECT_EQ(readWhole(logs + "/keep.bin"), "the old file");
  std::size_t files = 0;
  for (const auto& e : std::filesystem::directory_iterator(logs)) files += e.path().filename().string().find(".upload") != std::string::npos;
  EXPECT_EQ(files, 0u);
}

namespace {

// More than the network holds for a collector that stopped reading.
constexpr std::size_t kStallingSize = 32u << 20;

std::string errorReplyOf(int id, const std::string& output) {
  return "download_file_rep:Id=" + std::to_string(id) + ";Result=Error;Output=" + output;
}

}  // namespace

// While the collector stops reading a download, the file shrinks, grows, or nothing happens: the
// collector gets at most the announced size, and a file removed after a download is removed only
// after all of it went out.
TEST(FileTransfer, ADownloadSendsTheAnnouncedSizeOrEndsInterrupted) {
  ShortBulkWait shortWait;
  SeamAt<int> defaultTimeOut(qxBulkDefaultTimeOutMs, 300);
  CollectorRun run;
  auto& qxc = run.collector();
  const std::string logs = logsDir(run);
  const std::string content = binaryContent(kStallingSize);
  struct Case {
    const char* name;
    const char* fields;            // after Id and FileName
    void (*change)(const std::string& path);
    bool interrupted;              // else exactly the announced bytes go out
    bool timesOut;                 // the collector reads again only after the interruption
  } cases[] = {
      {"shrinks", "TimeOut=30000;DeleteFile=1",
       [](const std::string& path) { std::filesystem::resize_file(path, 1u << 20); }, true, false},
      {"grows", "TimeOut=30000",
       [](const std::string& path) { std::ofstream(path, std::ios::binary | std::ios::app) << "more bytes"; }, false,
       false},
      // Without a TimeOut the sends still have their time limit: the collector cannot keep the transfer.
      {"stays", "DeleteFile=1", [](const std::string&) {}, true, true},
  };
  int id = 20;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = std::string(c.name) + ".bin";
    const std::size_t index = qxc.connections(ConnKind::Bulk).size();
    { std::ofstream(logs + "/" + name, std::ios::binary) << content; }
    qxc.setStalled(ConnKind::Bulk);
    ++id;
    EXPECT_EQ(replyTo(run, "download_file_req:Id=" + std::to_string(id) + ";FileType=logs;FileName=" + name + ";" +
                               c.fields,
                      "download_file_rep"),
              "download_file_rep:Id=" + std::to_string(id) + ";Result=Success;");
    ASSERT_TRUE(qxc.waitForConnections(ConnKind::Bulk, index + 1, kWait));
    c.change(logs + "/" + name);
    if (c.timesOut)
      EXPECT_TRUE(qxc.waitForLine(ConnKind::Control, qxtest::startsWith(errorReplyOf(id, "Downloading Interrupted!")),
                                  kWait));
    qxc.setStalled(ConnKind::Unknown);
    ASSERT_TRUE(qxtest::waitFor([] { return !qxFileTransferPending(); }, kWait));
    const std::string header =
        bulkHeader("download_file_data_req", id, name, "Size=" + std::to_string(kStallingSize) + ";") +
        "File Downloaded\n";
    ASSERT_TRUE(qxc.waitForClosed(ConnKind::Bulk, index, kWait));
    const std::string got = qxc.connections(ConnKind::Bulk).at(index).bytes;
    ASSERT_GE(got.size(), header.size());
    EXPECT_EQ(got.substr(0, header.size()), header);
    EXPECT_EQ(qxc.countLines(ConnKind::Control, qxtest::startsWith(errorReplyOf(id, "Downloading Interrupted!"))),
              c.interrupted ? 1u : 0u);
    if (c.interrupted) {
      EXPECT_LT(got.size(), header.size() + kStallingSize);
      EXPECT_TRUE(std::filesystem::exists(logs + "/" + name));
    } else {
      EXPECT_TRUE(got.size() == header.size() + kStallingSize && got.compare(header.size(), kStallingSize, content) == 0);
    }
  }
}

// A transfer whose thread cannot start is answered with the connection error after its Success,
// and the next request is taken.
TEST(FileTransfer, ATransferThatCannotStartIsAnsweredAndFreesItsSlot) {
  ShortBulkWait shortWait;
  CollectorRun run;
  { std::ofstream(logsDir(run) + "/small.txt", std::ios::binary) << "small"; }
  qxTransferThreadStartFails = true;
  EXPECT_EQ(replyTo(run, "download_file_req:Id=31;FileType=logs;FileName=small.txt", "download_file_rep"),
            "download_file_rep:Id=31;Result=Success;");
  EXPECT_TRUE(run.collector().waitForLine(
      ConnKind::Control, qxtest::startsWith(errorReplyOf(31, "Error occured while making connection")), kWait));
  qxTransferThreadStartFails = false;
  ASSERT_TRUE(qxtest::waitFor([] { return !qxFileTransferPending(); }, kWait));
  EXPECT_EQ(run.collector().connectionCount(ConnKind::Bulk), 0u);
  EXPECT_EQ(replyTo(run, "download_file_req:Id=40;FileType=logs;FileName=small.txt", "download_file_rep"),
            "download_file_rep:Id=40;Result=Success;");
  EXPECT_TRUE(run.collector().waitForBytes(
      ConnKind::Bulk, [](const std::string& b) { return b.size() >= 5 && b.substr(b.size() - 5) == "small"; }, kWait));
}

// The upload checks that only a verified secure connection reaches: the size and the temporary file.
TEST(FileTransfer, UploadSizesAndNamesAreCheckedOverSecureWebsocket) {
  ShortBulkWait shortWait;
  CollectorRun run(qxtest::CollectorTransport::Wss);
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Control, 1, kWait));
  const std::string logs = logsDir(run);
  const std::string u = "upload_file_rep:Id=";
  // A plain name whose temporary name is longer than a file name may be.
  const std::string longName(250, 'n');
  struct Case {
    std::string fields;
    std::string reply;
  } cases[] = {
      {"FileName=a.bin", u + "4;Result=Error;Output=Invalid file size "},
      {"FileName=a.bin;Size=0", u + "4;Result=Error;Output=Invalid file size "},
      {"FileName=a.bin;Size=-5", u + "4;Result=Error;Output=Invalid file size "},
      {"FileName=a.bin;Size=" + std::to_string(QX_MAX_UPLOAD_SIZE + 2), u + "4;Result=Error;Output=Invalid file size "},
      {"FileName=" + longName + ";Size=5", u + "4;Result=Error;Output=Unable to create the file "},
      // The largest size is taken; nothing comes, and the upload ends at its time limit.
      {"FileName=a.bin;TimeOut=300;Size=" + std::to_string(QX_MAX_UPLOAD_SIZE + 1), u + "4;Result=Success;"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fields.substr(0, 60));
    EXPECT_EQ(replyTo(run, "upload_file_req:Id=4;FileType=logs;" + c.fields, "upload_file_rep"), c.reply);
  }
  EXPECT_TRUE(run.collector().waitForLine(
      ConnKind::Control, qxtest::startsWith(u + "4;Result=Error;Output=Uploading Interrupted!"), kWait));
  ASSERT_TRUE(qxtest::waitFor([] { return !qxFileTransferPending(); }, kWait));
  EXPECT_FALSE(std::filesystem::exists(logs + "/a.bin"));
  for (const auto& e : std::filesystem::directory_iterator(logs))
    EXPECT_EQ(e.path().filename().string().find(".upload"), std::string::npos) << e.path();
}

// A plain websocket is not a verified connection: an upload is refused there as over TCP.
TEST(FileTransfer, UploadsOverAPlainWebsocketAreRefused) {
  ShortBulkWait shortWait;
  CollectorRun run(qxtest::CollectorTransport::Ws);
  ASSERT_TRUE(run.collector().waitForConnections(ConnKind::Control, 1, kWait));
  EXPECT_EQ(replyTo(run, "upload_file_req:Id=4;FileType=logs;FileName=new.txt;Size=5", "upload_file_rep"),
            "upload_file_rep:Id=4;Result=Error;Output=Uploads are accepted only over a verified secure connection");
  EXPECT_FALSE(std::filesystem::exists(logsDir(run) + "/new.txt"));
  EXPECT_EQ(run.collector().connectionCount(ConnKind::Bulk), 0u);
}

// The config folder holds the settings file with the project key: a download from it goes out only
// over a secure websocket whose collector certificate was verified. Over TCP and a plain websocket it
// is answered as a file that cannot be read and no bulk connection opens, while a logs download still
// goes; over the verified WSS the file arrives byte for byte and, unlike a logs file, is never removed.
TEST(FileTransfer, ConfigDownloadsGoOnlyOverAVerifiedSecureWebsocket) {
  using qxtest::CollectorTransport;
  for (CollectorTransport transport : {CollectorTransport::Tcp, CollectorTransport::Ws, CollectorTransport::Wss}) {
    SCOPED_TRACE(qxtest::transportName(transport));
    ShortBulkWait shortWait;
    CollectorRun run(transport);
    auto& qxc = run.collector();
    ASSERT_TRUE(qxc.waitForConnections(ConnKind::Control, 1, kWait));
    const std::string settings = "qxProjectKey=pk-0123456789abcdef\n";
    run.agent().agent().home.writeFile("config/qxsettings.conf", settings);
    const std::string config = run.agent().agent().home.agentDir() + "/config/qxsettings.conf";
    ASSERT_EQ(readWhole(config), settings);
    { std::ofstream(logsDir(run) + "/trace.txt", std::ios::binary) << "a log"; }

    const std::string reply = replyTo(run, "download_file_req:Id=9;FileType=config;FileName=qxsettings.conf;DeleteFile=1",
                                      "download_file_rep");
    if (transport != CollectorTransport::Wss) {
      EXPECT_EQ(reply,
                "download_file_rep:Id=9;Result=Error;Output=Download file does not exsist or does not have enough "
                "permission;");
      EXPECT_EQ(qxc.connectionCount(ConnKind::Bulk), 0u);
      if (transport == CollectorTransport::Tcp) {  // (the bulk connection of a websocket run is always secure)
        EXPECT_EQ(replyTo(run, "download_file_req:Id=10;FileType=logs;FileName=trace.txt", "download_file_rep"),
                  "download_file_rep:Id=10;Result=Success;");
        const std::string expected =
            bulkHeader("download_file_data_req", 10, "trace.txt", "Size=5;") + "File Downloaded\na log";
        EXPECT_TRUE(qxc.waitForBytes(ConnKind::Bulk, [&](const std::string& b) { return b == expected; }, kWait));
      }
    } else {
      EXPECT_EQ(reply, "download_file_rep:Id=9;Result=Success;");
      const std::string expected =
          bulkHeader("download_file_data_req", 9, "qxsettings.conf", "Size=" + std::to_string(settings.size()) + ";") +
          "File Downloaded\n" + settings;
      EXPECT_TRUE(qxc.waitForBytes(ConnKind::Bulk, [&](const std::string& b) { return b == expected; }, kWait));
    }
    ASSERT_TRUE(qxtest::waitFor([] { return !qxFileTransferPending(); }, kWait));
    EXPECT_EQ(readWhole(config), settings);
  }
}
