// The naming step of the global rule: a request's URL, query string, method
// and header value become its BT name.
#pragma once

struct QXBTGlobalRule;

// Writes the BT name of a request by `rule` into btName (at most size - 1
// characters) and returns btName; null, with btName untouched, when the rule
// names nothing. A null rule names "Others". Request data in the name is
// escaped as record fields are. The inputs are not changed.
char* execute_global_rule(const QXBTGlobalRule* rule, const char* uri, const char* param, const char* method,
                          const char* header, char* btName, int size);

// execute_global_rule with the current instance's global rule.
char* qxbt_execute_global_rule(const char* uri, const char* param, const char* method, const char* header,
                               char* btName, int size);

// The segments name of `url` by the current global rule (at most len - 1 characters, not escaped).
void get_bt_name_from_url(const char* url, char* btName, int len);

// A new heap text (the caller frees it) with the value of the current global
// rule's parameter in the query string `param`, or null.
char* get_param_value(const char* param);
