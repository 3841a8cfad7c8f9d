// Readers of keyword values: the numbers, bounds and copies that every
// keyword setter of the settings blocks goes through, and the split of a
// "keyword=value" field.
#pragma once

#include <cstddef>

// Room for a keyword name taken from a command field (longer names are cut).
constexpr size_t QX_KEYWORD_BUFFER_SIZE = 1024;
// Longest piece of a refused value shown in its trace line.
constexpr int QX_KEYWORD_LOGGED_VALUE_MAX = 200;

// Copies the name before the first "=" of `field` into `keyword` (cut to
// keywordSize - 1) and returns the text after it; null (keyword untouched)
// when there is no "=" or an argument is null.
const char* split_key_value(const char* field, char* keyword, size_t keywordSize = QX_KEYWORD_BUFFER_SIZE);

// A decimal number read the way atoll reads it (leading blanks, a sign,
// digits to the first other character; no digits give 0; saturates).
long long qxKeywordLong(const char* value);
// The same, held within the range of an int.
int qxKeywordInt(const char* value);
// The checked reader every numeric keyword goes through: the value read as
// qxKeywordLong reads it, accepted when it neither overflows nor leaves
// [minimum, maximum]. A refused value logs "Previous value will be used" and
// leaves *out untouched. True when accepted.
bool qxKeywordNumber(const char* keyword, const char* value, long long minimum, long long maximum, long long* out);
// The same for a floating-point value (strtod; text that is not a number
// reads 0); infinities and NaN are refused.
bool qxKeywordDouble(const char* keyword, const char* value, double minimum, double maximum, double* out);
// Stores the value's number in *target when it lies in [minimum, maximum];
// otherwise logs the refusal and keeps the previous value. True when stored.
bool qxAcceptKeywordInt(const char* keyword, const char* value, int minimum, int* target);
bool qxAcceptKeywordInt(const char* keyword, const char* value, int minimum, int maximum, int* target);
// Copies a keyword value into a working buffer for splitting; a value that
// does not fit is refused with a log line (false).
bool qxCopyKeywordValue(const char* keyword, const char* value, char* buf, size_t size);
// The trace line of a refused keyword value: the previous value stays.
void qxRefuseKeywordValue(const char* keyword, const char* value, const char* reason);
