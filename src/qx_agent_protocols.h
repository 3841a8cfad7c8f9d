// The collector transports the agent offers, from the protocol lists of the
// environment and the settings file.
#pragma once

// Collector protocol list ("WSS:443,TCP:7892"; at most 10 items).
constexpr int QX_PROTOCOL_NONE = 0;
constexpr int QX_PROTOCOL_TCP = 1;
constexpr int QX_PROTOCOL_WS = 2;
constexpr int QX_PROTOCOL_WSS = 3;
void upDateAgentSupportedProtocolData(char* list);
void updateANYAgentSupportedProtocolData(int code);
void setSupportedProtocolArray(int code);
// The code of a transport word ("TCP", "WS", "WSS"); QX_PROTOCOL_NONE for any other text.
int qxProtocolCode(const char* word);
// Copies the text before the field's first ":" into `name` (1,024 bytes) and
// returns the text after it; null when there is no ":".
char* split_key_value_colon(char* field, char* name);
