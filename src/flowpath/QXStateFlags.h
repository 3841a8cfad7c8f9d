#pragma once

// Bits of a transaction's bitFlags besides the BT override's (1, qxbt/QXMethodDataBT.h).

// A replayed transaction: its CPU times are the agent's, given with its end and exit frames.
constexpr int QX_CPU_FROM_AGENT_FLAG = 2;
