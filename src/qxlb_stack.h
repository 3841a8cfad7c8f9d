// The item stack of the public header (KY_STACK): copies of items of varying
// size, last in first out. A slot keeps its buffer after a pop, and a later
// push whose item fits reuses it, so a stack filled and emptied over and over
// stops allocating.
#pragma once

#include "qxcore.h"

constexpr int QX_STACK_GROWTH = 64;  // slots added whenever every slot is in use
