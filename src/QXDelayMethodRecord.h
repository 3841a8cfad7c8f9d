// The delay-method setting of an instance, as the instance record holds it.
#pragma once

// The delay-method setting: a method and the range of its delay. No keyword row binds its parser
// and nothing reads it; the parser and the defaults are what a binding uses.
struct DelayMethodPropProperties {
  char* methodName;  // owned; null when none
  int fromRange;
  int toRange;
};
