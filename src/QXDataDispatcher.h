// The data send-buffer pool: the one entry through which text records reach
// the data connection.
#pragma once

// Appends one record of `len` bytes to the data pool. Nothing is done while
// no test run is running, or for empty data. The caller keeps its buffer.
void dumpData(char* data, int len);
