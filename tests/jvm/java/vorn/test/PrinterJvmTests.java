package vorn.test;

import jpos.PortComm.USBWinComm;

import org.junit.jupiter.api.AfterAll;
import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.CsvSource;

import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;

import static org.junit.jupiter.api.Assertions.assertTrue;
import static vorn.test.Fixtures.*;

/**
 * queryPrinterStatus in a real virtual machine on the posix library,
 * against the virtual receipt printer (the program VPRINTER names) on its
 * pseudo-terminal, which the port map names COM7. The printer's state is
 * set through its control file, one state per case.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
public final class PrinterJvmTests {
    static final int WAIT_MS = 10000;
    static final USBWinComm comm = new USBWinComm();
    static Path dir;
    static Process printer;

    @BeforeAll
    static void startThePrinter() throws Exception {
        dir = Files.createTempDirectory("vorn-jvm-printer");
        printer = startPrinter(dir);
        String pty = readLine(dir.resolve("pty"));
        PtyControl.map("COM7", pty);
        eq("openUSBDevice(COM7)", 1L, comm.openUSBDevice("COM7"));
    }

    @AfterAll
    static void stopThePrinter() throws Exception {
        comm.closeUSBDevice();
        if (printer != null) {
            printer.destroy();
            printer.waitFor();
        }
        deleteTree(dir);
    }

    /** Sets the printer's state and waits until its log shows the change. */
    static void control(String line) throws IOException, InterruptedException {
        if (line.isEmpty()) return;
        try (FileOutputStream out = new FileOutputStream(dir.resolve("control").toFile())) {
            out.write((line + "\n").getBytes(StandardCharsets.US_ASCII));
        }
        awaitLogged(dir, "control " + line, WAIT_MS, "the printer did not take: " + line);
    }

    @ParameterizedTest(name = "{2} with {3}")
    @CsvSource({
        // state set,  state undone,  result,                answers DLE EOT 1..4
        "'',           '',            MONITOR_OK,            12 12 12 12",
        "paper near,   paper ok,      MONITOR_OK,            12 12 12 1E",
        "paper out,    paper ok,      MONITOR_PAPER_OUT,     1A 32 12 7E",
        "cover open,   cover closed,  MONITOR_DEVICE_ERROR,  1A 16 12 12",
        "offline on,   offline off,   MONITOR_DEVICE_ERROR,  1A 12 12 12",
        "silent on,    silent off,    MONITOR_NOT_CONNECTED, 00 00 00 00",
    })
    @Order(1)
    void theQueryTellsThePrintersState(String state, String undo, String result, String answers) throws Exception {
        control(state);
        try {
            byte[] status = new byte[6];
            int expected = USBWinComm.class.getField(result).getInt(null);
            long start = System.currentTimeMillis();
            eq("queryPrinterStatus", result, name(comm.queryPrinterStatus(status)));
            assertTrue(System.currentTimeMillis() - start < 3000, "answered, or given up, within a few seconds");
            eq("the four answers, the rest untouched", concat(hex(answers), new byte[2]), status);
            eq("the result", expected, comm.queryPrinterStatus(null));
        } finally {
            control(undo);
        }
    }

    @Test
    @Order(2)
    void anArrayShorterThanFourIsLeftAlone() {
        byte[] status = bytes(0xAA, 0xAA, 0xAA);
        eq("queryPrinterStatus", "MONITOR_OK", name(comm.queryPrinterStatus(status)));
        eq("the array", bytes(0xAA, 0xAA, 0xAA), status);
    }

    @Test
    @Order(3)
    void afterCloseNothingIsConnected() {
        eq("closeUSBDevice", 1, comm.closeUSBDevice());
        byte[] status = bytes(1, 2, 3, 4);
        eq("queryPrinterStatus", "MONITOR_NOT_CONNECTED", name(comm.queryPrinterStatus(status)));
        eq("the answers", new byte[4], status);
    }

    static byte[] hex(String spaced) {
        String[] parts = spaced.trim().split(" +");
        byte[] b = new byte[parts.length];
        for (int i = 0; i < parts.length; i++) b[i] = (byte) Integer.parseInt(parts[i], 16);
        return b;
    }
}
