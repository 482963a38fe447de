package vorn.test;

import jpos.PortComm.USBWinComm;

import java.io.File;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Comparator;
import java.util.List;
import java.util.stream.Stream;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assertions.fail;

/** What the real-JVM tests share: the set-up bytes, a recording listener, byte helpers. */
final class Fixtures {
    /** What a poll writes after reopening the device: paper sensors, initialise, automatic status back. */
    static final byte[] SETUP = bytes(0x1B, 0x63, 0x34, 0x33, 0x1B, 0x40, 0x1D, 0x28, 0x45, 0x02, 0x00, 0xFF, 0xFF,
                                      0x1D, 0x61, 0x0F);

    private Fixtures() {}

    /**
     * Starts the virtual printer (VPRINTER) in dir with the given options beside --dir and --no-text, and waits
     * up to 10 s for its ready file; its output goes to dir/printer.out.
     */
    static Process startPrinter(Path dir, String... options) throws Exception {
        Path ready = dir.resolve("ready");
        Files.deleteIfExists(ready);
        String program = System.getenv("VPRINTER");
        assertTrue(program != null && new File(program).canExecute(), "VPRINTER names the virtual printer: " + program);
        List<String> command = new ArrayList<>(Arrays.asList(program, "--dir", dir.toString(), "--no-text"));
        command.addAll(Arrays.asList(options));
        Process printer = new ProcessBuilder(command)
                              .redirectErrorStream(true)
                              .redirectOutput(dir.resolve("printer.out").toFile())
                              .start();
        for (long end = System.currentTimeMillis() + 10000; !Files.exists(ready); Thread.sleep(20))
            if (System.currentTimeMillis() > end || !printer.isAlive()) fail("the virtual printer did not get ready");
        return printer;
    }

    /** The one line of a file the printer writes (pty, tcp), without its line end. */
    static String readLine(Path file) throws IOException {
        return new String(Files.readAllBytes(file), StandardCharsets.UTF_8).trim();
    }

    /** Waits up to withinMs until the printer's log in dir holds text; fails with failure when it does not. */
    static void awaitLogged(Path dir, String text, int withinMs, String failure)
        throws IOException, InterruptedException {
        Path log = dir.resolve("events.log");
        for (long end = System.currentTimeMillis() + withinMs;; Thread.sleep(10)) {
            if (new String(Files.readAllBytes(log), StandardCharsets.UTF_8).contains(text)) return;
            if (System.currentTimeMillis() > end) fail(failure);
        }
    }

    /** Removes dir and everything in it. */
    static void deleteTree(Path dir) throws IOException {
        try (Stream<Path> all = Files.walk(dir)) {
            all.sorted(Comparator.reverseOrder()).map(Path::toFile).forEach(File::delete);
        }
    }

    /** The name of a poll's or query's result ("MONITOR_OK", ...). */
    static String name(int result) {
        return USBWinComm.resultName(result);
    }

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
