// Agent identity and collector settings of an instance: who the agent is,
// how its collectors are reached, its registration lines, tags and attributes.
#pragma once

#include <apr_hash.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "QXBCISettingRecord.h"

// Default SaaS collector host; a setting, overwritten by the environment or settings file.
constexpr const char* QX_DEFAULT_SAAS_HOST = "saas.torvelan.com";

void QXBCISettingInit();
void QXBTErrorArrayInit();

// ---- Text setters: each stores its own copy and releases the text it replaces ----
void setAgentType(const char* value);
void setAgentVersion(const char* value);
void setAgentAppName(const char* value);
void setEndPointPrefix(const char* value);
void setTierAttr(const char* value, const char* keyword, int kwIdx);
void setProjKey(const char* value);
// No text stores "NA"; `value` may be the stored token itself.
void setAuthtoken(const char* value);

// Names with an "_"-encoded twin; also the parsers of the keywords tierName,
// qxAppServerHost and appName (keyword and index unused).
void setTierName(const char* tier, const char* keyword, int kwIdx);
void setAppServerName(const char* server, const char* keyword, int kwIdx);
void setAppName(const char* instance, const char* keyword, int kwIdx);

// ---- Numeric setters ----
void setQXCPort(int port);
void setQXC_TCP_Port(int port);  // the TCP port is qxcPort
void setQXC_WS_Port(int port);
void setQXC_WSS_Port(int port);
void setStackSize(int size);
void setBCIPort(int port);
void setLastModifiedDate(int64_t value);
void setPrevEditedSize(int64_t value);
void setPastLogTime(const char* value);
void setProtoVer(const char* value);
void setAutoScalingMode(int mode);

// ---- Collector address ----
int validate_number(const char* text);
// May cut `text` apart: callers pass a copy.
int validate_ip(char* text);
int checkQXCHost(const char* host);
void setQXCHost(const char* host);
void resetQXCHostAndPort();
void setSaasHostPort(const char* text);

void getMachineType();

// ---- Getters: stored texts, owned by the record ----
const char* getTierName();
const char* getencodedTierName();
const char* getAppServerName();
const char* getencodedAppServerName();
const char* getAppName();
const char* getencodedAppName();
int getTierID();
int getServerID();
int getAppID();
char* getServerIP();

// ---- Static tag lists ----
void FREE_HASHLIST(apr_hash_t* list);
void FREE_STATIC_DATA();

// ---- Tags and attributes JSON ----
void InitializeTagEncodeArray();
void EncodeTagsandAttributes(char* text);
void swapTags(char** a, char** b);
void sortTags(char** keys, char** values, int n);
// Compact JSON object of string members, in the given order (an equal key
// replaces the earlier member in its place; a member whose key or value is
// not valid UTF-8 is left out). Empty on failure.
std::string qxTagPairsToJson(char* const* keys, char* const* values, int n);
// New heap text (the caller frees it) or null.
char* convertTagsToJson(apr_hash_t* list, int adddefaulttags);

// ---- Registration lines ----
constexpr int QX_REQ_MESSAGE_SIZE = 2048;
void setControlConnectionReqMessage();
// Held while the data or auto-sensor request line is formatted from the agent's names
// and collector address, and while a re-route changes them on the control thread.
std::mutex& qxConnectionIdentityLock();
void setControlDataReqMessage();
void setControlAutoSensorReqMessage();
// The first line of a discovery connection to the proxy into `buf` (QX_REQ_MESSAGE_SIZE bytes): the
// agent's identity fields as on its data connection, then the action and the discovery id; its length.
int32_t qxFormatProxyDiscoveryLine(char* buf, const char* connId);
// The key of the token in the SaaS reply and the registration line.
constexpr std::string_view QX_SAAS_TOKEN_KEY = "authtoken";
// True when a field of a line names `key`: it begins with it, in any case.
// The SaaS reply is read by this rule, and the log masks by it.
bool qxFieldNamesKey(std::string_view field, std::string_view key);
// A copy of a line fit for the trace log: the value of every field that
// names the token or the project key (fields begin the line or follow a
// ";" or ":") is masked.
std::string qxMaskCredentials(std::string_view line);

// Test seam: the operating-system release file ("/etc/os-release").
extern const char* qxOsReleasePath;

struct QXProxyInstance_t;
// Whether the instance's agent type is `type`, in any letter case.
bool qxAgentTypeIs(const QXProxyInstance_t* app, const char* type);
