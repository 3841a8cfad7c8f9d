// The header-capture keyword state of an instance, as the instance record holds it.
#pragma once

struct qxHttpCapture_t {
  char* hdrListValue;  // last value of the keyword hdrListForValueAsId
};
