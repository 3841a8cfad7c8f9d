// The system settings of an instance (QXSysRecord.h): their defaults, getters and setters.
#pragma once

#include <atomic>
#include <cstdint>

#include "QXSysRecord.h"

struct QXPerThreadData_t;

constexpr const char* QX_DEFAULT_HOME = "/opt/torvelan/qexalon/";
constexpr const char* QX_DEFAULT_PROXY_HOME = "/opt/torvelan/qexalon";

void QXSysInit(const char* agent_type);
// The process-wide proxy settings (QXProxy) at their defaults.
void initializeProxyStruct();
int setQxBuild(char** value);
const char* getQxBuild();
const char* getQXHome();
int getPID();
long long getBCIStartUpTime();
void setBCIStartUpTime();
const char* getCorrelationIdHeader();
int getEnableTxHotspot();
void setAgentPath(char* agent_path, const char* path, const char* agnt_type);
void setQXHome(const char* agent_type);
void setProxyQXHome(const char* agent_type);
bool isCpuAtFlowpathLevel();
void parseEnableCPUTime(const char* val, const char* keyword, int index);
void setEnableCaptureDataOutsideTxn(const char* keyword_val, const char* keyword, int index);
int getTopoFpStr(QXPerThreadData_t* qxTD, char* str);
void resetAllFPCounters();

// Replace a heap text setting with a copy of `value` (null clears it). The
// replaced text stays readable for a grace period: other threads read settings
// without a lock.
void qxSetText(char** slot, const char* value);

// Release a replaced setting text once no reader can still be using it.
void qxRetireText(char* text);

// Publish a copy of `value` (null: none) in an atomic text setting; the
// replaced copy is retired, never rewritten in place, as readers hold no lock.
void qxPublishText(std::atomic<char*>& slot, const char* value);

// Test seam: the control trace level an instance starts with (the collector sets it later).
extern std::atomic<int> qxStartControlTraceLevel;
