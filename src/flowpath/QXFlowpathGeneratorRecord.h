// The flowpath generator settings of an instance, as the instance record holds them.
#pragma once

struct QXFlowpathGenerator_t {
  int maxCharactersInSeqBlob;  // the blob is sent as record 3 once it holds this many characters
};
