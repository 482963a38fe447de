package vorn.test;

import jpos.PortComm.USBWinComm;

import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.MethodOrderer;
import org.junit.jupiter.api.Order;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.TestMethodOrder;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.BooleanSupplier;
import java.util.stream.Stream;

import vorn.test.SimControl.Step;

import static org.junit.jupiter.api.Assertions.assertAll;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.params.provider.Arguments.arguments;
import static vorn.test.Fixtures.*;

/**
 * The Java natives of USBWinComm in a real virtual machine (run under
 * -Xcheck:jni), over the simulated printer. Every case starts a fresh
 * simulated world; the library's device handle is not part of that world
 * and carries over from case to case, so the cases that need it untouched
 * run first. After each case nothing may be left held or misused.
 */
@TestMethodOrder(MethodOrderer.OrderAnnotation.class)
public final class JvmTests {
    static final String USB_PATH = "\\\\?\\usb#vid_0001&pid_0001#printer";
    static final int[] SETUP_WRITES = {4, 9, 3};
    static final long WAIT_NS = TimeUnit.SECONDS.toNanos(20); // bound of every wait on another thread

    static final USBWinComm comm = new USBWinComm();
    static Recorder listener;

    @BeforeEach
    void freshWorld() {
        SimControl.reset();
        listener = new Recorder();
        comm.setStatusListener(listener);
    }

    @AfterEach
    void nothingHeldOrMisused() {
        assertAll("after the case",
            () -> assertEquals(0L, SimControl.openPorts(), "open ports"),
            () -> assertEquals(0L, SimControl.openEvents(), "open events"),
            () -> assertEquals(0L, SimControl.liveAllocations(), "live allocations"),
            () -> assertEquals(0L, SimControl.unfinishedRequests(), "unfinished requests"),
            () -> assertEquals(0L, SimControl.staleHandleCalls(), "calls on closed handles"),
            () -> assertEquals("[]", Arrays.toString(SimControl.violations()), "violations"));
    }

    /** Waits for a condition on another thread, at most WAIT_NS. */
    static boolean await(BooleanSupplier condition) {
        long deadline = System.nanoTime() + WAIT_NS;
        while (!condition.getAsBoolean()) {
            if (System.nanoTime() - deadline > 0) return false;
            Thread.yield();
        }
        return true;
    }

    // ---- fixtures ----

    /** Opens the one simulated USB interface into the device. */
    static void openUsb() {
        SimControl.addUsbInterface(USB_PATH);
        eq("openUSBDevice(USB001)", 1L, comm.openUSBDevice("USB001"));
    }

    static void closeDevice() {
        eq("closeUSBDevice", 1, comm.closeUSBDevice());
    }

    static void ioctls(Step... steps) {
        for (Step s : steps) SimControl.push(USB_PATH, SimControl.IOCTLS, s);
    }

    static void reads(Step... steps) {
        for (Step s : steps) SimControl.push(USB_PATH, SimControl.READS, s);
    }

    /**
     * Calls recorded so far, but for freeing memory: the poll gives back
     * its (empty) gathered block through the table also when it made no
     * request.
     */
    static long platformCalls() {
        return SimControl.callCount() - SimControl.count("mem_free");
    }

    static int poll() {
        return comm.readUSBData(new Object());
    }

    // ---- cases ----

    // The device handle is still 0: these run first, in this order.

    @Test
    @Order(1)
    void closeBeforeAnyOpenGivesHandle0ToThePlatformAndReturns1() {
        eq("closeUSBDevice", 1, comm.closeUSBDevice());
        eq("CloseHandle calls", 1L, SimControl.count("CloseHandle"));
    }

    @Test
    @Order(2)
    void writeBeforeAnyOpenReturns0() {
        SimControl.addUsbInterface(USB_PATH); // present, but never opened
        eq("writeUSBData", 0, comm.writeUSBData(ascii("abc")));
        eq("device received", bytes(), SimControl.received(USB_PATH));
        eq("device opens", 0, SimControl.opens(USB_PATH));
    }

    /** Handle 0 fails with 6; the reconnect by the empty name is refused. */
    @Test
    @Order(3)
    void pollBeforeAnyOpen() {
        SimControl.addUsbInterface(USB_PATH); // a reconnect by any USB name would open it
        eq("readUSBData", USBWinComm.MONITOR_DEVICE_ERROR, poll());
        eq("status requests", 1L, SimControl.count("DeviceIoControl"));
        eq("opens tried", 0L, SimControl.count("CreateFileA"));
        eq("set-up writes made", 0L, SimControl.count("WriteFile"));
        eq("reads", 0L, SimControl.count("ReadFile"));
        eq("device opens", 0, SimControl.opens(USB_PATH));
        eq("delivered", "[]", show(listener.got));
    }

    // ---- open and close ----

    /** A failed open: the device holds no port; open, write and close return 0. */
    @ParameterizedTest(name = "failed open, {0} ({1})")
    @MethodSource
    void failedOpen(String what, String name) {
        if (!name.startsWith("USB")) SimControl.addUsbInterface(USB_PATH);
        SimControl.addSerial("COM5");
        eq("openUSBDevice", 0L, comm.openUSBDevice(name));
        eq("writeUSBData", 0, comm.writeUSBData(ascii("abc")));
        eq("closeUSBDevice", 0, comm.closeUSBDevice());
        eq("write requests", 0L, SimControl.count("WriteFile"));
        eq("COM5 received", bytes(), SimControl.received("COM5"));
    }

    static Stream<Arguments> failedOpen() {
        return Stream.of(
            arguments("unknown prefix", "XYZ1"),
            arguments("USB with no interface", "USB001"),
            arguments("COM port that is not there", "COM7"));
    }

    @Test
    void usbOpensTheFirstUsbInterfaceOverlappedAndCloseGivesItBack() {
        SimControl.addUsbInterface(USB_PATH);
        SimControl.addUsbInterface(USB_PATH + "2");
        long start = SimControl.nowMs();
        eq("openUSBDevice", 1L, comm.openUSBDevice("USB001"));
        eq("opened paths", "[" + USB_PATH + "]", Arrays.toString(SimControl.createFilePaths()));
        eq("handles open on it", 1, SimControl.openNow(USB_PATH));
        eq("virtual ms spent", 0L, SimControl.nowMs() - start);
        closeDevice();
        eq("handles open on it after close", 0, SimControl.openNow(USB_PATH));
    }

    @ParameterizedTest(name = "{0} opens the {1} of that name and pauses 1000 ms")
    @MethodSource
    void namedOpen(String name, String kind) {
        String device = name.toUpperCase().replace(":", "");
        if (kind.equals("serial port")) SimControl.addSerial(device);
        else SimControl.addDevice(device);
        long start = SimControl.nowMs();
        eq("openUSBDevice", 1L, comm.openUSBDevice(name));
        eq("virtual ms spent", 1000L, SimControl.nowMs() - start);
        eq("handles open on it", 1, SimControl.openNow(device));
        eq("writeUSBData", 3, comm.writeUSBData(ascii("abc")));
        eq(device + " received", ascii("abc"), SimControl.received(device));
        closeDevice();
        eq("handles open on it after close", 0, SimControl.openNow(device));
    }

    static Stream<Arguments> namedOpen() {
        return Stream.of(arguments("COM5", "serial port"), arguments("com5:", "serial port"),
                         arguments("LPT1", "device"));
    }

    /** After close: write 0 and poll 7 with no platform call, a second close 0. */
    @Test
    void afterClose() {
        openUsb();
        ioctls(Step.fail(6, 0)); // a poll that reached the device would reconnect
        closeDevice();
        long calls = platformCalls();
        eq("writeUSBData", 0, comm.writeUSBData(ascii("abc")));
        eq("platform calls by the write", 0L, platformCalls() - calls);
        eq("readUSBData", USBWinComm.MONITOR_NOT_CONNECTED, poll());
        eq("platform calls by the poll", 0L, platformCalls() - calls);
        eq("second closeUSBDevice", 0, comm.closeUSBDevice());
        eq("platform calls by the second close", 0L, platformCalls() - calls);
        eq("device opens", 1, SimControl.opens(USB_PATH));
        eq("device received", bytes(), SimControl.received(USB_PATH));
    }

    @ParameterizedTest(name = "open {1} while {0} is open closes {0} first")
    @MethodSource
    void reopen(String firstName, String secondName) {
        SimControl.addUsbInterface(USB_PATH); // exclusive: it opens again only once closed
        SimControl.addSerial("COM5");
        String first = firstName.startsWith("USB") ? USB_PATH : "COM5";
        String second = secondName.startsWith("USB") ? USB_PATH : "COM5";
        eq("first openUSBDevice", 1L, comm.openUSBDevice(firstName));
        eq("second openUSBDevice", 1L, comm.openUSBDevice(secondName));
        eq("open ports", 1L, SimControl.openPorts());
        eq("handles open on " + second, 1, SimControl.openNow(second));
        if (!first.equals(second)) eq("handles open on " + first, 0, SimControl.openNow(first));
        eq("opens of " + second, first.equals(second) ? 2 : 1, SimControl.opens(second));
        eq("writeUSBData", 2, comm.writeUSBData(ascii("hi")));
        eq(second + " received", ascii("hi"), SimControl.received(second));
        closeDevice();
    }

    static Stream<Arguments> reopen() {
        return Stream.of(arguments("USB001", "USB002"), arguments("USB001", "COM5"), arguments("COM5", "USB001"));
    }

    // ---- writes ----

    @ParameterizedTest(name = "write of 2500 bytes, {0}: returns {2}")
    @MethodSource
    void write(String what, Step[] script, int expected, int[] requestSizes) {
        openUsb();
        for (Step s : script) SimControl.push(USB_PATH, SimControl.WRITES, s);
        byte[] data = pattern(2500);
        eq("writeUSBData", expected, comm.writeUSBData(data));
        eq("request sizes", requestSizes, SimControl.sizesOf("WriteFile"));
        eq("device received", Arrays.copyOf(data, expected), SimControl.received(USB_PATH));
        closeDevice();
    }

    static Stream<Arguments> write() {
        return Stream.of(
            arguments("all taken", new Step[] {}, 2500, new int[] {1024, 1024, 452}),
            arguments("second request refused", new Step[] {Step.done(), Step.fail(5, 0)}, 1024,
                      new int[] {1024, 1024}),
            arguments("second request never ends", new Step[] {Step.done(), Step.never()}, 1024,
                      new int[] {1024, 1024}));
    }

    @Test
    void writeOfAnEmptyArrayReturns0WithNoRequest() {
        openUsb();
        eq("writeUSBData", 0, comm.writeUSBData(new byte[0]));
        eq("write requests", 0L, SimControl.count("WriteFile"));
        closeDevice();
    }

    // ---- status request failures ----

    @ParameterizedTest(name = "status request fails with {0}: result {1}, reconnects: {2}")
    @MethodSource
    void statusRequestFails(int code, int result, boolean reconnects, byte[] written) {
        openUsb();
        ioctls(Step.fail(code, 0));
        SimControl.setInput(USB_PATH, ascii("unread")); // what a read would deliver
        eq("readUSBData " + USBWinComm.resultName(result), result, poll());
        eq("reads", 0L, SimControl.count("ReadFile"));
        eq("delivered", "[]", show(listener.got));
        eq("device opens", reconnects ? 2 : 1, SimControl.opens(USB_PATH));
        eq("device received", written, SimControl.received(USB_PATH));
        eq("write sizes", written.length > 0 ? SETUP_WRITES : new int[0], SimControl.sizesOf("WriteFile"));
        closeDevice(); // on the reopened handle, if any
        eq("handles open on the device", 0, SimControl.openNow(USB_PATH));
    }

    static Stream<Arguments> statusRequestFails() {
        // code, result, reconnects, bytes written by the reconnect
        return Stream.of(
            arguments(28, USBWinComm.MONITOR_PAPER_OUT, false, bytes()),
            arguments(170, USBWinComm.MONITOR_BUSY, false, bytes()),
            arguments(1167, USBWinComm.MONITOR_NOT_CONNECTED, false, bytes()),
            arguments(21, USBWinComm.MONITOR_DEVICE_ERROR, false, bytes()),
            arguments(5, USBWinComm.MONITOR_DEVICE_ERROR, true, SETUP),
            arguments(6, USBWinComm.MONITOR_DEVICE_ERROR, true, SETUP),
            arguments(23, USBWinComm.MONITOR_DEVICE_ERROR, true, bytes()),
            arguments(50, USBWinComm.MONITOR_OK, false, bytes()),
            arguments(1, USBWinComm.MONITOR_OK, false, bytes()));
    }

    // ---- status byte and read ----

    @ParameterizedTest(name = "status {0}")
    @MethodSource
    void statusByte(String what, Step request, Step read, String input, byte[] delivered, long reads, long ms) {
        openUsb();
        ioctls(request);
        if (read != null) reads(read);
        SimControl.setInput(USB_PATH, ascii(input));
        long start = SimControl.nowMs();
        eq("readUSBData", USBWinComm.MONITOR_OK, poll());
        eq("delivered", delivered == null ? "[]" : show(Arrays.asList(delivered)), show(listener.got));
        eq("reads", reads, SimControl.count("ReadFile"));
        eq("virtual ms spent", ms, SimControl.nowMs() - start);
        eq("device opens", 1, SimControl.opens(USB_PATH));
        closeDevice();
    }

    static Stream<Arguments> statusByte() {
        // what, status request, read script (null: the device's input), input, delivered, reads, virtual ms
        return Stream.of(
            arguments("0 at once: delivered alone", Step.bytes(0), null, "unread", bytes(0), 0L, 0L),
            arguments("0x12 at once: the read's bytes, without the status byte", Step.bytes(0x12),
                      Step.bytes('a', 'b', 'c'), "", ascii("abc"), 1L, 0L),
            arguments("0x12 at once: the device's input", Step.bytes(0x12), null, "hello", ascii("hello"), 1L, 0L),
            arguments("0x12 at once, nothing to read: no callback after the read's 2000 ms", Step.bytes(0x12), null, "",
                      null, 1L, 2000L),
            arguments("0 after 10 ms: no read, no callback", Step.pending(10, 0), null, "unread", null, 0L, 10L),
            arguments("0x12 after 10 ms: the read's bytes", Step.pending(10, 0x12), Step.bytes('x', 'y'), "",
                      ascii("xy"), 1L, 10L),
            arguments("never answered: cancelled after 2000 ms, no read", Step.never(), null, "unread", null, 0L,
                      2000L));
    }

    // ---- repeated reads (234, more data) gather into one array ----

    @ParameterizedTest(name = "more data, {0}")
    @MethodSource
    void moreData(String what, Step[] requests, Step[] readSteps, byte[] delivered, long requestsMade,
                  long readsMade) {
        openUsb();
        ioctls(requests);
        reads(readSteps);
        eq("readUSBData", USBWinComm.MONITOR_OK, poll());
        eq("delivered", show(Arrays.asList(delivered)), show(listener.got));
        eq("status requests", requestsMade, SimControl.count("DeviceIoControl"));
        eq("reads", readsMade, SimControl.count("ReadFile"));
        closeDevice();
    }

    static Stream<Arguments> moreData() {
        // what, status requests, reads, delivered, status requests made, reads made
        return Stream.of(
            arguments("changed byte: read again", new Step[] {Step.bytes(0x12), Step.bytes(0x34)},
                      new Step[] {Step.fail(234, 3, 'a', 'b', 'c'), Step.bytes('d', 'e', 'f')}, ascii("abcdef"), 2L,
                      2L),
            arguments("three reads", new Step[] {Step.bytes(0x12), Step.bytes(0x34), Step.bytes(0x56)},
                      new Step[] {Step.fail(234, 2, 'a', 'b'), Step.fail(234, 2, 'c', 'd'), Step.bytes('e')},
                      ascii("abcde"), 3L, 3L),
            arguments("same byte again: that byte is gathered and the poll ends",
                      new Step[] {Step.bytes(0x12), Step.bytes(0x12)}, new Step[] {Step.fail(234, 3, 'a', 'b', 'c')},
                      concat(ascii("abc"), bytes(0x12)), 2L, 1L),
            arguments("paper out next: the bytes are delivered and the result is 0",
                      new Step[] {Step.bytes(0x12), Step.fail(28, 0)}, new Step[] {Step.fail(234, 3, 'a', 'b', 'c')},
                      ascii("abc"), 2L, 1L));
    }

    /** Every poll compares with a fresh previous status: the same byte each poll still reads. */
    @Test
    void everyPollComparesWithAFreshPreviousStatus() {
        openUsb();
        SimControl.setIoctlAlways(USB_PATH, Step.bytes(0x12));
        reads(Step.bytes('a', 'b'), Step.bytes('c', 'd'));
        eq("first readUSBData", USBWinComm.MONITOR_OK, poll());
        eq("second readUSBData", USBWinComm.MONITOR_OK, poll());
        eq("delivered", show(Arrays.asList(ascii("ab"), ascii("cd"))), show(listener.got));
        eq("reads", 2L, SimControl.count("ReadFile"));
        closeDevice();
    }

    // ---- the callback ----

    /** A receiver without sendArrayResults: NoSuchMethodError thrown, result 1. */
    @Test
    void receiverWithoutSendArrayResults() {
        openUsb();
        ioctls(Step.bytes(0));
        Throwable thrown = null;
        try {
            SimControl.readUSBDataOn(new Object(), new Object());
        } catch (Throwable t) {
            thrown = t;
        }
        eq("thrown", NoSuchMethodError.class.getName(), thrown == null ? "nothing" : thrown.getClass().getName());
        eq("result of the native", USBWinComm.MONITOR_NO_CALLBACK, SimControl.lastDirectResult());
        closeDevice();
    }

    /** A receiver without sendArrayResults, nothing gathered: no lookup, the result as it is. */
    @Test
    void receiverWithoutSendArrayResultsNothingGathered() {
        openUsb();
        ioctls(Step.fail(28, 0));
        eq("readUSBData", USBWinComm.MONITOR_PAPER_OUT, SimControl.readUSBDataOn(new Object(), new Object()));
        closeDevice();
    }

    /** A listener that throws: printed and cleared, result 0, the lock released. */
    @Test
    void aListenerThatThrows() throws InterruptedException {
        openUsb();
        ioctls(Step.bytes(0), Step.bytes(0));
        Object lock = new Object();
        comm.setStatusListener(status -> {
            throw new IllegalStateException("listener failure on purpose");
        });
        ByteArrayOutputStream err = new ByteArrayOutputStream();
        AtomicBoolean printedInLock = new AtomicBoolean();
        PrintStream saved = System.err;
        int result;
        // The report is printed with the lock's monitor left: printing may
        // block, and must not do so while it keeps the application's lock.
        System.setErr(new PrintStream(new java.io.OutputStream() {
            @Override
            public void write(int b) {
                if (Thread.holdsLock(lock)) printedInLock.set(true);
                err.write(b);
            }
        }, true));
        try {
            result = comm.readUSBData(lock);
        } finally {
            System.setErr(saved);
        }
        // The virtual machine starts its report of the exception on stderr itself.
        System.err.println("<- the poll's report of the listener's exception (expected)");
        eq("readUSBData", USBWinComm.MONITOR_OK, result);
        assertTrue(err.toString().contains("listener failure on purpose"), "the exception is printed, seen: " + err);
        assertTrue(!printedInLock.get(), "the exception is printed after the lock's monitor is left");
        assertTrue(!Thread.holdsLock(lock), "the lock's monitor is released");
        AtomicBoolean entered = new AtomicBoolean();
        Thread other = new Thread(() -> {
            synchronized (lock) {
                entered.set(true);
            }
        });
        other.start();
        other.join(TimeUnit.NANOSECONDS.toMillis(WAIT_NS));
        assertTrue(entered.get(), "another thread enters the lock");
        comm.setStatusListener(listener);
        eq("next readUSBData", USBWinComm.MONITOR_OK, comm.readUSBData(lock));
        eq("delivered by the next poll", show(Arrays.asList(bytes(0))), show(listener.got));
        closeDevice();
    }

    @Test
    void theLocksMonitorIsHeldDuringTheCallbackAndOnlyThen() throws InterruptedException {
        openUsb();
        ioctls(Step.bytes(0x12));
        reads(Step.bytes('o', 'k'));
        Object lock = new Object();
        AtomicBoolean entered = new AtomicBoolean();
        Thread[] other = new Thread[1];
        boolean[] seen = new boolean[3]; // held, other thread blocked, other thread kept out
        comm.setStatusListener(status -> {
            listener.statusReceived(status);
            seen[0] = Thread.holdsLock(lock);
            other[0] = new Thread(() -> {
                synchronized (lock) {
                    entered.set(true);
                }
            });
            other[0].start();
            seen[1] = await(() -> other[0].getState() == Thread.State.BLOCKED);
            seen[2] = !entered.get();
        });
        eq("readUSBData", USBWinComm.MONITOR_OK, comm.readUSBData(lock));
        assertTrue(seen[0], "the lock is held in the callback");
        assertTrue(seen[1], "another thread blocks on the lock during the callback");
        assertTrue(seen[2], "the other thread stays out until the callback returns");
        assertTrue(!Thread.holdsLock(lock), "the lock is released after the poll");
        if (other[0] != null) {
            other[0].join(TimeUnit.NANOSECONDS.toMillis(WAIT_NS));
            assertTrue(entered.get() && !other[0].isAlive(), "the other thread enters once the poll returned");
        }
        eq("delivered", show(Arrays.asList(ascii("ok"))), show(listener.got));
        closeDevice();
    }

    /** The delivered array's elements are given back with a mode that frees the virtual machine's copy. */
    @Test
    void theDeliveredArraysElementsAreFreed() {
        openUsb();
        ioctls(Step.bytes(0x12));
        reads(Step.bytes('o', 'k'));
        long[] counts = new long[7];
        eq("readUSBData", USBWinComm.MONITOR_OK, SimControl.countedReadUSBData(comm, new Object(), counts));
        eq("delivered", show(Arrays.asList(ascii("ok"))), show(listener.got));
        eq("NewByteArray, Get, Release with 0, JNI_ABORT, JNI_COMMIT, other, still held",
                "[1, 1, 1, 0, 0, 0, 0]", Arrays.toString(counts));
        closeDevice();
    }

    @Test
    void aNullLockDeliversTheBytesWithoutAMonitor() {
        openUsb();
        ioctls(Step.bytes(0));
        eq("readUSBData", USBWinComm.MONITOR_OK, comm.readUSBData(null));
        eq("delivered", show(Arrays.asList(bytes(0))), show(listener.got));
        closeDevice();
    }

    // ---- reconnect ----

    @Test
    void afterAReconnectWriteAndCloseUseTheNewHandle() {
        openUsb();
        ioctls(Step.fail(6, 0));
        eq("readUSBData", USBWinComm.MONITOR_DEVICE_ERROR, poll());
        eq("device opens", 2, SimControl.opens(USB_PATH));
        eq("writeUSBData", 4, comm.writeUSBData(ascii("data")));
        eq("device received", concat(SETUP, ascii("data")), SimControl.received(USB_PATH));
        closeDevice();
        eq("handles open on the device", 0, SimControl.openNow(USB_PATH));
    }

    @Test
    void theReconnectReopensByTheLibrarysCopyOfTheNameNotTheJavaString() {
        SimControl.addSerial("COM5");
        String name = new String(new char[] {'C', 'O', 'M', '5'});
        eq("openUSBDevice", 1L, comm.openUSBDevice(name));
        name = null;
        for (int i = 0; i < 3; i++) {
            System.gc();
            List<String> churn = new ArrayList<>();
            for (int j = 0; j < 10000; j++) churn.add("XYZ" + j);
        }
        SimControl.push("COM5", SimControl.IOCTLS, Step.fail(6, 0));
        eq("readUSBData", USBWinComm.MONITOR_DEVICE_ERROR, poll());
        eq("opened paths", "[COM5, COM5]", Arrays.toString(SimControl.createFilePaths()));
        eq("COM5 opens", 2, SimControl.opens("COM5"));
        eq("COM5 received", SETUP, SimControl.received("COM5"));
        closeDevice();
    }

    /** A reconnect whose reopen fails: write and close 0, then no poll reopens it until the next open. */
    @Test
    void aReconnectWhoseReopenFails() {
        openUsb();
        ioctls(Step.fail(6, 0));
        SimControl.failNext("CreateFileA", 2);
        eq("readUSBData", USBWinComm.MONITOR_DEVICE_ERROR, poll());
        eq("device opens", 1, SimControl.opens(USB_PATH));
        eq("writeUSBData", 0, comm.writeUSBData(ascii("lost")));
        eq("closeUSBDevice", 0, comm.closeUSBDevice());
        // Closed by the application: a poll must not open a port nobody owns.
        long calls = platformCalls();
        eq("next readUSBData", USBWinComm.MONITOR_NOT_CONNECTED, poll());
        eq("platform calls by the poll", 0L, platformCalls() - calls);
        eq("device opens", 1, SimControl.opens(USB_PATH));
        eq("openUSBDevice", 1L, comm.openUSBDevice("USB001"));
        eq("device opens after the next open", 2, SimControl.opens(USB_PATH));
        closeDevice();
    }
}
