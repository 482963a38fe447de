// The status query of the Java natives: the printer's four real-time
// status answers told as one of the status monitor's results.
#ifndef VORN_BRIDGE_STATUS_QUERY_H
#define VORN_BRIDGE_STATUS_QUERY_H

#include "port/win_types.h"

namespace vorn::bridge {

// The result for four answers (DLE EOT 1..4, in order): MONITOR_DEVICE_ERROR
// for an open cover or any error; else MONITOR_PAPER_OUT for the paper end
// (which also takes the printer offline); else MONITOR_DEVICE_ERROR when it
// is offline; else MONITOR_OK. Paper near its end is no problem.
int status_query_result(const BYTE answers[4]);

} // namespace vorn::bridge

#endif
