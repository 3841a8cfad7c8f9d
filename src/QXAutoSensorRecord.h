// The auto-sensor settings of an instance, as the instance record holds them.
#pragma once

struct qxAutoSensorUsingStackTrace_t {
  char isNewMonitorRecordEnabled;
};
