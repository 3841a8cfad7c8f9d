#include "QXCServerConfig.h"

#include <cstdlib>
#include <cstring>

#include "qx_agent.h"
#include "qxlb_mt_log.h"

bool reserve_qxc_server_entry(QXProxyInstance_t* app, uint32_t idx) {
  if (!app) return false;
  if (app->qxc_server_arr && idx < app->server_arr_size) return true;
  uint32_t size = app->qxc_server_arr ? app->server_arr_size : 0;
  uint32_t grown = size;
  do grown += QXC_SERVER_ARR_STEP;
  while (idx >= grown);
  auto* arr = static_cast<qxc_servers_t*>(std::realloc(app->qxc_server_arr, grown * sizeof(qxc_servers_t)));
  if (!arr) {
    if (qx_mem_trace_level > 0)
      QX_LOG("MEMORY", nullptr, "Out of Memory (size = %d): %s for index %d\n",
             static_cast<int>(grown * sizeof(qxc_servers_t)), "qxc_server_arr", -1);
    return false;
  }
  std::memset(arr + size, 0, (grown - size) * sizeof(qxc_servers_t));
  app->qxc_server_arr = arr;
  app->server_arr_size = grown;
  return true;
}

void set_qxc_server_host(qxc_servers_t& entry, const char* host) {
  std::free(entry.qxc_host);
  entry.qxc_host = host ? strdup(host) : nullptr;
}

void clear_qxc_server_setting() {
  QXProxyInstance_t* app = qxCurrentInstance();
  if (!app) return;
  for (uint32_t i = 0; app->qxc_server_arr && i < app->server_arr_size; ++i) {
    std::free(app->qxc_server_arr[i].qxc_host);
    app->qxc_server_arr[i] = qxc_servers_t{};
  }
  app->qx_dr_state = 0;
  app->QXBCISetting.num_qxc_config = 0;
}
