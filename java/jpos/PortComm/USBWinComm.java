package jpos.PortComm;

/**
 * The native half of a receipt printer's port: one device per process, opened
 * by port name ("USB001", "COM5", "LPT1", "IRDA"), written to, polled for
 * status and closed. The natives live in the library VornUSBComm
 * (VornUSBComm.dll on Windows, libVornUSBComm.so elsewhere), loaded by name
 * from java.library.path when the class is first used.
 *
 * <p>All instances share the one device: an open through any of them
 * replaces the device of all. A status thread calls {@link #readUSBData}
 * over and over; the bytes a poll gathers reach the {@link StatusListener}
 * set on the polled instance, on the polling thread, while that thread holds
 * the monitor of the lock object it passed.
 */
public class USBWinComm {
    /** Receives the status bytes that a poll gathered, in arrival order. */
    public interface StatusListener {
        void statusReceived(byte[] status);
    }

    /** Results of {@link #readUSBData}. */
    public static final int MONITOR_OK = 0;
    public static final int MONITOR_NO_CALLBACK = 1;
    public static final int MONITOR_PAPER_OUT = 2;
    public static final int MONITOR_DEVICE_ERROR = 6;
    public static final int MONITOR_NOT_CONNECTED = 7;
    public static final int MONITOR_BUSY = 8;

    static {
        System.loadLibrary("VornUSBComm");
    }

    private volatile StatusListener listener;

    /** Sets (or, with null, removes) the receiver of delivered status bytes. */
    public void setStatusListener(StatusListener listener) {
        this.listener = listener;
    }

    /**
     * Opens the port into the device, closing the port the device held.
     * Returns 1 when opened, 0 when not.
     */
    public native long openUSBDevice(String portName);

    /** Closes the device: 1 when a port was closed, 0 when none was open. */
    public native int closeUSBDevice();

    /**
     * Writes the bytes to the device in requests of at most 1024 bytes, each
     * given 9000 ms. Returns the number of bytes written; fewer than
     * data.length when a request failed or timed out, 0 when no device is open.
     */
    public native int writeUSBData(byte[] data);

    /**
     * One status poll: asks the printer for its status, reads what it sent,
     * reconnects after device errors, and hands the gathered bytes to
     * {@link #sendArrayResults} while holding the monitor of lock. Returns
     * MONITOR_OK when bytes were delivered, else one of the MONITOR_ codes.
     */
    public native int readUSBData(Object lock);

    /** Called by {@link #readUSBData} with the bytes a poll gathered. */
    public void sendArrayResults(byte[] status) {
        StatusListener l = listener;
        if (l != null) l.statusReceived(status);
    }

    /** The name of a result of {@link #readUSBData}, for logs. */
    public static String resultName(int result) {
        switch (result) {
            case MONITOR_OK: return "MONITOR_OK";
            case MONITOR_NO_CALLBACK: return "MONITOR_NO_CALLBACK";
            case MONITOR_PAPER_OUT: return "MONITOR_PAPER_OUT";
            case MONITOR_DEVICE_ERROR: return "MONITOR_DEVICE_ERROR";
            case MONITOR_NOT_CONNECTED: return "MONITOR_NOT_CONNECTED";
            case MONITOR_BUSY: return "MONITOR_BUSY";
            default: return "result " + result;
        }
    }
}
