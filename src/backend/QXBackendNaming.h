// Backend naming rules: which parts of a callout's backend description
// (protocol, host, port, URL, database and driver details) make up the
// backend's name, chosen per backend kind by the collector's rules file.
#pragma once

#include <string>
#include <vector>

// One delivered rules file: kind -> part names joined with "_". Never changed once
// published; a new file publishes a new table and retires the old one.
struct QXBackendRuleTable {
  struct Rule {
    std::string kind;
    std::string parts;
  };
  std::vector<Rule> rules;
};

constexpr int QX_BACKEND_RULE_MAX = 1023;
constexpr const char* QX_DEFAULT_BACKEND_RULE = "Host";

// Reads a delivered rules file and makes its table the one in force.
void parseBackendRuleFile(const char* buffer);
// Drops the table in force: every kind falls back to the default rule.
void free_backendNameHashMap();
// Copies the rule of `kind` ("DB", "MQ", "HTTP") into `rule` (`size` bytes), the default
// rule when the table holds none. Lock-free and allocation-free.
void qxBackendRuleOf(const char* kind, char* rule, int size);
// The kind whose rule names the backend of a callout of `type`.
const char* qxBackendKindOf(int type, bool exceptionExit);

// Builds the name of the backend that `buffer` describes by the rule `backendValue` into
// `backendName` (`backend_len` bytes); null when `buffer` is null.
char* settingBackendName(const char* buffer, const char* backendValue, char* backendName, int backend_len);
