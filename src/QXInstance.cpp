#include "QXInstance.h"

QXProxy_t QXProxy{};
QXPublishedInstance QXProxyInstance;
static thread_local QXProxyInstance_t* threadInstance = nullptr;
QXProxyInstance_t*& qxThreadInstanceSlot() { return threadInstance; }
char gPool[256];
char gProcessName[256];
char* pool_name = nullptr;
char* proc_name = nullptr;
std::atomic<int> toStopASThread{0};
