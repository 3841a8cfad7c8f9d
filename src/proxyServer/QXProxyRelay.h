// Passing the collector's lines of one instance on to that instance's agent
// processes (proxy process only; each call does nothing elsewhere). The
// instance's control thread runs them as the proxy's relay duties
// (control_thread.h).
#pragma once

#include <string_view>

struct QXProxyInstance_t;

// The collector's registration reply, to every process with ";procIndex=<its index>" added.
void qxRelayRegistrationReply(QXProxyInstance_t* rec, std::string_view reply);
// A command line ("\n", the line, "\n") to every process.
void qxRelayCommand(QXProxyInstance_t* rec, std::string_view line);
// A command line to the first registered process only.
void qxRelayToFirstProcess(QXProxyInstance_t* rec, std::string_view line);
// Once the instance's collector data connection is up (or after a few seconds), keeps the
// start line for processes that register later and passes it on.
void qxRelayStart(QXProxyInstance_t* rec, std::string_view line);
// Passes a stop on; processes that register later get no start line.
void qxRelayStop(QXProxyInstance_t* rec, std::string_view line);
// The instance's collector control connection has closed.
void qxRelayCollectorClosed(QXProxyInstance_t* rec);
