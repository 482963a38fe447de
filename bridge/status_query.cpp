// queryPrinterStatus: the printer's real-time status on the device handle.
#include "bridge/status_query.h"

#include "bridge/device_handle.h"
#include "bridge/status_monitor.h"
#include "port/port_api.h"

#include "jpos_PortComm_USBWinComm.h"

namespace vorn::bridge {

int status_query_result(const BYTE answers[4]) {
    constexpr BYTE offline = 0x08;                  // answer 1
    constexpr BYTE cover_open = 0x04, error = 0x40; // answer 2
    constexpr BYTE paper_stop = 0x20;               // answer 2: stopped by the paper end
    constexpr BYTE any_error = 0x6C;                // answer 3: mechanical, cutter, (un)recoverable
    constexpr BYTE paper_end = 0x60;                // answer 4
    if ((answers[1] & (cover_open | error)) || (answers[2] & any_error)) return MONITOR_DEVICE_ERROR;
    if ((answers[1] & paper_stop) || (answers[3] & paper_end)) return MONITOR_PAPER_OUT;
    if (answers[0] & offline) return MONITOR_DEVICE_ERROR;
    return MONITOR_OK;
}

} // namespace vorn::bridge

using namespace vorn::bridge;

// Under the device's input, so that a status poll on another thread neither
// takes the answers nor has its bytes taken, and its output, so that the
// requests never land inside a write's data; the array is filled after the
// lock is given back.
extern "C" JNIEXPORT jint JNICALL Java_jpos_PortComm_USBWinComm_queryPrinterStatus(JNIEnv *env, jobject,
                                                                                      jbyteArray status) {
    BYTE answers[4] = {0, 0, 0, 0};
    DWORD result = ERROR_INVALID_HANDLE;
    {
        ReadingDevice device;
        DeviceOutput output;
        if (!device->closed && device->handle != nullptr)
            result = PMQueryPrinterStatus(device->handle, answers, nullptr);
    }
    if (status && env->GetArrayLength(status) >= 4)
        env->SetByteArrayRegion(status, 0, 4, reinterpret_cast<const jbyte *>(answers));
    return result == 0 ? status_query_result(answers) : MONITOR_NOT_CONNECTED;
}
