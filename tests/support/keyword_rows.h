// Reading the members that rows of the keyword table write, by the row alone.
#pragma once

#include "Server.h"

namespace qxtest {

// The block a member row writes (of the current instance, or the process-wide
// application-log settings); null for parser rows.
char* blockOfRow(const keywordsInfo& row);
// A numeric member row's member, read in its own width.
long double memberValue(const keywordsInfo& row);

}  // namespace qxtest
