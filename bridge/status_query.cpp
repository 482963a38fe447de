// queryPrinterStatus: the printer's real-time status on the device handle.
#include "bridge/status_query.h"

#include "bridge/device_handle.h"
#include "bridge/status_monitor.h"
#include "port/port_api.h"
#include "protocol/printer_status.h"

#include "jpos_PortComm_USBWinComm.h"

namespace vorn::bridge {

int status_query_result(const BYTE answers[4]) {
    using namespace protocol;
    if ((answers[1] & (offline_bits::COVER_OPEN | offline_bits::ERROR_OCCURRED)) || (answers[2] & error_bits::ANY))
        return MONITOR_DEVICE_ERROR;
    if ((answers[1] & offline_bits::PAPER_END_STOP) || (answers[3] & paper_bits::END)) return MONITOR_PAPER_OUT;
    if (answers[0] & printer_bits::OFFLINE) return MONITOR_DEVICE_ERROR;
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
        if (!device->closed && !device.ending() && device->handle != nullptr)
            result = PMQueryPrinterStatus(device->handle, answers, nullptr);
    }
    if (status && env->GetArrayLength(status) >= 4)
        env->SetByteArrayRegion(status, 0, 4, reinterpret_cast<const jbyte *>(answers));
    return result == 0 ? status_query_result(answers) : MONITOR_NOT_CONNECTED;
}
