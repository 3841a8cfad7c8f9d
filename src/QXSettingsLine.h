// The line syntax that every settings file shares: "keyword=value" lines, with comment and blank
// lines skipped.
#pragma once

#include <cstdio>

// The value of `keyword` when the line begins with it (in any letter case) and has a value after
// its "=", else null.
char* search_keyword(char* buf, const char* keyword);
// Reads the next line of a settings file into `line` (`size` bytes), skipping
// lines that begin with "#", a blank, TAB, CR or LF, and cuts it at its first
// CR, else LF. Null at the end of the file.
char* qxReadSettingsLine(FILE* fp, char* line, int size);
