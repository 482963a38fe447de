package vorn.test;

import jpos.PortComm.USBWinComm;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

/**
 * The runner of the real-JVM test programs: named cases, expectations that
 * say what was expected and what was seen, and the byte helpers they share.
 */
final class Checks {
    /** What a poll writes after reopening the device: paper sensors, initialise, automatic status back. */
    static final byte[] SETUP = bytes(0x1B, 0x63, 0x34, 0x33, 0x1B, 0x40, 0x1D, 0x28, 0x45, 0x02, 0x00, 0xFF, 0xFF,
                                      0x1D, 0x61, 0x0F);

    interface Body {
        void run() throws Exception;
    }

    static int passed, failed;
    static List<String> problems = new ArrayList<>();

    private Checks() {}

    /** Every array delivered to the listener, in order. */
    static final class Recorder implements USBWinComm.StatusListener {
        final List<byte[]> got = new ArrayList<>();

        @Override
        public void statusReceived(byte[] status) {
            got.add(status.clone());
        }
    }

    /** Runs one case; `after` (may be null) adds its checks once the body is done. */
    static void run(String name, Body body, Runnable after) {
        problems = new ArrayList<>();
        try {
            body.run();
        } catch (Throwable t) {
            problems.add("threw " + t);
            for (StackTraceElement e : t.getStackTrace()) problems.add("    at " + e);
        }
        if (after != null) after.run();
        if (problems.isEmpty()) {
            passed++;
            System.out.println("ok   " + name);
        } else {
            failed++;
            System.out.println("FAIL " + name);
            for (String p : problems) System.out.println("     " + p);
        }
    }

    /** Prints the closing line and exits: 1 when any case failed. */
    static void finish(String label) {
        System.out.println(label + ": " + passed + " passed, " + failed + " failed");
        System.exit(failed == 0 ? 0 : 1);
    }

    static void check(String what, boolean ok) {
        if (!ok) problems.add(what);
    }

    static void eq(String what, Object expected, Object seen) {
        String e = show(expected), s = show(seen);
        if (!e.equals(s)) problems.add(what + ": expected " + e + ", seen " + s);
    }

    static String show(Object o) {
        if (o instanceof byte[]) {
            StringBuilder b = new StringBuilder("{");
            for (byte x : (byte[]) o) b.append(b.length() > 1 ? " " : "").append(String.format("%02X", x & 0xFF));
            return b.append("}").toString();
        }
        if (o instanceof int[]) return Arrays.toString((int[]) o);
        if (o instanceof List) {
            List<String> parts = new ArrayList<>();
            for (Object x : (List<?>) o) parts.add(show(x));
            return parts.toString();
        }
        return String.valueOf(o);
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
}
