// The auto-sensor thread and its reports.
#pragma once

struct qxAutoSensorUsingStackTrace_t {
  char isNewMonitorRecordEnabled;
};

// Keyword genNewMonRecord: takes the value already read as a number.
void setMonitorEnabledForID(int value);
