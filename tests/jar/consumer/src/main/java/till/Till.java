package till;

import jpos.PortComm.USBWinComm;

/** Calls the natives through the dependency alone: no device is open, so the write moves nothing. */
public final class Till {
    public static void main(String[] args) {
        USBWinComm printer = new USBWinComm();
        int written = printer.writeUSBData(new byte[] {'h', 'i'});
        System.out.println("till: natives loaded; writeUSBData with no device open returned " + written);
        System.exit(written == 0 ? 0 : 1);
    }
}
