package vorn.test;

import jpos.PortComm.USBWinComm;

import org.junit.jupiter.api.BeforeAll;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;

import java.util.Arrays;

import static vorn.test.Fixtures.*;

/**
 * The Java natives of USBWinComm in a real virtual machine (run under
 * -Xcheck:jni) on the posix library, with pseudo-terminals as serial
 * printers (PtyControl). The library's device carries over from case to
 * case, so the cases run in this order.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
public final class PtyJvmTests {
    static final int WAIT_MS = 10000; // bound of every wait for bytes

    static final USBWinComm comm = new USBWinComm();
    static final Recorder listener = new Recorder();
    static String printer;

    @BeforeAll
    static void mapCom5() {
        comm.setStatusListener(listener);
        printer = PtyControl.create();
        PtyControl.map("COM5", printer);
    }

    @BeforeEach
    void clearListener() {
        listener.got.clear();
    }

    static int poll() {
        return comm.readUSBData(new Object());
    }

    /** Everything the terminal received, once `expected` bytes have come (or WAIT_MS passed). */
    static byte[] received(String pty, int expected) {
        return PtyControl.received(pty, expected, WAIT_MS);
    }

    @Test
    @Order(1)
    void openCom5ThroughThePortMap() {
        eq("openUSBDevice(COM5)", 1L, comm.openUSBDevice("COM5"));
    }

    @Test
    @Order(2)
    void bytesWrittenArriveByteForByte() {
        byte[] data = pattern(2500);
        eq("writeUSBData", 2500, comm.writeUSBData(data));
        eq("terminal received", data, received(printer, 2500));
    }

    /** A poll on a serial port: its status request is refused, nothing delivered. */
    @Test
    @Order(3)
    void aPollOnASerialPort() {
        int before = received(printer, 0).length;
        eq("readUSBData", USBWinComm.MONITOR_OK, poll());
        eq("listener calls", 0, listener.got.size());
        // The next byte the terminal sees is one written after the poll.
        eq("writeUSBData", 1, comm.writeUSBData(ascii("|")));
        byte[] got = received(printer, before + 1);
        eq("bytes after the poll", ascii("|"), Arrays.copyOfRange(got, before, got.length));
    }

    /** Close, then writes return 0 and polls MONITOR_NOT_CONNECTED. */
    @Test
    @Order(4)
    void afterClose() {
        int before = received(printer, 0).length;
        eq("closeUSBDevice", 1, comm.closeUSBDevice());
        eq("writeUSBData after close", 0, comm.writeUSBData(ascii("lost")));
        eq("readUSBData after close", USBWinComm.MONITOR_NOT_CONNECTED, poll());
        eq("listener calls", 0, listener.got.size());
        eq("bytes after close", 0, received(printer, 0).length - before);
    }

    /**
     * The terminal goes away with the port open and the map names a new
     * one. The vanished terminal answers the status request as a removed
     * serial port does ("access denied"): the poll reconnects by the last
     * port name, reaches the new terminal and sets the printer up.
     */
    @Test
    @Order(5)
    void theDeviceDisappearsAndTheNextPollReopensCom5OnTheNewTerminal() {
        String replacement = PtyControl.create();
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
    }

    static int depth;

    static void recurse() {
        depth++;
        recurse();
    }

    /**
     * A read under the library's fault guard leaves the JVM's own handlers
     * of SIGSEGV and SIGBUS as the JVM set them (-Xcheck:jni would warn
     * otherwise, which fails the test): the JVM still turns a null
     * dereference and a deep recursion into its exceptions.
     */
    @Test
    @Order(6)
    void aGuardedReadLeavesTheJvmsSignalHandlersAlone() throws InterruptedException {
        String terminal = PtyControl.create();
        PtyControl.map("COM6", terminal);
        PtyControl.send(terminal, ascii("ok"));
        eq("read through the library", ascii("ok"), PtyControl.readThroughLibrary("COM6", 16));
        Object nothing = null;
        boolean npe = false;
        try {
            nothing.hashCode();
        } catch (NullPointerException e) {
            npe = true;
        }
        eq("NullPointerException", true, npe);
        boolean overflow = false;
        try {
            recurse();
        } catch (StackOverflowError e) {
            overflow = true;
        }
        eq("StackOverflowError", true, overflow);
        // -Xcheck:jni looks at the handlers from time to time: give it the time.
        Thread.sleep(1000);
    }
}
