// Stand-ins for the identity setters that the keyword table binds, until the
// identity settings provide them.
#include <cstdlib>
#include <cstring>

#include "QXBCISettings.h"
#include "QXSys.h"
#include "qx_agent.h"
#include "qxlb_codec.h"

static void setNameWithEncodedCopy(char** name, char** encoded, const char* value) {
  if (!value) return;
  qxSetText(name, value);
  size_t underscores = 0;
  for (const char* p = value; *p; ++p) underscores += *p == '_';
  size_t size = std::strlen(value) + 4 * underscores + 1;
  std::free(*encoded);
  *encoded = static_cast<char*>(std::calloc(1, size));
  if (*encoded) encoded_with_underscore(*encoded, static_cast<int>(size), value);
}

void setTierName(const char* value, const char* keyword, int kwIdx) {
  if (QXProxyInstance_t* app = qxCurrentInstance())
    setNameWithEncodedCopy(&app->QXBCISetting.tierName, &app->QXBCISetting.encodedtierName, value);
}

void setAppServerName(const char* value, const char* keyword, int kwIdx) {
  if (QXProxyInstance_t* app = qxCurrentInstance())
    setNameWithEncodedCopy(&app->QXBCISetting.appServerName, &app->QXBCISetting.encodedappServerName, value);
}
