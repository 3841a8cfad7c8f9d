#include "qx_span.h"

std::atomic<unsigned> arSpanType[SPAN_TYPE_COUNT] = {};
