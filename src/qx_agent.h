// Agent start-up and shutdown.
#pragma once

#include <apr_pools.h>
#include <apr_thread_proc.h>
#include <apr_thread_mutex.h>
#include <apr_hash.h>
#include <apr_network_io.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <vector>

#include "QXASSettings.h"
#include "QXAutoInstrumentation.h"
#include "QXAutoSensorUsingStackTrace.h"
#include "QXBCISettings.h"
#include "QXCServerConfig.h"
#include "QXDigest.h"
#include "QXEnableResourceUrl.h"
#include "QXSQLProcessor.h"
#include "QXExceptionCaptureSettings.h"
#include "QXInterfaceProcessor.h"
#include "QXSocketManager.h"
#include "QXSys.h"
#include "Server.h"
#include "agent_thread.h"
#include "backend/QXBackendMonitor.h"
#include "bt/QXBTManager.h"
#include "bt/QXBTMonitor.h"
#include "control_thread.h"
#include "dynamicDiagnostic/QXDynamicSettings.h"
#include "flowpath/QXFlowpathGenerator.h"
#include "http/QXHttpCapture.h"
#include "http/QXHttpReqRespCaptureSettings.h"
#include "qxcore.h"
#include "QXInstance.h"

void agent_init(const char* pool, int connect_qxc, const char* process_name, const char* agentType,
                const char* agentVersion);
void initializeQXApplicationGlobal();
void QXTraceInit(const char* process_name, const char* pool_name_local);
void qx_check_log_file();
int get_Previous_Date();
int kylb_encode_base64_ex(const unsigned char* input, int input_length, unsigned char* output, int output_size);

int read_env_var();
int read_conf_file();
void initializeProxyStruct();
int readQXProxyConfig();

// ---- Configuration readers ----

int isValidStackSize(int size);
void FREE_PROPFILELIST(apr_hash_t* propfilelist);

// Collector protocol list ("WSS:443,TCP:7892"; at most 10 items).
constexpr int QX_PROTOCOL_NONE = 0;
constexpr int QX_PROTOCOL_TCP = 1;
constexpr int QX_PROTOCOL_WS = 2;
constexpr int QX_PROTOCOL_WSS = 3;
void upDateAgentSupportedProtocolData(char* list);
void updateANYAgentSupportedProtocolData(int code);
void setSupportedProtocolArray(int code);
// Copies the text before the field's first ":" into `name` (1,024 bytes) and
// returns the text after it; null when there is no ":".
char* split_key_value_colon(char* field, char* name);

// Settings files share one line syntax; `conf_file` is the settings-file path.
extern char conf_file[1024];
char* search_keyword(char* buf, const char* keyword);
// Reads the next line of a settings file into `line` (`size` bytes), skipping
// lines that begin with "#", a blank, TAB, CR or LF, and cuts it at its first
// CR, else LF. Null at the end of the file.
char* qxReadSettingsLine(FILE* fp, char* line, int size);
int check_file_size_of_qxsetting_files(int flag);

struct processInfoStruct_t {
  char* processName;
  int type;  // the process is proxy-enabled
};
extern processInfoStruct_t* processInfoStruct;
extern int total_process_entries;
void readProcessConfFile();
int checkProcessNameInfo(const char* pool_name_local);

// ---- Tags and attributes ----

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

constexpr int QX_TAG_TEXT_MAX = 254;

struct QXTag_t {
  char* tagName;
  char* tagField;
  char* name_space;
  char* tagParam;
  char* resolvedValue;
  int c_file;  // 0 first to name its parameter, 1 named before, 2 filled by a shared properties read
};

// Which script a tag runs.
enum qx_tag_script { QX_SCRIPT_SYSTEM, QX_SCRIPT_AWS, QX_SCRIPT_GCP, QX_SCRIPT_AZURE, QX_SCRIPT_PARAM };

// Kind of a tag's parameter file.
constexpr int QX_FILE_UNKNOWN = 0;
constexpr int QX_FILE_PROPERTIES = 1;
constexpr int QX_FILE_JSON = 2;
constexpr int QX_FILE_SCRIPT = 3;

// Releases a tag with its texts.
void freeTag(QXTag_t* tag);
// The records of a tag table, in the table's order.
std::vector<QXTag_t*> qxTagsOf(apr_hash_t* list);
void ParseTags(char* text, apr_hash_t* list, apr_hash_t* propfilelist);
void processTags(apr_hash_t* list);
int TagExistsinStaticList(const char* name);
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

// Test seam: the length of one shutdown wait step (1,000 ms for hosts).
extern std::atomic<int> qxShutdownStepMs;
// Test seam: proxy-client mode is taken from the configuration (off for hosts until the agent
// proxy server is available: a configured mode is refused and the agent reports to the collector itself).
extern std::atomic<bool> qxProxyClientModeAvailable;
