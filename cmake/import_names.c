/* Refers to every export through its declaration, so that this object's
 * undefined symbols are the decorated names a caller's compiler emits
 * (_PMOpenPort@8, ...). The build compares them with VornUSBComm-import.def. */
#include "port/port_api.h"
#include "jpos_PortComm_USBWinComm.h"

void *const vorn_import_names[] = {
    (void *)PMOpenPort,
    (void *)PMClosePort,
    (void *)PMReadPort,
    (void *)PMWritePort,
    (void *)PMGetPortProperties,
    (void *)PMSetPortProperties,
    (void *)PMSetPortTimeOuts,
    (void *)PMSetReadPortTimeOuts,
    (void *)PMSetWritePortTimeOuts,
    (void *)PMEnumeratePorts,
    (void *)PMQueryPrinterStatus,
    (void *)Java_jpos_PortComm_USBWinComm_openUSBDevice,
    (void *)Java_jpos_PortComm_USBWinComm_closeUSBDevice,
    (void *)Java_jpos_PortComm_USBWinComm_writeUSBData,
    (void *)Java_jpos_PortComm_USBWinComm_readUSBData,
    (void *)Java_jpos_PortComm_USBWinComm_queryPrinterStatus,
};
