package vorn.test;

import jpos.PortComm.USBWinComm;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The Java natives of USBWinComm in a real virtual machine (run under
 * -Xcheck:jni) on the posix library, with pseudo-terminals as serial
 * printers (PtyControl). The library's device carries over from case to
 * case, so the cases run in this order.
 */
public final class PtyJvmTests {
    static final byte[] SETUP = bytes(0x1B, 0x63, 0x34, 0x33, 0x1B, 0x40, 0x1D, 0x28, 0x45, 0x02, 0x00,
                                               0xFF, 0xFF, 0x1D, 0x61, 0x0F);
    static final int WAIT_MS = 10000; // bound of every wait for bytes

    static final USBWinComm comm = new USBWinComm();
    static final Recorder listener = new Recorder();

    interface Body {
        void run() throws Exception;
    }

    static int passed, failed;
    static List<String> problems;

    static void test(String name, Body body) {
        problems = new ArrayList<>();
        listener.got.clear();
        try {
            body.run();
        } catch (Throwable t) {
            problems.add("threw " + t);
            for (StackTraceElement e : t.getStackTrace()) problems.add("    at " + e);
        }
        if (problems.isEmpty()) {
            passed++;
            System.out.println("ok   " + name);
        } else {
            failed++;
            System.out.println("FAIL " + name);
            for (String p : problems) System.out.println("     " + p);
        }
    }

    static void check(String what, boolean ok) {
        if (!ok) problems.add(what);
    }

    static void eq(String what, Object expected, Object seen) {
        String e = show(expected), s = show(seen);
        if (!e.equals(s)) problems.add(what + ": expected " + e + ", seen " + s);
    }

    static String show(Object o) {
        if (!(o instanceof byte[])) return String.valueOf(o);
        StringBuilder b = new StringBuilder("{");
        for (byte x : (byte[]) o) b.append(b.length() > 1 ? " " : "").append(String.format("%02X", x & 0xFF));
        return b.append("}").toString();
    }

    static byte[] bytes(int... values) {
        byte[] b = new byte[values.length];
        for (int i = 0; i < values.length; i++) b[i] = (byte) values[i];
        return b;
    }

    static byte[] ascii(String s) {
        return s.getBytes(StandardCharsets.ISO_8859_1);
    }

    static byte[] concat(byte[] a, byte[] b) {
        byte[] out = Arrays.copyOf(a, a.length + b.length);
        System.arraycopy(b, 0, out, a.length, b.length);
        return out;
    }

    static byte[] pattern(int n) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; i++) b[i] = (byte) (i * 7 + i / 251);
        return b;
    }

    /** Every array delivered to the listener, in order. */
    static final class Recorder implements USBWinComm.StatusListener {
        final List<byte[]> got = new ArrayList<>();

        @Override
        public void statusReceived(byte[] status) {
            got.add(status.clone());
        }
    }

    static int poll() {
        return comm.readUSBData(new Object());
    }

    /** Everything the terminal received, once `expected` bytes have come (or WAIT_MS passed). */
    static byte[] received(String pty, int expected) {
        return PtyControl.received(pty, expected, WAIT_MS);
    }

    public static void main(String[] args) {
        comm.setStatusListener(listener);
        String printer = PtyControl.create();
        PtyControl.map("COM5", printer);

        test("open COM5 through the port map", () -> eq("openUSBDevice(COM5)", 1L, comm.openUSBDevice("COM5")));
        test("2500 bytes written arrive byte for byte", () -> {
            byte[] data = pattern(2500);
            eq("writeUSBData", 2500, comm.writeUSBData(data));
            eq("terminal received", data, received(printer, 2500));
        });
        test("a poll on a serial port: its status request is refused, nothing delivered", () -> {
            int before = received(printer, 0).length;
            eq("readUSBData", USBWinComm.MONITOR_OK, poll());
            eq("listener calls", 0, listener.got.size());
            // The next byte the terminal sees is one written after the poll.
            eq("writeUSBData", 1, comm.writeUSBData(ascii("|")));
            byte[] got = received(printer, before + 1);
            eq("bytes after the poll", ascii("|"), Arrays.copyOfRange(got, before, got.length));
        });
        test("close, then writes return 0 and polls MONITOR_NOT_CONNECTED", () -> {
            int before = received(printer, 0).length;
            eq("closeUSBDevice", 1, comm.closeUSBDevice());
            eq("writeUSBData after close", 0, comm.writeUSBData(ascii("lost")));
            eq("readUSBData after close", USBWinComm.MONITOR_NOT_CONNECTED, poll());
            eq("listener calls", 0, listener.got.size());
            eq("bytes after close", 0, received(printer, 0).length - before);
        });
        // The terminal goes away with the port open and the map names a new
        // one. The vanished terminal answers the status request as a removed
        // serial port does ("access denied"): the poll reconnects by the last
        // port name, reaches the new terminal and sets the printer up.
        String replacement = PtyControl.create();
        test("the device disappears: the next poll reopens COM5 on the new terminal and sets it up", () -> {
            eq("openUSBDevice(COM5)", 1L, comm.openUSBDevice("COM5"));
            int before = received(printer, 0).length;
            PtyControl.map("COM5", replacement);
            PtyControl.vanish(printer);
            eq("readUSBData", USBWinComm.MONITOR_DEVICE_ERROR, poll());
            eq("new terminal received", SETUP, received(replacement, SETUP.length));
            eq("old terminal received after it vanished", 0, received(printer, 0).length - before);
            eq("writeUSBData", 5, comm.writeUSBData(ascii("after")));
            eq("new terminal received", concat(SETUP, ascii("after")), received(replacement, SETUP.length + 5));
            eq("listener calls", 0, listener.got.size());
            eq("closeUSBDevice", 1, comm.closeUSBDevice());
        });

        System.out.println("pty jvm: " + passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }
}
