// The value tests of the data BT rules (method data, HTTP body): each rule
// kind reads a reported value as a number, a text, a flag or a character,
// and its conditions compare it by operation code (setOperationCode).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "qxbt/qxbt_rule_parser.h"

enum class QXBTValueKind {
  Number,        // decimal 32-bit integers, saturating: EQ NE LT GT LE GE
  Text,          // EQUALS NOT_EQUALS CONTAINS STARTS_WITH ENDS_WITH
  Flag,          // TRUE when the number is not 0, FALSE when it is
  PositiveFlag,  // TRUE when the number is above 0, FALSE when it is 0
  Character,     // EQ NE on the first characters
  Value,         // VALUE: always (the value itself names the BT)
  None,          // no operation holds
};

// Operation codes of rule conditions.
enum QXBTOperation {
  QX_OP_EQUALS = 0, QX_OP_CONTAINS = 1, QX_OP_STARTS_WITH = 2, QX_OP_ENDS_WITH = 3, QX_OP_EQ = 4, QX_OP_NE = 5,
  QX_OP_LT = 6, QX_OP_GT = 7, QX_OP_LE = 8, QX_OP_GE = 9, QX_OP_TRUE = 10, QX_OP_FALSE = 11, QX_OP_NOT_EQUALS = 13,
  QX_OP_INVOCATION = 16, QX_OP_VALUE = 17
};

// Whether operation `op` holds for the reported value `v` against the
// condition's value `c`. INVOCATION holds always where `invocation` allows it;
// an operation that the kind does not have never holds.
bool qxbt_condition_holds(QXBTValueKind kind, bool invocation, int op, std::string_view v, std::string_view c);

// One condition of a data rule: <value>%3A<OPERATION>%3A<BT name>.
struct QXBTDataCondition {
  std::string value;
  int operationCode = -1;
  std::string btName;
  bool empty = false;  // a piece that began with a space: never holds
  int number = 0;      // `value` read as a number, once
};

// A value the host reports, with its reading as a number.
struct QXBTReportedValue {
  explicit QXBTReportedValue(std::string_view v) : text(v), number(qxbt_saturated_int(v)) {}
  std::string_view text;
  int number;
};

// qxbt_condition_holds for a parsed condition, without reading either number again.
bool qxbt_data_condition_holds(QXBTValueKind kind, bool invocation, const QXBTDataCondition& c,
                               const QXBTReportedValue& v);

// The index of the first condition that holds for `value` (empty ones never do), or conditions.size().
size_t qxbt_first_holding_condition(QXBTValueKind kind, bool invocation, const std::vector<QXBTDataCondition>& conditions,
                                    std::string_view value);

enum class QXBTSpacedPiece { Skip, KeepEmpty };

// Splits a condition list (split in place) at "%3B": every condition ends
// with it, so the text after the last separator is not a condition. A piece
// beginning with a space is skipped or kept as an empty condition. False when
// a piece has fewer than 3 parts: the rule is unusable.
bool qxbt_parse_conditions(char* list, QXBTSpacedPiece spaced, std::vector<QXBTDataCondition>* out);
