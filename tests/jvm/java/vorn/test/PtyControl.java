package vorn.test;

/**
 * Pseudo-terminals that stand for serial printers when the real-JVM tests
 * run on the posix library. The natives live in libvorn_pty_control, a
 * test-only library, which shares the process with libVornUSBComm. A
 * terminal is named by its path; map() writes the port map file named by
 * VORNUSBCOMM_PORTS, which the library reads at each open.
 */
final class PtyControl {
    static {
        System.loadLibrary("vorn_pty_control");
    }

    private PtyControl() {}

    /** A new terminal, raw; its path. */
    static native String create();

    /** Names the terminal portName in the port map file (replacing the name's earlier terminal). */
    static native void map(String portName, String path);

    /** Every byte the library wrote to the terminal, once atLeast have come or waitMs passed. */
    static native byte[] received(String path, int atLeast, int waitMs);

    /** Sends bytes towards the library. */
    static native void send(String path, byte[] data);

    /** Closes this side of the terminal: the device is gone for whoever has it open. */
    static native void vanish(String path);

    /**
     * Opens portName with PMOpenPort, reads what has arrived with PMReadPort
     * (a read under the library's fault guard) and closes it; the bytes read.
     */
    static native byte[] readThroughLibrary(String portName, int size);
}
