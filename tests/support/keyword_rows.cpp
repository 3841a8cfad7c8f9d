#include "support/keyword_rows.h"

#include <cstdint>
#include <cstring>

#include "QXLogDispatcher.h"
#include "qx_agent.h"

namespace qxtest {

char* blockOfRow(const keywordsInfo& row) {
  QXProxyInstance_t& a = *QXProxyInstance;
  const struct {
    qxKeywordSetter writer;
    void* block;
  } blocks[] = {{fill_server_info, &a.server},
                {fill_QXSys_info, &a.QXSys},
                {fill_QXBCISetting_info, &a.QXBCISetting},
                {fill_QXAutoInstrumentation_info, &a.qxAutoInstrumentation},
                {fill_QXFlowpathGenerator_info, &a.QXFlowpathGenerator},
                {fill_QXInterfaceProcessor_info, &a.QXInterfaceProcessor},
                {fill_qxAppLogStruct_info, &qxAppLogStruct}};
  for (const auto& b : blocks)
    if (b.writer == row.setter) return static_cast<char*>(b.block);
  return nullptr;
}

long double memberValue(const keywordsInfo& row) {
  const char* at = blockOfRow(row) + row.offset;
  if (qxIsRealRow(row)) {
    double d;
    std::memcpy(&d, at, sizeof d);
    return d;
  }
  switch (row.length) {
    case 1: {
      int8_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case 2: {
      int16_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    case 4: {
      int32_t v;
      std::memcpy(&v, at, sizeof v);
      return v;
    }
    default: {
      int64_t v;
      std::memcpy(&v, at, sizeof v);
      return static_cast<long double>(v);
    }
  }
}

}  // namespace qxtest
