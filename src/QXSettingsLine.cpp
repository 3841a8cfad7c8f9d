#include "QXSettingsLine.h"

#include <strings.h>

#include <cstring>

#include "qx_agent_readers.h"

char* qxReadSettingsLine(FILE* fp, char* line, int size) {
  while (std::fgets(line, size, fp)) {
    if (line[0] == 0 || std::strchr("# \t\n\r", line[0])) continue;
    cutAtLineEnd(line);
    return line;
  }
  return nullptr;
}

char* search_keyword(char* buf, const char* keyword) {
  if (!buf || !keyword) return nullptr;
  if (strncasecmp(buf, keyword, std::strlen(keyword)) != 0) return nullptr;
  char* eq = std::strchr(buf, '=');
  if (!eq || eq[1] == 0) return nullptr;
  return eq + 1;
}
