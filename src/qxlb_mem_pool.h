// The pool of transaction states: blocks of 64, a free list and a busy list.
#pragma once

#include "flowpath/QXPerThreadData.h"

constexpr int QX_TLS_BLOCK_SIZE = 64;

QXPerThreadData_t* create_tls_pool(int busyCount);
