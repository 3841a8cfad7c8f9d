/*
 * qxcore: the native core of the qexalon application-performance agent.
 *
 * A language agent loads libqxcore.so into the application it monitors,
 * calls qx_init2() once, and then, on the application's own threads, wraps
 * every traced request in qx_bt_begin()/qx_bt_end(), every instrumented
 * method in qx_method_entry()/qx_method_exit(), and every outbound database
 * or HTTP call in the callout pairs. Everything the library records leaves
 * the process on its collector connections.
 *
 * Texts returned to the host are heap buffers released with
 * sdk_free_memory(). A BT handle is dead after qx_bt_end().
 */
#ifndef QXCORE_H
#define QXCORE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QX_EXPORT __attribute__((visibility("default")))
#else
#define QX_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

typedef void* qxBTHandle;
typedef void* qxIPCallOutHandle;

/* ---- Process-wide data ---- */

/* Set by the host before start-up in a proxy process. */
QX_EXPORT extern int startedWithExc;
/* Above 0: allocating code writes MEMORY lines into the trace log. */
QX_EXPORT extern int qx_mem_trace_level;
/* 1 once qx_init2() has created the API state. */
QX_EXPORT extern int initializeSDK;
/* API log threshold: 1 DEBUG, 2 INFO, 3 WARNING, 4 CRITICAL, 5 ERROR. */
QX_EXPORT extern int sdk_log_level;

/* ---- Start-up, shutdown, API log ---- */

QX_EXPORT void qx_init(void);
QX_EXPORT void qx_init_sdk(const char* logfile_name);
QX_EXPORT void qx_init2(const char* agent_type, const char* logfile_name, const char* agent_Version,
                        const char* agent_name);
QX_EXPORT void qx_free(void);
QX_EXPORT void dumpLog(const char* text);
QX_EXPORT void agent_shutdown(void);

/* ---- Agent side of a local proxy server ---- */

struct controlSocketBuffer_t;
/* QX_ENABLE_PROXY_SERVER, when set, gives the current instance's proxy switch. */
QX_EXPORT void checkEnableProxyAgent(void);
/* proxyPort of $home/config/proxysetting.conf: 0 found, 1 absent, -1 unreadable. */
QX_EXPORT int read_proxy_conf_file(void);
/* Prepares a fresh line buffer (its old buffer, if any, is not released). */
QX_EXPORT void agentSockBufInit(struct controlSocketBuffer_t* agenBufferInfo);
/* Logs and drops the buffer's complete lines; an unfinished tail moves to the front. */
QX_EXPORT void processAgentConnectionMessage(struct controlSocketBuffer_t* localctrlBufInfo);
/* In proxy-client mode: tells the proxy that method `ExceptionMethodName` of transaction
 * `flowPathInstance` was left by an exception (`ExceptionExitType`, with the backend it called).
 * The frame joins the data connection's pool; without room it is dropped and counted. */
QX_EXPORT void qxMethodExitExceptionEncode(long long flowPathInstance, const char* ExceptionMethodName,
                                           const char* ExceptionBackendName, long long threadId,
                                           int ExceptionExitType);

/* ---- Transactions, methods and callouts ---- */

QX_EXPORT qxBTHandle qx_bt_begin(const char* bt_name, const char* correlation_header, const char* qxcookie,
                                 const char* yvcookie, const char* btHeaderValue, const char* fpinstance);
QX_EXPORT int qx_bt_end(qxBTHandle bt_handle, int status_code, int tracerequest, char** strSpan);
QX_EXPORT void qx_method_entry(qxBTHandle bt_handle, const char* method);
QX_EXPORT void qx_method_exit(qxBTHandle bt_handle, const char* method, char** strSpan);
QX_EXPORT int qx_ip_db_callout_begin(const char* mName, qxBTHandle bt_handle, const char* db_query,
                                     const char* DBQueryParam);
QX_EXPORT int qx_ip_db_callout_end(const char* mName, const char* backendName, qxBTHandle bt_handle,
                                   char** strSpan);
QX_EXPORT int qx_ip_http_callout_begin(const char* mName, qxBTHandle bt_handle, const char* url);
QX_EXPORT int qx_ip_http_callout_end(const char* mName, const char* backendName, qxBTHandle bt_handle,
                                     char** strSpan);
QX_EXPORT void qx_bt_store(qxBTHandle bt_handle, const char* unique_bt_id);
QX_EXPORT qxBTHandle qx_bt_get(const char* unique_bt_id);
QX_EXPORT int qx_bt_add_error(qxBTHandle bt_handle, int err_level, const char* message, int mark_bt_as_error);
QX_EXPORT uintptr_t bt_handle_to_int(qxBTHandle handle);
QX_EXPORT uintptr_t ip_handle_to_int(qxIPCallOutHandle handle);
QX_EXPORT qxBTHandle bt_int_to_handle(uintptr_t value);
QX_EXPORT qxIPCallOutHandle ip_int_to_handle(uintptr_t value);
QX_EXPORT void sdk_free_memory(void* text);

/* ---- Trace context, cross-tier correlation and thread callouts ---- */

/* Hands the request ("req") or response headers of a transaction in: "name$value" entries separated by DEL
 * (0x7F). Incoming W3C and B3 trace context is read from the request's. */
QX_EXPORT void sdk_httpReqRespWrapper(qxBTHandle bt_handle, const char* buffer, const char* type, int status_code);
/* The capture levels in force: request 0 to 3 (3 sends the request headers), response 0 to 2. */
QX_EXPORT int getHttpReqCaptureLevel(void);
QX_EXPORT int getHttpRespCaptureLevel(void);
/* Gives the values of the value-as-id headers of the header list file in a "name=value&..." buffer
 * their ids ahead of the capture (the buffer is split in place). */
QX_EXPORT void parseBufferAndGenerateHttpHeaderValueid(void* bt_handle, char* buffer);
/* The traceparent for an outgoing call, freed with sdk_free_memory(); NULL without trace context. Inside a
 * callout it names the callout's span, outside one the transaction's. */
QX_EXPORT char* sdk_get_otl_traceparent(qxBTHandle bt_handle);
/* The transaction's tracestate, owned by the transaction until it ends; with trace context on it is made
 * first, like the ids, when none is stored; NULL when it has none. */
QX_EXPORT const char* sdk_get_otl_tracestate(qxBTHandle bt_handle);
/* The "name:value" lines of every enabled trace-context header, freed with sdk_free_memory(); their span ids
 * are those of sdk_get_otl_traceparent(). */
QX_EXPORT char* sdk_get_propagation_header(qxBTHandle bt_handle);
/* The correlation string for an outgoing call, owned by the transaction until it ends. */
QX_EXPORT const char* get_custom_qx_header(qxBTHandle bt_handle);
/* Records that the transaction hands work to thread `threadId` and prepares that thread's state. */
QX_EXPORT qxBTHandle setObjForThreadCallOut(qxBTHandle bt_handle, long long threadId);
/* The state prepared for thread `threadId` (its handle goes stale once cleaned), or NULL. The handle is
 * opaque: the host compares it, it never dereferences it nor hands it to another call. At most 2,048 child
 * states are held: a new thread id beyond them gets none until some are cleaned. */
QX_EXPORT void* getThreadIdToThreadLocal(long long threadId);
QX_EXPORT void cleanThreadIdToThreadLocal(long long threadId);
/* Sends a stack trace of the host to the collector. */
QX_EXPORT void dumpStackTraceData(const char* stacktrace);

/* ---- Callbacks of the host ----
 * Registered once at start-up; the library calls them later on its own threads (mostly the control
 * thread). Registering again replaces the function. */

typedef int (*callback_func)(const char* keyword_name, long long keyword_value, const char* keyword_value_string,
                             const char* file_data, const char* unused1, const char* unused2);
typedef void (*test_status)(int running);
typedef void (*Goroutine_status)(int on);
typedef char* (*thread_dump_func)(void);
typedef int (*mtx_lock_func)(const char* what, const char* argument, int value);
typedef int (*heap_dump_func)(const char* file_name);
typedef void (*GC_status)(int on);
/* A changed keyword forwarded by the library. Returns 0. */
QX_EXPORT int register_callback_for_agent(callback_func callback);
/* Forwards a keyword to the registered keyword callback: its name, value, value text and file data, and two
 * empty texts for the last two. The library calls it when the collector changes a setting. Returns 0. */
QX_EXPORT int callback_function_sdk(const char* keyword_name, long long keyword_value,
                                    const char* keyword_value_string, const char* file_data, void* unused1,
                                    void* unused2);
/* 1 when a test run starts, 0 when it stops. After start-up also makes <agent home>/.cache/. Returns 0. */
QX_EXPORT int register_test_status_for_agent(test_status callback);
QX_EXPORT int register_Goroutines_status_for_agent(Goroutine_status callback);
/* Stores the thread-dump callback; after start-up then tells the registered session-cookie,
 * real-user-monitoring cookie and test-status callbacks the current settings, in that order. */
QX_EXPORT void register_thread_dump_callback(thread_dump_func callback);
QX_EXPORT void register_mutex_lock_callback(mtx_lock_func callback);
QX_EXPORT void register_heap_dump_callback(heap_dump_func callback);
QX_EXPORT int register_GC_status_for_agent(GC_status callback);
/* Asks the heap-dump callback for a dump into the file named by "FileName=<name>" (ended by ";" or
 * the end of the line; the line is changed in place) and reports the result to the collector. */
QX_EXPORT void handleHeapDump(char* request);
/* Ships the first 131,072 bytes of a heap-dump file to the collector on a bulk connection. */
QX_EXPORT void SendHeapDumpResponse(char* file_path);
/* Called by the host when its lock-profiling session has written both result files: they go to
 * the collector, each on a bulk connection of its own. `status` is not used. */
QX_EXPORT void SendMutexLockResponse(const char* json_file, const char* properties_file, int status);
/* The process's short program name and the agent's build text; owned by the library. */
QX_EXPORT const char* sdk_getAppName(void);
QX_EXPORT const char* sdk_getQxBuild(void);
/* Writes the host's garbage-collection report; an empty report writes nothing. */
QX_EXPORT void sdk_sendGCReport(int record_id, const char* report);

/* ---- Session cookie ---- */

typedef void (*qx_cookie_func)(const char* cookie_name, const char* domain, int header_in_response, int mpos,
                               long long idle_timeout_secs);
typedef void (*yv_cookie_func)(const char* cookie_name);
/* Called on the control thread whenever the collector sets the session-cookie settings. */
QX_EXPORT void register_qx_cookie_callback(qx_cookie_func callback);
QX_EXPORT void register_yv_cookie_callback(yv_cookie_func callback);
/* The session cookie value for the response, freed with sdk_free_memory(); NULL while sessions are off. */
QX_EXPORT char* sdk_getQXSessionCookie(qxBTHandle bt_handle);
/* "flowpathId_testRun_category" for the response header, freed with freePtr(); NULL while it is off. */
QX_EXPORT char* getCustomHeader(qxBTHandle bt_handle);
QX_EXPORT void freePtr(char* ptr);
QX_EXPORT int enableYVQXSession(void);
QX_EXPORT int enableKLQXSession(void);
QX_EXPORT int getArgValueForCustomLog(const char* methodName);
/* Logs every request key and its transaction (working with a local proxy server), at flowpath trace level 1. */
QX_EXPORT void traverseqxTDhash(void);
/* Settings texts stay owned by the library (valid for a grace period after the collector replaces them). */
QX_EXPORT const char* getQXSessionCookieName(void);
QX_EXPORT const char* getXSessionCookieName(void);
QX_EXPORT const char* getCookieDomainName(void);
QX_EXPORT int setCookieOnResponseCommit(void);
QX_EXPORT int setHeaderInResponse(void);
QX_EXPORT int getMethodEntryDepth2SetCookie(void);
QX_EXPORT int getMethodExitDepth2SetCookie(void);
QX_EXPORT int getCookieMethodPosition(void);
QX_EXPORT const char* getYVSessionCookieName(void);

/* ---- Application log lines for the log-analytics server ---- */

/* While a run is on and the collector has switched the transfer on: queues the
 * line (with the transaction's topology suffix when that is on). Never waits
 * on the network. */
QX_EXPORT void sdk_dumpLogMessage(qxBTHandle bt_handle, const char* log_message);
/* The transaction's topology and flowpath suffix, freed with sdk_free_memory();
 * NULL when no run is on, the handle is dead or the suffix is switched off. */
QX_EXPORT char* sdk_getTopoFpStr(qxBTHandle bt_handle);
/* The application-log transfer switch the collector set. */
QX_EXPORT int setEnableQXKLDataTransferForPH(void);

/* ---- Trace log writers for the host ---- */

QX_EXPORT int getTraceLevel(void);
QX_EXPORT void qxlb_mt_trace_log_win(int level, const char* thread_name, long long thread_id, const char* module,
                                     const char* severity, const char* src_file, int line, const char* function,
                                     const char* format, ...) __attribute__((format(printf, 9, 10)));
QX_EXPORT void qxlb_mt_trace_log_win_hs(int level, const char* thread_name, long long thread_id,
                                        const char* module, const char* severity, const char* src_file, int line,
                                        const char* function, const char* format, ...)
    __attribute__((format(printf, 9, 10)));
QX_EXPORT void qxlb_mt_trace_log_win_ad(int level, const char* thread_name, long long thread_id,
                                        const char* module, const char* severity, const char* src_file, int line,
                                        const char* function, const char* format, ...)
    __attribute__((format(printf, 9, 10)));
QX_EXPORT void qxlb_mt_trace_log_win_pc(int level, const char* thread_name, long long thread_id,
                                        const char* module, const char* severity, const char* src_file, int line,
                                        const char* function, const char* format, ...)
    __attribute__((format(printf, 9, 10)));
QX_EXPORT void qxlb_mt_trace_log_win_ex(int level, const char* thread_name, long long thread_id,
                                        const char* module, const char* severity, const char* src_file, int line,
                                        const char* function, const char* format, ...)
    __attribute__((format(printf, 9, 10)));
QX_EXPORT void qxlb_mt_trace_log_win_ai(int level, const char* thread_name, long long thread_id,
                                        const char* module, const char* severity, const char* src_file, int line,
                                        const char* function, const char* format, ...)
    __attribute__((format(printf, 9, 10)));
QX_EXPORT void qxlb_mt_trace_log_win_dd(int level, const char* thread_name, long long thread_id,
                                        const char* module, const char* severity, const char* src_file, int line,
                                        const char* function, const char* format, ...)
    __attribute__((format(printf, 9, 10)));
QX_EXPORT void qxlb_mt_trace_log_mem(int level, const char* thread_name, long long thread_id, const char* module,
                                     const char* severity, const char* src_file, int line, const char* function,
                                     const char* format, ...) __attribute__((format(printf, 9, 10)));
/* libwebsockets log sink: lws_set_log_level(levels, lws_log). */
QX_EXPORT void lws_log(int level, const char* log);

/* ---- Small helpers for hosts ---- */

QX_EXPORT char* kylb_encode_text_to_base64(const char* text_input, int text_len, int* enc_len);

/* ---- System settings getters ---- */

QX_EXPORT int getEnableDBBackendName(void);
QX_EXPORT int getHelperDepth(void);
QX_EXPORT int getHotspotThreadLimit(void);
QX_EXPORT void parseForcedFPChainMode(const char* val);
QX_EXPORT int enableLOGGERFromPH(void);

/* ---- Agent identity and collector settings ---- */

QX_EXPORT void setTierID(int id, const char* keyword, int idx);
QX_EXPORT void setServerID(int id, const char* keyword, int sidx);
QX_EXPORT void setAppID(int id, const char* keyword, int idx);
QX_EXPORT const char* getQXHost(void);
QX_EXPORT int getQXCPort(void);
QX_EXPORT int getBCIPort(void);
QX_EXPORT long long getLastModifiedDate(void);
QX_EXPORT long long getPrevEditedSize(void);
/* The last control registration line built (owned by the library). */
QX_EXPORT const char* getControlConnectionReqMessage(void);

/* ---- Base library helpers ---- */

struct apr_hash_t;

/* Integer-keyed map array (map types 0-9): parks `value` under `key`; always 0. */
QX_EXPORT char hashMapPutIntKey_c(int hashMapType, int key, int* value);
/* Takes the value parked under `key` out of the map; NULL when there is none. */
QX_EXPORT int* hashMapGetAndRemoveIntKey_c(int hashMapType, int key);
/* Sets (or, with a NULL value, removes) a text-keyed entry under a lock of its own. */
QX_EXPORT void modify_hashmap_for_mscorlib(const void* key, const void* value, struct apr_hash_t* ht);
/* Copies `in` into `out` (`size` bytes) with every newline written as "%A"; always terminated. */
QX_EXPORT void encode_n_tag(char* out, int size, const char* in);
/* New text, freed by the caller with sdk_free_memory(): "%3D" becomes "=", "%7C" becomes "|". */
QX_EXPORT char* decode_fun(const char* in);
/* The text after the first "=" of `field`, or NULL when there is none. */
QX_EXPORT char* split(char* field);

/* ---- Exceptions ---- */

/* Reports an exception of the transaction `qxTD` on the thread that owns it. The texts are read
 * and not kept; `fileName` is not used, a NULL cause stands for the text "NULL". */
QX_EXPORT void getstacktracearray(qxBTHandle qxTD, const char* stacktracearray, const char* fileName,
                                  const char* className, const char* throwingClassName, const char* message,
                                  const char* throwingmethodName, int lineNumber, const char* ExceptionCause);
/* The exception capture settings: capture mode (0 off, 1 or 2), stack-trace mode (0 or 1),
 * cause mode (0 or 1), exception type (0, 1 or 3), stack-trace depth and trace level. */
QX_EXPORT int getExceptionCaptureMode(void);
QX_EXPORT int getStackTraceCaptureMode(void);
QX_EXPORT int getExceptionCauseCaptureMode(void);
QX_EXPORT int getExceptionType(void);
QX_EXPORT int getStackTraceMaxDepth(void);
QX_EXPORT int getExceptionCaptureTraceLevel(void);
/* 1 while the exception filter list is applied. */
QX_EXPORT char checkIfFilteringIsEnabled(void);

/* ---- Business transactions ---- */

/* The header name of the BT header rule, or NULL when none is set; owned by the library. */
QX_EXPORT const char* getBTHeaderName(void);
/* Renames the transaction by the response-header BT rules; `header_buf` holds
 * the response headers as name=value pairs joined by "&" and is not changed. */
QX_EXPORT void setHttpRespHeaderBT(qxBTHandle qxTD, const char* header_buf);
/* Reports a method's argument or return value `value` of type `type` (0
 * number, 1 text, 2 boolean, 3 character); the method-data BT rules of the
 * method `FQM` may switch the transaction's BT. */
QX_EXPORT void BtMethodInvoked(qxBTHandle qxTD, const char* FQM, const char* value, int type);
/* Adds a child flowpath's CPU time `fpCPUTime` to BT `btID`, and to the tag sequence of the
 * transaction's own finished flowpath when it has one; only the CPU sum changes. `duration` and
 * `category` are not used. */
QX_EXPORT void updateChildFPCpuTimeOfBT(qxBTHandle tlData, int btID, int duration, char category,
                                        long long fpCPUTime);
/* Releases everything the BT monitor holds for BT `btid`: its tag definitions, and in every monitor
 * data model of the current instance its counter record, its tag-sequence records and lists and its
 * resolved tags. Its report rows stop until it is counted again. */
QX_EXPORT void FreeSingleBT(int btid);
/* The body paths the HTTP-body BT rules watch, joined by ","; NULL when the
 * rule file has none. Release it with sdk_free_memory(). */
QX_EXPORT char* retrivedXpathList(void);
/* Reports the value found at the body path `xpath`, listed at position
 * `valueIndex`: 0 when the rule there switched the BT or does not watch the
 * path, 1 when none of its conditions held, -1 for bad arguments. */
QX_EXPORT int setHttpBodyBasedBT(qxBTHandle qxTD, const char* xpath, const char* value, int valueIndex);
/* The number of body bytes to capture for the transaction, or -1. */
QX_EXPORT int getHttpBodyBasedBTSize(qxBTHandle qxTD);
/* Writes the captured body when the transaction's BT captures bodies. */
QX_EXPORT void dumpHttpBody(qxBTHandle qxTD, const char* httpBodyStr);

/* ---- Monitor data models ---- */

struct apr_thread_mutex_t;
/* Empties the current instance's registry of monitor data models without releasing the models: the
 * transaction states keep counting into theirs, which the reports then no longer fold. */
QX_EXPORT void destroyQXMonitorDataModel(void);
/* Creates a nested mutex in the current instance's control pool, holding the registry's lock; the
 * mutex lives as long as the pool. */
QX_EXPORT void initLock(struct apr_thread_mutex_t** lock);

/* ---- Item stack: copies of items of varying size, last in first out ---- */

/* Start from a zero-filled record, then kyStackInit. Slot buffers survive a pop
 * and are reused by later pushes; the caller never frees a popped buffer. One
 * thread at a time. */
typedef struct ky_stack_t {
  void** client_data; /* per slot, the item copy (owned) */
  int* size;          /* per slot, the size of its buffer */
  int top;            /* slot of the top item; -1 when empty */
  int alloc_size;     /* slots of both arrays */
} KY_STACK;

QX_EXPORT void kyStackInit(KY_STACK* s);
/* Pushes a copy of `datasize` bytes (refused when `datasize` is not above 0 or memory is short). */
QX_EXPORT void kyStackPush(KY_STACK* s, const void* data, int datasize);
/* The top item's buffer (valid until its slot is pushed again or the stack freed), or NULL. */
QX_EXPORT void* kyStackPop(KY_STACK* s);
QX_EXPORT void kyStackFree(KY_STACK* s);

/* ---- Loaded-class discovery ---- */

typedef void (*ad_callback)(char** methodFiltersPatternList, char** classFiltersPatternList, int methodListLength,
                            int classListLength);
typedef ad_callback ad_callback_php;
/* Called on the discovery thread with the collector's filters (counts 0: no filter). The lists are
 * valid during the call only. Results come back through wraphandleMessageForDiscovery. */
QX_EXPORT void register_AD_callback(ad_callback callback);
/* A php agent's callback, called before the general one. */
QX_EXPORT void register_AD_callback_php(ad_callback_php callback);
/* Any thread: one discovery result; a text with "totalTimeTaken=" is the final one. */
QX_EXPORT void wraphandleMessageForDiscovery(const char* discover_list);

/* ---- Auto-instrumentation and dynamic-diagnostics sessions ---- */

typedef void (*ai_start_func)(int mode, long long start_time_ms, long long session_length_sec,
                              const char* session_name);
typedef void (*ai_end_func)(const char* session_name);
/* Called on the control thread: mode 1 when a go agent's session starts, mode 0 when a session
 * stops (by keyword or by a stop command). The name may be NULL. */
QX_EXPORT void register_AI_start_callback(ai_start_func callback);
/* Called on the control thread when the collector asks a go agent for its session's report. */
QX_EXPORT void register_AI_end_callback(ai_end_func callback);
/* Clears the auto-instrumentation session flag of the current instance. */
QX_EXPORT void resetDebugSession(void);
/* Whether the method `mName` is to be traced: 0 while no test run runs, while instrumentation
 * stops or before there is a method table; else 1 for a name in the table, for any name while an
 * auto-instrumentation session runs and for a name without "."; otherwise 1 when the text before
 * its first "." is in the table (0 when the name begins with "."). Any thread, no lock. */
QX_EXPORT int isMethodInHashMap(const char* mName);
/* Any thread: the dynamic-diagnostics session is complete. The control thread sends the notice
 * with `message` as one field (";" and line breaks travel escaped) and closes the session. */
QX_EXPORT void sendDDAckMessageToQXC(const char* message);

/* Dynamic-diagnostics settings of the current instance, from any thread. Text setters read a
 * leading decimal number (NULL is ignored); times and the session length are milliseconds. The
 * auto-instrumentation-named getters read the dynamic-diagnostics values. */
QX_EXPORT void setDdStartAITime(long long ms);
QX_EXPORT void setDdEndAITime(long long ms);
QX_EXPORT long long getDdEndAITime(void);
QX_EXPORT void setDdIntervalTime(long long ms);
QX_EXPORT long long getDdIntervalTime(void);
/* Copies the BT name of a per-BT session; NULL clears it. */
QX_EXPORT void setBtName(const char* name);
QX_EXPORT void setDdRetainChanges(const char* value);
QX_EXPORT int isRemoveAutoInstrMethods(void);
QX_EXPORT void setDdCompletionMode(const char* value);
QX_EXPORT int getDdCompletionMode(void);
QX_EXPORT void setDdApplyMode(const char* value);
QX_EXPORT int getDdApplyMode(void);
QX_EXPORT void setDdOptionForQXC(const char* value);
QX_EXPORT int getDdOptionForQXC(void);
QX_EXPORT void setDdSaveFileOption(const char* value);
QX_EXPORT int getDdSaveFileOption(void);
QX_EXPORT void setDdDumpdataMode(const char* value);
QX_EXPORT int getDdDumpdataMode(void);
QX_EXPORT void setDdInstrsampleThreshold(const char* value);
QX_EXPORT int getAutoInstrSampleInterval(void);
QX_EXPORT void setDdInstrPct(const char* value);
QX_EXPORT float getAutoInstrPct(void);
QX_EXPORT void setDdRemoveInstrPct(const char* value);
QX_EXPORT float getAutoDeInstrPct(void);
QX_EXPORT void setDdAISessionId(const char* value);
QX_EXPORT void setDdMinAvgResponseTime(const char* value);
QX_EXPORT int getAutoInstrDurationThreshold(void);
QX_EXPORT void setDdTraceLevel(const char* value);
QX_EXPORT int getDdTraceLevel(void);
QX_EXPORT void setDdMaxmethods(const char* value);
QX_EXPORT int getAutoInstrMapSize(void);
QX_EXPORT void setDdSampleInterval(const char* value);
QX_EXPORT int getDdSampleInterval(void);
QX_EXPORT void setDdConcurrentThresholdForAI(const char* value);
QX_EXPORT int getDdConcurrentThresholdForAI(void);
QX_EXPORT void setExceptionWeight(const char* value);
QX_EXPORT int getExceptionWeight(void);
QX_EXPORT void setExitPointWeight(const char* value);
QX_EXPORT int getExitPointWeight(void);
QX_EXPORT void setDdStackDepthFilter(const char* value);
QX_EXPORT int getMinAutoInstrStackDepth(void);

/* Writes the percentile-digest settings of BTs and backends into the trace log. */
QX_EXPORT void tdigest_main(void);

#ifdef __cplusplus
}
#endif

#endif /* QXCORE_H */
