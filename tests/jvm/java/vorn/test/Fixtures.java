package vorn.test;

import jpos.PortComm.USBWinComm;

import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;

import static org.junit.jupiter.api.Assertions.assertEquals;

/** What the real-JVM tests share: the set-up bytes, a recording listener, byte helpers. */
final class Fixtures {
    /** What a poll writes after reopening the device: paper sensors, initialise, automatic status back. */
    static final byte[] SETUP = bytes(0x1B, 0x63, 0x34, 0x33, 0x1B, 0x40, 0x1D, 0x28, 0x45, 0x02, 0x00, 0xFF, 0xFF,
                                      0x1D, 0x61, 0x0F);

    private Fixtures() {}

    /** Every array delivered to the listener, in order. */
    static final class Recorder implements USBWinComm.StatusListener {
        final List<byte[]> got = new ArrayList<>();

        @Override
        public void statusReceived(byte[] status) {
            got.add(status.clone());
        }
    }

    /** Fails unless expected and seen read the same (arrays and lists shown by their elements). */
    static void eq(String what, Object expected, Object seen) {
        assertEquals(show(expected), show(seen), what);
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
