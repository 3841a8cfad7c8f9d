// Tags and attributes of the settings: their parsing and the resolution of
// their values (environment, settings files, property and JSON files, scripts).
#pragma once

#include <apr_hash.h>

#include <cstdio>
#include <vector>

#include "QXTagRecord.h"

enum qx_tag_namespace {
  namespace_inline = 0,
  namespace_http_url_query_param = 1,
  namespace_http_request_headers = 2,
  namespace_http_response_headers = 3,
  namespace_notused1 = 4,
  namespace_json = 5,
  namespace_enviournment = 6,
  namespace_qxs = 7,
  namespace_propfile = 8,
  namespace_kubernetes = 9,
  namespace_aws = 10,
  namespace_gcp = 11,
  namespace_ms_azure = 12,
  namespace_system = 13,
};


// Which script a tag runs.
enum qx_tag_script { QX_SCRIPT_SYSTEM, QX_SCRIPT_AWS, QX_SCRIPT_GCP, QX_SCRIPT_AZURE, QX_SCRIPT_PARAM };

// Kind of a tag's parameter file.
constexpr int QX_FILE_UNKNOWN = 0;
constexpr int QX_FILE_PROPERTIES = 1;
constexpr int QX_FILE_JSON = 2;
constexpr int QX_FILE_SCRIPT = 3;

void ParseTags(char* text, apr_hash_t* list, apr_hash_t* propfilelist);
void processTags(apr_hash_t* list);
int TagExistsinStaticList(const char* name);
// In the proxy process: 1 when the tags or the attributes JSON text that the current instance's
// registration carried has the name as a member ("<name>":), else 0. Never 1 in an agent process.
int TagExistsinStaticListProxy(const char* name);
// Set by the proxy when the library loads: whether the current instance's registration's tags or
// attributes JSON text holds `member` ("\"<name>\":").
extern bool (*qxRegistrationHoldsMember)(const char* member);
int searchTagKey(const char* name, apr_hash_t* list);
qx_tag_namespace getnamespace(const char* text);
void QXInlineResolve(QXTag_t* tag);
void QXEnvTagResolve(QXTag_t* tag);
void QXPQXSResolve(QXTag_t* tag);
void QXPropfileResolve(QXTag_t* tag, apr_hash_t* list);
void QXSystemResolve(QXTag_t* tag);
void resolvejson(QXTag_t* tag);
void QXawsResolve(QXTag_t* tag, apr_hash_t* list);
void QXk8sResolve(QXTag_t* tag, apr_hash_t* list);
void QXCloudGCPResolver(QXTag_t* tag, apr_hash_t* list);
void QXAZUREResolver(QXTag_t* tag, apr_hash_t* list);
char* search_keyword_propfile(const char* text, const char* key);
int hasAPI(QXTag_t* tag);
char* OSTag();
void resolveScript(QXTag_t* tag, qx_tag_script script);
char* scriptRes(const char* script, const char* argument, int passEnvName);
int filetype(const char* path);
int ColPresent(FILE* fp);
