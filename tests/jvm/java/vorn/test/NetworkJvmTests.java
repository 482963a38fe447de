package vorn.test;

import jpos.PortComm.USBWinComm;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.Test;

import java.nio.file.Files;
import java.nio.file.Path;

import static vorn.test.Fixtures.*;

/**
 * A network printer in a real virtual machine on the posix library: the
 * virtual receipt printer (the program VPRINTER names) listening on
 * 127.0.0.1, opened by a TCP: name; printed to, queried, and stopped and
 * started again while the service polls.
 */
public final class NetworkJvmTests {
    static final int WAIT_MS = 10000;
    final USBWinComm comm = new USBWinComm();
    Path dir;
    Process printer;

    /** Starts the printer listening at address ("127.0.0.1:0": a free port); where it listens. */
    String start(String address) throws Exception {
        if (dir == null) dir = Files.createTempDirectory("vorn-jvm-network");
        printer = startPrinter(dir, "--listen", address);
        return readLine(dir.resolve("tcp"));
    }

    void stop() throws Exception {
        printer.destroy();
        printer.waitFor();
    }

    /** Waits until the printer's log holds text. */
    void logged(String text) throws Exception {
        awaitLogged(dir, text, WAIT_MS, "the printer's log never showed: " + text);
    }

    @AfterEach
    void cleanUp() throws Exception {
        comm.closeUSBDevice();
        if (printer != null && printer.isAlive()) stop();
        deleteTree(dir);
    }

    @Test
    void printsAndQueriesAPrinterByItsTcpName() throws Exception {
        String address = start("127.0.0.1:0");
        eq("openUSBDevice", 1L, comm.openUSBDevice("tcp:" + address));
        byte[] receipt = ascii("over the network\n\u001dV\u0000");
        eq("writeUSBData", receipt.length, comm.writeUSBData(receipt));
        logged("receipt 1 ");
        byte[] status = new byte[4];
        eq("queryPrinterStatus", "MONITOR_OK", name(comm.queryPrinterStatus(status)));
        eq("the four answers", bytes(0x12, 0x12, 0x12, 0x12), status);
        eq("a poll while the connection stands", "MONITOR_OK", name(comm.readUSBData(null)));
    }

    @Test
    void aPrinterStoppedAndStartedAgainIsPrintedToAgain() throws Exception {
        String address = start("127.0.0.1:0");
        eq("openUSBDevice", 1L, comm.openUSBDevice("TCP:" + address));
        stop();
        eq("a poll once the printer has gone", "MONITOR_NOT_CONNECTED", name(comm.readUSBData(null)));
        eq("a poll while it is away", "MONITOR_NOT_CONNECTED", name(comm.readUSBData(null)));

        start(address); // the same port again
        String polled = "";
        for (long end = System.currentTimeMillis() + WAIT_MS; System.currentTimeMillis() < end; Thread.sleep(50)) {
            polled = name(comm.readUSBData(null));
            if (polled.equals("MONITOR_OK")) break;
        }
        eq("a poll once it is back", "MONITOR_OK", polled);
        logged("tcp connected");
        byte[] receipt = ascii("printed again\n\u001dV\u0000");
        eq("writeUSBData, with no open by the service", receipt.length, comm.writeUSBData(receipt));
        logged("receipt 1 ");
    }
}
