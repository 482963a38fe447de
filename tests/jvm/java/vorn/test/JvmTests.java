package vorn.test;

import jpos.PortComm.USBWinComm;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.atomic.AtomicBoolean;
import java.util.function.BooleanSupplier;

import vorn.test.SimControl.Step;

import static vorn.test.Checks.*;

/**
 * The Java natives of USBWinComm in a real virtual machine (run under
 * -Xcheck:jni), over the simulated printer. Every case starts a fresh
 * simulated world; the library's device handle is not part of that world
 * and carries over from case to case, so the cases that need it untouched
 * run first. After each case nothing may be left held or misused.
 */
public final class JvmTests {
    static final String USB_PATH = "\\\\?\\usb#vid_0001&pid_0001#printer";
    static final int[] SETUP_WRITES = {4, 9, 3};
    static final long WAIT_NS = TimeUnit.SECONDS.toNanos(20); // bound of every wait on another thread

    static final USBWinComm comm = new USBWinComm();
    static Recorder listener;

    // ---- runner ----

    /** A case in a fresh simulated world; after it nothing may be left held or misused. */
    static void test(String name, Body body) {
        SimControl.reset();
        listener = new Recorder();
        comm.setStatusListener(listener);
        run(name, body, () -> {
            eq("open ports", 0L, SimControl.openPorts());
            eq("open events", 0L, SimControl.openEvents());
            eq("live allocations", 0L, SimControl.liveAllocations());
            eq("unfinished requests", 0L, SimControl.unfinishedRequests());
            eq("calls on closed handles", 0L, SimControl.staleHandleCalls());
            eq("violations", "[]", Arrays.toString(SimControl.violations()));
        });
    }

    static void group(String what) {
        System.out.println("-- " + what);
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
        return SimControl.callCount() - SimControl.count("MemFree");
    }

    static int poll() {
        return comm.readUSBData(new Object());
    }

    // ---- cases ----

    public static void main(String[] args) {
        beforeAnyOpen(); // first: they need the device handle as the library starts
        failedOpens();
        openAndClose();
        writes();
        statusFailures();
        statusByte();
        repeatedReads();
        callbacks();
        reconnects();
        finish("jvm");
    }

    static void beforeAnyOpen() {
        group("before any open: the device handle is still 0 (these run first, in this order)");
        test("close before any open gives handle 0 to the platform and returns 1", () -> {
            eq("closeUSBDevice", 1, comm.closeUSBDevice());
            eq("CloseHandle calls", 1L, SimControl.count("CloseHandle"));
        });
        test("write before any open returns 0", () -> {
            SimControl.addUsbInterface(USB_PATH); // present, but never opened
            eq("writeUSBData", 0, comm.writeUSBData(ascii("abc")));
            eq("device received", bytes(), SimControl.received(USB_PATH));
            eq("device opens", 0, SimControl.opens(USB_PATH));
        });
        test("poll before any open: handle 0 fails with 6, the reconnect by the empty name is refused", () -> {
            SimControl.addUsbInterface(USB_PATH); // a reconnect by any USB name would open it
            eq("readUSBData", USBWinComm.MONITOR_DEVICE_ERROR, poll());
            eq("status requests", 1L, SimControl.count("DeviceIoControl"));
            eq("opens tried", 0L, SimControl.count("CreateFileA"));
            eq("set-up writes made", 0L, SimControl.count("WriteFile"));
            eq("reads", 0L, SimControl.count("ReadFile"));
            eq("device opens", 0, SimControl.opens(USB_PATH));
            eq("delivered", "[]", show(listener.got));
        });
    }

    static void failedOpens() {
        group("failed opens: the device holds no port");
        String[][] rows = {
            {"unknown prefix", "XYZ1"},
            {"USB with no interface", "USB001"},
            {"COM port that is not there", "COM7"},
        };
        for (String[] row : rows) {
            test("failed open, " + row[0] + " (" + row[1] + "): open, write and close return 0", () -> {
                if (!row[1].startsWith("USB")) SimControl.addUsbInterface(USB_PATH);
                SimControl.addSerial("COM5");
                eq("openUSBDevice", 0L, comm.openUSBDevice(row[1]));
                eq("writeUSBData", 0, comm.writeUSBData(ascii("abc")));
                eq("closeUSBDevice", 0, comm.closeUSBDevice());
                eq("write requests", 0L, SimControl.count("WriteFile"));
                eq("COM5 received", bytes(), SimControl.received("COM5"));
            });
        }
    }

    static void openAndClose() {
        group("open and close");
        test("USB... opens the first USB interface, overlapped; close gives it back", () -> {
            SimControl.addUsbInterface(USB_PATH);
            SimControl.addUsbInterface(USB_PATH + "2");
            long start = SimControl.nowMs();
            eq("openUSBDevice", 1L, comm.openUSBDevice("USB001"));
            eq("opened paths", "[" + USB_PATH + "]", Arrays.toString(SimControl.createFilePaths()));
            eq("handles open on it", 1, SimControl.openNow(USB_PATH));
            eq("virtual ms spent", 0L, SimControl.nowMs() - start);
            closeDevice();
            eq("handles open on it after close", 0, SimControl.openNow(USB_PATH));
        });
        String[][] named = {{"COM5", "serial port"}, {"com5:", "serial port"}, {"LPT1", "device"}};
        for (String[] row : named) {
            test(row[0] + " opens the " + row[1] + " of that name and pauses 1000 ms", () -> {
                String device = row[0].toUpperCase().replace(":", "");
                if (row[1].equals("serial port")) SimControl.addSerial(device);
                else SimControl.addDevice(device);
                long start = SimControl.nowMs();
                eq("openUSBDevice", 1L, comm.openUSBDevice(row[0]));
                eq("virtual ms spent", 1000L, SimControl.nowMs() - start);
                eq("handles open on it", 1, SimControl.openNow(device));
                eq("writeUSBData", 3, comm.writeUSBData(ascii("abc")));
                eq(device + " received", ascii("abc"), SimControl.received(device));
                closeDevice();
                eq("handles open on it after close", 0, SimControl.openNow(device));
            });
        }
        test("after close: write 0 and poll 7 with no platform call, a second close 0", () -> {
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
        });
        String[][] reopens = {{"USB001", "USB002"}, {"USB001", "COM5"}, {"COM5", "USB001"}};
        for (String[] row : reopens) {
            test("open " + row[1] + " while " + row[0] + " is open closes " + row[0] + " first", () -> {
                SimControl.addUsbInterface(USB_PATH); // exclusive: it opens again only once closed
                SimControl.addSerial("COM5");
                String first = row[0].startsWith("USB") ? USB_PATH : "COM5";
                String second = row[1].startsWith("USB") ? USB_PATH : "COM5";
                eq("first openUSBDevice", 1L, comm.openUSBDevice(row[0]));
                eq("second openUSBDevice", 1L, comm.openUSBDevice(row[1]));
                eq("open ports", 1L, SimControl.openPorts());
                eq("handles open on " + second, 1, SimControl.openNow(second));
                if (!first.equals(second)) eq("handles open on " + first, 0, SimControl.openNow(first));
                eq("opens of " + second, first.equals(second) ? 2 : 1, SimControl.opens(second));
                eq("writeUSBData", 2, comm.writeUSBData(ascii("hi")));
                eq(second + " received", ascii("hi"), SimControl.received(second));
                closeDevice();
            });
        }
    }

    static void writes() {
        group("writes");
        Object[][] rows = {
            // what, write script, returned, request sizes
            {"all taken", new Step[] {}, 2500, new int[] {1024, 1024, 452}},
            {"second request refused", new Step[] {Step.done(), Step.fail(5, 0)}, 1024, new int[] {1024, 1024}},
            {"second request never ends", new Step[] {Step.done(), Step.never()}, 1024, new int[] {1024, 1024}},
        };
        for (Object[] row : rows) {
            test("write of 2500 bytes, " + row[0] + ": returns " + row[2], () -> {
                openUsb();
                for (Step s : (Step[]) row[1]) SimControl.push(USB_PATH, SimControl.WRITES, s);
                byte[] data = pattern(2500);
                int expected = (Integer) row[2];
                eq("writeUSBData", expected, comm.writeUSBData(data));
                eq("request sizes", row[3], SimControl.sizesOf("WriteFile"));
                eq("device received", Arrays.copyOf(data, expected), SimControl.received(USB_PATH));
                closeDevice();
            });
        }
        test("write of an empty array returns 0 with no request", () -> {
            openUsb();
            eq("writeUSBData", 0, comm.writeUSBData(new byte[0]));
            eq("write requests", 0L, SimControl.count("WriteFile"));
            closeDevice();
        });
    }

    static void statusFailures() {
        group("status request failures");
        Object[][] rows = {
            // code, result, reconnects, bytes written by the reconnect
            {28, USBWinComm.MONITOR_PAPER_OUT, false, bytes()},
            {170, USBWinComm.MONITOR_BUSY, false, bytes()},
            {1167, USBWinComm.MONITOR_NOT_CONNECTED, false, bytes()},
            {21, USBWinComm.MONITOR_DEVICE_ERROR, false, bytes()},
            {5, USBWinComm.MONITOR_DEVICE_ERROR, true, SETUP},
            {6, USBWinComm.MONITOR_DEVICE_ERROR, true, SETUP},
            {23, USBWinComm.MONITOR_DEVICE_ERROR, true, bytes()},
            {50, USBWinComm.MONITOR_OK, false, bytes()},
            {1, USBWinComm.MONITOR_OK, false, bytes()},
        };
        for (Object[] row : rows) {
            int code = (Integer) row[0];
            boolean reconnects = (Boolean) row[2];
            byte[] written = (byte[]) row[3];
            test("status request fails with " + code + ": " + USBWinComm.resultName((Integer) row[1])
                    + (reconnects ? ", reconnect" : "") + (written.length > 0 ? " and set-up" : ""), () -> {
                openUsb();
                ioctls(Step.fail(code, 0));
                SimControl.setInput(USB_PATH, ascii("unread")); // what a read would deliver
                eq("readUSBData", row[1], poll());
                eq("reads", 0L, SimControl.count("ReadFile"));
                eq("delivered", "[]", show(listener.got));
                eq("device opens", reconnects ? 2 : 1, SimControl.opens(USB_PATH));
                eq("device received", written, SimControl.received(USB_PATH));
                eq("write sizes", written.length > 0 ? SETUP_WRITES : new int[0], SimControl.sizesOf("WriteFile"));
                closeDevice(); // on the reopened handle, if any
                eq("handles open on the device", 0, SimControl.openNow(USB_PATH));
            });
        }
    }

    static void statusByte() {
        group("status byte and read");
        Object[][] rows = {
            // what, status request, read script (null: the device's input), input, delivered, reads, virtual ms
            {"0 at once: delivered alone", Step.bytes(0), null, "unread", bytes(0), 0L, 0L},
            {"0x12 at once: the read's bytes, without the status byte", Step.bytes(0x12), Step.bytes('a', 'b', 'c'),
             "", ascii("abc"), 1L, 0L},
            {"0x12 at once: the device's input", Step.bytes(0x12), null, "hello", ascii("hello"), 1L, 0L},
            {"0x12 at once, nothing to read: no callback", Step.bytes(0x12), null, "", null, 1L, 0L},
            {"0 after 10 ms: no read, no callback", Step.pending(10, 0), null, "unread", null, 0L, 10L},
            {"0x12 after 10 ms: the read's bytes", Step.pending(10, 0x12), Step.bytes('x', 'y'), "", ascii("xy"),
             1L, 10L},
            {"never answered: cancelled after 2000 ms, no read", Step.never(), null, "unread", null, 0L, 2000L},
        };
        for (Object[] row : rows) {
            test("status " + row[0], () -> {
                openUsb();
                ioctls((Step) row[1]);
                if (row[2] != null) reads((Step) row[2]);
                SimControl.setInput(USB_PATH, ascii((String) row[3]));
                long start = SimControl.nowMs();
                eq("readUSBData", USBWinComm.MONITOR_OK, poll());
                eq("delivered", row[4] == null ? "[]" : show(Arrays.asList(row[4])), show(listener.got));
                eq("reads", row[5], SimControl.count("ReadFile"));
                eq("virtual ms spent", row[6], SimControl.nowMs() - start);
                eq("device opens", 1, SimControl.opens(USB_PATH));
                closeDevice();
            });
        }
    }

    static void repeatedReads() {
        group("repeated reads (234, more data) gather into one array");
        Object[][] rows = {
            // what, status requests, reads, delivered, status requests made, reads made
            {"changed byte: read again", new Step[] {Step.bytes(0x12), Step.bytes(0x34)},
             new Step[] {Step.fail(234, 3, 'a', 'b', 'c'), Step.bytes('d', 'e', 'f')}, ascii("abcdef"), 2L, 2L},
            {"three reads", new Step[] {Step.bytes(0x12), Step.bytes(0x34), Step.bytes(0x56)},
             new Step[] {Step.fail(234, 2, 'a', 'b'), Step.fail(234, 2, 'c', 'd'), Step.bytes('e')}, ascii("abcde"),
             3L, 3L},
            {"same byte again: that byte is gathered and the poll ends",
             new Step[] {Step.bytes(0x12), Step.bytes(0x12)}, new Step[] {Step.fail(234, 3, 'a', 'b', 'c')},
             concat(ascii("abc"), bytes(0x12)), 2L, 1L},
            {"paper out next: the bytes are delivered and the result is 0",
             new Step[] {Step.bytes(0x12), Step.fail(28, 0)}, new Step[] {Step.fail(234, 3, 'a', 'b', 'c')},
             ascii("abc"), 2L, 1L},
        };
        for (Object[] row : rows) {
            test("more data, " + row[0], () -> {
                openUsb();
                ioctls((Step[]) row[1]);
                reads((Step[]) row[2]);
                eq("readUSBData", USBWinComm.MONITOR_OK, poll());
                eq("delivered", show(Arrays.asList(row[3])), show(listener.got));
                eq("status requests", row[4], SimControl.count("DeviceIoControl"));
                eq("reads", row[5], SimControl.count("ReadFile"));
                closeDevice();
            });
        }
        test("every poll compares with a fresh previous status: the same byte each poll still reads", () -> {
            openUsb();
            SimControl.setIoctlAlways(USB_PATH, Step.bytes(0x12));
            reads(Step.bytes('a', 'b'), Step.bytes('c', 'd'));
            eq("first readUSBData", USBWinComm.MONITOR_OK, poll());
            eq("second readUSBData", USBWinComm.MONITOR_OK, poll());
            eq("delivered", show(Arrays.asList(ascii("ab"), ascii("cd"))), show(listener.got));
            eq("reads", 2L, SimControl.count("ReadFile"));
            closeDevice();
        });
    }

    static void callbacks() {
        group("the callback");
        test("receiver without sendArrayResults: NoSuchMethodError thrown, result 1", () -> {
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
        });
        test("receiver without sendArrayResults, nothing gathered: no lookup, the result as it is", () -> {
            openUsb();
            ioctls(Step.fail(28, 0));
            eq("readUSBData", USBWinComm.MONITOR_PAPER_OUT, SimControl.readUSBDataOn(new Object(), new Object()));
            closeDevice();
        });
        test("a listener that throws: printed and cleared, result 0, the lock released", () -> {
            openUsb();
            ioctls(Step.bytes(0), Step.bytes(0));
            Object lock = new Object();
            comm.setStatusListener(status -> {
                throw new IllegalStateException("listener failure on purpose");
            });
            ByteArrayOutputStream err = new ByteArrayOutputStream();
            PrintStream saved = System.err;
            int result;
            System.setErr(new PrintStream(err, true));
            try {
                result = comm.readUSBData(lock);
            } finally {
                System.setErr(saved);
            }
            // The virtual machine starts its report of the exception on stderr itself.
            System.err.println("<- the poll's report of the listener's exception (expected)");
            eq("readUSBData", USBWinComm.MONITOR_OK, result);
            check("the exception is printed, seen: " + err, err.toString().contains("listener failure on purpose"));
            check("the lock's monitor is released", !Thread.holdsLock(lock));
            AtomicBoolean entered = new AtomicBoolean();
            Thread other = new Thread(() -> {
                synchronized (lock) {
                    entered.set(true);
                }
            });
            other.start();
            other.join(TimeUnit.NANOSECONDS.toMillis(WAIT_NS));
            check("another thread enters the lock", entered.get());
            comm.setStatusListener(listener);
            eq("next readUSBData", USBWinComm.MONITOR_OK, comm.readUSBData(lock));
            eq("delivered by the next poll", show(Arrays.asList(bytes(0))), show(listener.got));
            closeDevice();
        });
        test("the lock's monitor is held during the callback, and only then", () -> {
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
            check("the lock is held in the callback", seen[0]);
            check("another thread blocks on the lock during the callback", seen[1]);
            check("the other thread stays out until the callback returns", seen[2]);
            check("the lock is released after the poll", !Thread.holdsLock(lock));
            if (other[0] != null) {
                other[0].join(TimeUnit.NANOSECONDS.toMillis(WAIT_NS));
                check("the other thread enters once the poll returned", entered.get() && !other[0].isAlive());
            }
            eq("delivered", show(Arrays.asList(ascii("ok"))), show(listener.got));
            closeDevice();
        });
        test("a null lock: the bytes are delivered without a monitor", () -> {
            openUsb();
            ioctls(Step.bytes(0));
            eq("readUSBData", USBWinComm.MONITOR_OK, comm.readUSBData(null));
            eq("delivered", show(Arrays.asList(bytes(0))), show(listener.got));
            closeDevice();
        });
    }

    static void reconnects() {
        group("reconnect");
        test("after a reconnect, write and close use the new handle", () -> {
            openUsb();
            ioctls(Step.fail(6, 0));
            eq("readUSBData", USBWinComm.MONITOR_DEVICE_ERROR, poll());
            eq("device opens", 2, SimControl.opens(USB_PATH));
            eq("writeUSBData", 4, comm.writeUSBData(ascii("data")));
            eq("device received", concat(SETUP, ascii("data")), SimControl.received(USB_PATH));
            closeDevice();
            eq("handles open on the device", 0, SimControl.openNow(USB_PATH));
        });
        test("the reconnect reopens by the library's copy of the name, not the Java string", () -> {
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
        });
        test("a reconnect whose reopen fails: write and close 0, the next poll reconnects", () -> {
            openUsb();
            ioctls(Step.fail(6, 0));
            SimControl.failNext("CreateFileA", 2);
            eq("readUSBData", USBWinComm.MONITOR_DEVICE_ERROR, poll());
            eq("device opens", 1, SimControl.opens(USB_PATH));
            eq("writeUSBData", 0, comm.writeUSBData(ascii("lost")));
            eq("closeUSBDevice", 0, comm.closeUSBDevice());
            // No port: the status request fails with 6 again and the reconnect succeeds.
            eq("next readUSBData", USBWinComm.MONITOR_DEVICE_ERROR, poll());
            eq("device opens", 2, SimControl.opens(USB_PATH));
            eq("device received", SETUP, SimControl.received(USB_PATH));
            closeDevice();
        });
    }
}
