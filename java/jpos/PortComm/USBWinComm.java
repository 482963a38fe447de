package jpos.PortComm;

/**
 * The native half of a receipt printer's port: one device per process, opened
 * by port name ("USB001", "COM5", "LPT1", "IRDA"), written to, polled for
 * status and closed.
 *
 * <h2>Loading</h2>
 * The natives live in the library VornUSBComm (VornUSBComm.dll on Windows,
 * libVornUSBComm.so on Linux), loaded when the class is first used, in this
 * order:
 * <ol>
 * <li>When the system property {@code vornusbcomm.library} is set, the file it
 *     names, and nothing else.
 * <li>{@code System.loadLibrary("VornUSBComm")}: a library on
 *     {@code java.library.path} wins over the jar's.
 * <li>The jar's own native for {@code os.name}/{@code os.arch}
 *     ({@code natives/windows-x86/}, {@code natives/windows-x86_64/},
 *     {@code natives/linux-x86_64/}, {@code natives/linux-aarch64/} and, for
 *     hard-float JVMs, {@code natives/linux-arm/}), copied into a per-user cache directory
 *     ({@code %LOCALAPPDATA%\VornUSBComm}, {@code $XDG_CACHE_HOME/vornusbcomm}
 *     or {@code ~/.cache/vornusbcomm}) under a name that carries its SHA-256,
 *     and loaded from there. A cached file is used only when it holds exactly
 *     the jar's native; anything else under that name is replaced. Copies are
 *     written under a temporary name and put in place in one step, so JVMs
 *     starting together all load. Without a usable home (none, or read-only)
 *     the copy goes to a directory of this user's in {@code java.io.tmpdir}.
 * </ol>
 * When none of these loads, the class's initialisation throws an
 * {@link UnsatisfiedLinkError} that names the OS and architecture seen and
 * says what was tried and how each attempt failed.
 *
 * <h2>The device and threads</h2>
 * All instances share the one device of the process: an open through any of
 * them replaces the device of all. The natives block their calling thread for
 * the whole port operation. A status thread calls {@link #readUSBData} over and
 * over while other threads open, write and close:
 * <ul>
 * <li>writes and polls may run together, on any threads; a write's data goes
 *     out whole: a {@link #queryPrinterStatus} waits for the write in flight
 *     (or goes before it), never sends between its requests;
 * <li>an open or a close ends the writes, polls and queries in progress (a
 *     write stuck on a stalled line too: it returns the bytes that went out)
 *     and then waits until they have returned; those that have not begun by
 *     then wait for it, and a write or query among them sends nothing; a
 *     poll's reconnect does the same;
 * <li>the listener is called with no library lock held, so it may call the
 *     natives itself.
 * </ul>
 * The bytes a poll gathers reach the {@link StatusListener} set on the polled
 * instance, on the polling thread, while that thread holds the monitor of the
 * lock object it passed.
 *
 * <h2>Which status call to use</h2>
 * {@link #readUSBData} for a USB printer's automatic status messages: it asks
 * the USB printer class for the port status, which COM and LPT ports refuse.
 * {@link #queryPrinterStatus} on any port (COM, LPT, IrDA, USB): it asks the
 * printer itself. The two may run on different threads: each waits for the
 * other at the device's input, so neither takes the other's bytes.
 */
public class USBWinComm {
    /**
     * Receives the status bytes that a poll gathered, in arrival order. It is
     * called on the polling thread while that thread holds the monitor of the
     * poll's lock object (when not null); an exception it throws is printed
     * and cleared, and the poll returns {@link #MONITOR_OK}.
     */
    public interface StatusListener {
        /**
         * One poll's gathered bytes.
         *
         * @param status the bytes, a fresh array
         */
        void statusReceived(byte[] status);
    }

    /** {@link #readUSBData}: bytes were delivered, or there was nothing to deliver. */
    public static final int MONITOR_OK = 0;
    /** {@link #readUSBData}: bytes were gathered but the receiver has no {@code sendArrayResults}. */
    public static final int MONITOR_NO_CALLBACK = 1;
    /** {@link #readUSBData}: the printer reports it is out of paper. */
    public static final int MONITOR_PAPER_OUT = 2;
    /**
     * {@link #readUSBData}: the device failed the status request; after "access
     * denied", "invalid handle" or "CRC" the poll has reconnected by the last
     * port name and sent the printer its set-up commands.
     */
    public static final int MONITOR_DEVICE_ERROR = 6;
    /** {@link #readUSBData}: no device is open, or the device is not connected. */
    public static final int MONITOR_NOT_CONNECTED = 7;
    /** {@link #readUSBData}: the device is busy. */
    public static final int MONITOR_BUSY = 8;

    static {
        NativeLoader.load();
    }

    private volatile StatusListener listener;

    /**
     * Sets the receiver of the bytes that polls of this instance deliver.
     *
     * @param listener the receiver, or null to deliver to no one
     */
    public void setStatusListener(StatusListener listener) {
        this.listener = listener;
    }

    /**
     * Opens the port into the device, closing the port the device held.
     * "USB..." opens the first present USB printer interface; "COM5", "LPT1"
     * and "IRDA" open that port, then pause 1000 ms for the printer.
     * "TCP:host[:port]" (port 9100 when left out) or the name of a port of the
     * Standard TCP/IP port monitor (Windows; on Linux a port map line) opens a
     * network printer on raw TCP; a status poll on it reports
     * {@link #MONITOR_NOT_CONNECTED} while the printer is away and reopens it
     * by that name once it is back.
     *
     * @param portName the port's name, e.g. "USB001", "COM5", "LPT1", "IRDA", "TCP:192.168.1.50"
     * @return 1 when opened; 0 when not, and the device then holds no port
     */
    public native long openUSBDevice(String portName);

    /**
     * Closes the device. A write in flight on another thread is ended (also
     * one waiting for a line that flow control holds, or for a printer that
     * is switched off) and returns the bytes that went out before; the close
     * then returns, within the write's time limit. Bytes a write counted
     * still go out. After it, writes return 0 and polls
     * {@link #MONITOR_NOT_CONNECTED} until the next open: the old port is
     * never touched again.
     *
     * @return 1 when the device's port was closed, and also before any open
     *         (there is nothing to close then); 0 when the device held no
     *         port (after a failed open or reconnect) or was closed already
     */
    public native int closeUSBDevice();

    /**
     * Writes the bytes to the device in requests of at most 1024 bytes. On a
     * USB port each request is given 9000 ms; a serial port's write ends once
     * its bytes are sent.
     *
     * @param data the bytes, in order
     * @return the number of bytes written: fewer than data.length when a
     *         request failed or ran out of time, 0 when no device is open
     */
    public native int writeUSBData(byte[] data);

    /**
     * One status poll: asks the printer for its status byte, reads what it
     * sent (64 bytes, 2000 ms at most), reconnects by the last port name after
     * device errors, and hands the gathered bytes to {@link #sendArrayResults}
     * while holding the monitor of lock. A poll on a serial port reports
     * nothing.
     *
     * @param lock the object whose monitor is held during the delivery, or null for none
     * @return {@link #MONITOR_OK} when bytes were delivered or none came, else one of
     *         the other MONITOR_ codes
     */
    public native int readUSBData(Object lock);

    /**
     * Asks the printer for its real-time status (DLE EOT 1 to 4, one answer
     * byte each, at most 1000 ms per answer) on any port kind. While a query
     * runs, a status poll on another thread waits for it, and the other way
     * round.
     *
     * @param status receives the four answers in its first four bytes (0 for
     *        those that did not come) when it holds at least four; may be null
     * @return {@link #MONITOR_OK} when the printer is ready,
     *         {@link #MONITOR_PAPER_OUT} when it reports the paper end,
     *         {@link #MONITOR_DEVICE_ERROR} when it is offline, its cover is
     *         open or it reports an error, {@link #MONITOR_NOT_CONNECTED} when
     *         it does not answer or no device is open
     */
    public native int queryPrinterStatus(byte[] status);

    /**
     * Called by {@link #readUSBData} with the bytes a poll gathered; hands them to the listener.
     *
     * @param status the gathered bytes
     */
    public void sendArrayResults(byte[] status) {
        StatusListener l = listener;
        if (l != null) l.statusReceived(status);
    }

    /**
     * The name of a result of {@link #readUSBData} or {@link #queryPrinterStatus}, for logs.
     *
     * @param result a result of readUSBData
     * @return its constant's name, e.g. "MONITOR_PAPER_OUT", or "result N" for another value
     */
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
