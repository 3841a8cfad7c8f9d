// Interface instrumentation settings of an instance.
#pragma once

struct QXInterfaceProcessor_t {
  char isInterfacesTargeted;
  int interfaceTraceLevel;
};
