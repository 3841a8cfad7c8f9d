#include "support/digest_records.h"

#include <vector>

#include "QXDataDispatcher.h"
#include "QXReportBuffer.h"
#include "base/libkycore/tdigest/tdigest.h"
#include "cdigest/pqlb_cdigest.h"
#include "qx_agent.h"
#include "qxlb_hashMapMethod.h"

namespace qxtest {

std::vector<DigestRecord> digestRecords(const std::string& bytes) {
  std::vector<DigestRecord> out;
  size_t at = 0;
  while (at < bytes.size()) {
    size_t nl = bytes.find('\n', at);
    if (nl == std::string::npos) break;
    std::string line = bytes.substr(at, nl - at);
    at = nl + 1;
    int id = line.rfind("96,", 0) == 0 ? 96 : (line.rfind("121,", 0) == 0 ? 121 : 0);
    if (!id) continue;
    DigestRecord r;
    r.id = id;
    r.header = line;
    size_t colon = line.find(':'), gt = line.rfind('>');
    size_t nameStart = gt != std::string::npos ? gt + 1 : colon + 1;
    size_t nameEnd = id == 96 ? line.find(',', nameStart) : line.find('|', nameStart);
    r.name = line.substr(nameStart, nameEnd - nameStart);
    size_t len = std::stoul(line.substr(line.rfind(',') + 1));
    r.payload = bytes.substr(at, len);
    at += r.payload.size();
    r.closed = at < bytes.size() && bytes[at] == '\n';
    if (r.closed) ++at;
    out.push_back(r);
  }
  return out;
}

static std::string chunkBytes(const nioSettings_t* chunk, int from) {
  return std::string(chunk->buff + from, static_cast<size_t>(chunk->use_len - from));
}

std::string pendingASPoolBytes() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app->bufferWriteLockAS) return "";
  QXMutexGuard write(app->bufferWriteLockAS);
  QXMutexGuard move(app->bufferMoveLockAS);
  std::string out;
  for (nioSettings_t* c = app->readListAS; c; c = c->next) out += chunkBytes(c, c->send_len);
  if (nioSettings_t* current = app->QXBCIAgentBBAS.load()) out += chunkBytes(current, 0);
  return out;
}

double digestCount(const DigestRecord& r) {
  if (r.id == 121) {
    pqlb_cdigest_t* d = pqlb_cdigest_unpack(reinterpret_cast<unsigned char*>(const_cast<char*>(r.payload.data())));
    double n = d ? static_cast<double>(d->count) : -1;
    pqlb_free_cdigest(d);
    return n;
  }
  td_histogram_t* h = td_deserialize(r.payload.data(), r.payload.size(), 100);
  double n = h ? td_total_count(h) : -1;
  td_free(h);
  return n;
}

double digestQuantile(const DigestRecord& r, double q) {
  if (r.id == 121)
    return pqlb_cdigest_get_quantile(reinterpret_cast<unsigned char*>(const_cast<char*>(r.payload.data())), q);
  td_histogram_t* h = td_deserialize(r.payload.data(), r.payload.size(), 100);
  double v = td_value_at(h, q);
  td_free(h);
  return v;
}

std::string reportAfterFullBuffer(char (*report)(char*, int*), std::string* handed) {
  std::vector<char> buf(QX_REPORT_BUFFER_SIZE);
  int len = QX_REPORT_HAND_ON_LIMIT;
  for (int i = 0; i < len; ++i) buf[static_cast<size_t>(i)] = i % 100 == 99 ? '\n' : 'f';
  buf[static_cast<size_t>(len) - 1] = '\n';
  const size_t before = pendingASPoolBytes().size();
  report(buf.data(), &len);
  if (handed) *handed = pendingASPoolBytes().substr(before);
  return std::string(buf.data(), static_cast<size_t>(len));
}

}  // namespace qxtest
