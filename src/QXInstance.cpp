#include "QXInstance.h"

QXProxy_t QXProxy{};
QXPublishedInstance QXProxyInstance;
thread_local constinit QXProxyInstance_t* qxThreadInstance = nullptr;
char gPool[256];
char gProcessName[256];
char* pool_name = nullptr;
char* proc_name = nullptr;
std::atomic<int> toStopASThread{0};
