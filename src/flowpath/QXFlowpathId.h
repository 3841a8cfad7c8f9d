// Flowpath instance ids: their bit layout from the collector's masks, and a
// random byte.
#pragma once

long long generate_flowpath_instance();
// Reads a qxFlowpathMasks value (split in place); fewer than four fields keep the masks as they are.
void parse_flowpath_mask(char* qxflowpathMask);
// Splits `read_buf` in place at each `token`; returns the separators consumed, at most `max_flds`.
// `fields` needs `max_flds` + 1 entries.
int tokenize_flowpathmasks(char* read_buf, char** fields, const char* token, int max_flds);
// One random byte, 0 to 255.
int randomNum();
