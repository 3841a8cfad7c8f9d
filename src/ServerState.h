// The state of an instance's conversation with the collector that the layers below the control
// channel add to while a command is applied.
#pragma once

struct QXProxyInstance_t;

// Appends a text to the start reply's error texts for the collector, capped at their buffer.
void qxAppendStartReplyError(QXProxyInstance_t* app, const char* format, ...) __attribute__((format(printf, 2, 3)));
