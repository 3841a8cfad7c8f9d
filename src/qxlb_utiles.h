// Small process, time and text utilities used throughout the agent core:
// environment lookup, process id, the millisecond clock, tokenizers, the
// percent escapers for record fields and log lines, file status, date-time
// text, trimming, BT-rule helpers and the keyword-file line readers.
#pragma once

#include <apr_file_info.h>
#include <apr_pools.h>

#include <atomic>

#include "qxcore.h"

// Reads the environment variable `env_var_str`. On success stores the value
// in *out_ptr and returns 0. The value is the process environment's own text:
// it is read-only, and a caller that needs to cut or keep it makes a copy.
// When the variable is not set returns 1, leaves *out_ptr untouched and, when
// `error_buf_len` is not 0, writes APR's error text into `error_buf`.
int qxlb_get_env_var_value(const char** out_ptr, const char* env_var_str, char* error_buf, int error_buf_len,
                           apr_pool_t* pool);

int qxlb_get_pid();

// Wall-clock milliseconds since the epoch.
long long my_gettimeofday();
// Test seam: when non-zero, my_gettimeofday returns this value instead of the clock.
extern std::atomic<long long> qxFixedClockMs;

// Splits `buf` in place at any character of `token`; runs of separators count
// as one and give no empty field. Stores at most `max_flds` field starts and
// returns their number.
int qxlb_get_tokens_with_multi_delimiter(char* buf, char** fields, const char* token, int max_flds);

// Splits `read_buf` in place at each occurrence of the separator string
// `token`, keeping empty fields; the rest after the last cut is the last
// field. At most `max_flds` + 1 cuts: `fields` holds `max_flds` + 2 entries.
int tokenize(char* read_buf, char** fields, const char* token, int max_flds);

// Percent escapers: write `msgData` escaped into `sb` of `len` bytes,
// terminated; a null `msgData` writes nothing.
void escapeURLEncoding(char* sb, int len, const char* msgData);         // record fields
void escapeURLEncodingForHttp(char* sb, int len, const char* msgData);  // HTTP values
void replaceCharacterForQXKL(char* sb, int len, const char* msgData);   // application log lines

// The character that the escape starting at position `k` of `BTHeaderName`
// (just after a "%") stands for, or 0. `New_BT` is not used.
char escapeURLDecoding(const char* BTHeaderName, char* New_BT, int k);

// File status with APR's normal information set; 0 when read (also when
// incomplete), else 1.
int qx_stat(const char* file, apr_finfo_t* finfo, apr_pool_t* control_pool_local);

// Local time as YYYYMMDDhhmmss in one static buffer shared by all callers
// (not for two threads at once); "Error" when the local time cannot be read.
char* qxlb_get_cur_date_time();

// Trims white space. `operation`: 1 leading, 2 trailing, 3 both, 7 (or any
// other value) every white-space character. `tampering_mode`: bit 0 with a
// non-null `out_string` trims a copy there (it must hold the whole text),
// else bit 1 trims `string` in place. Returns the trimmed text or NULL.
char* qxlb_remove_whitespaces(char* string, char* out_string, char operation, char tampering_mode);

// 1-based position of the last `c` in `str` (the terminator counts as
// length + 1), -1 when there is none.
int qxlb_indexOf(const char* str, int c);

// With 0 <= offset <= len <= strlen(string): writes at most len - offset - 1
// characters from position `offset` and a terminator into `dest` (nothing at
// all when offset == len); otherwise `dest` is left as it was.
void qxlb_substring(const char* string, int offset, int len, char* dest);

// Code of a BT-rule operation keyword (any case), -1 when unknown.
int setOperationCode(const char* value);

// New heap text (the caller frees it) with the bytes of `str` reversed.
char* qxStrRev(const char* str);

// Copies the next line of the text at *buffer into `line` (cut to size - 1),
// moving *buffer past its line feed (to NULL after the last line). Returns
// "SUCESS", or NULL when the text is used up.
const char* getNextLine(char* line, int size, char** buffer);

// Reads at most 1,023 bytes of the file `filedata` into `file_buf` (1,024
// bytes), terminated. 0, or -1.
int getLineFromFile(const char* filedata, char* file_buf);

// split() is exported: declared in qxcore.h.

// Creates the missing directories of `path`: every component when it ends with "/", else all but
// the last, which names a file. 1 on success, 0 on failure.
int mkdir_ex(const char* path);
