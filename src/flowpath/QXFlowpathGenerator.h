// The flowpath generator: flowpath instance ids and their masks.
#pragma once

struct QXFlowpathGenerator_t {
  int maxCharactersInSeqBlob;
};

// Splits `read_buf` in place at each `token`, at most `max_flds` times;
// fields 0 to the result are filled (`fields` holds max_flds + 1 entries),
// the last one holding the rest. Returns the number of separators found.
int tokenize_flowpathmasks(char* read_buf, char** fields, const char* token, int max_flds);
// Keyword value of qxFlowpathMasks: "unused%20timeStampMask%20seqNoDigits%20seqNumMask"
// (masks hexadecimal). Splits the text in place.
void parse_flowpath_mask(char* qxflowpathMask);
