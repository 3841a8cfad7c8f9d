// The method monitor: per-method counters reported every interval.
#pragma once

// Keyword qxVectorSeparator: separator of monitor vector names.
void setQXVectorSeperator(const char* value, const char* keyword, int kwIdx);
