package vorn.test;

/**
 * Scripts the simulated world that libVornUSBComm runs on, from Java. The
 * natives live in libvorn_sim_control, a test-only library that shares the
 * one simulator with libVornUSBComm. Devices are named as the simulator
 * names them: "COM5", or a USB interface's path. Operations are named by
 * the simulator's names ("CreateFileA", "WriteFile", "DeviceIoControl"...).
 */
final class SimControl {
    static {
        System.loadLibrary("vorn_sim_control");
    }

    private SimControl() {}

    /** One scripted request, as the simulator's Step. */
    static final class Step {
        static final int DONE = 0, FAIL = 1, PENDING = 2;
        static final int ALL_BYTES = -1; // the whole request
        static final long NEVER = -1;    // a pending request that never ends

        final int kind;
        final int count;
        final int code;
        final long afterMs;
        final byte[] data;

        private Step(int kind, int count, int code, long afterMs, byte[] data) {
            this.kind = kind;
            this.count = count;
            this.code = code;
            this.afterMs = afterMs;
            this.data = data;
        }

        /** Ends at once with these bytes (a read or a status request's). */
        static Step bytes(int... values) {
            byte[] b = Fixtures.bytes(values);
            return new Step(DONE, b.length, 0, 0, b);
        }

        /** Ends at once, moving all of a write. */
        static Step done() { return new Step(DONE, ALL_BYTES, 0, 0, new byte[0]); }

        /** Fails at once with code, having moved count bytes (of data, for a read). */
        static Step fail(int code, int count, int... data) {
            return new Step(FAIL, count, code, 0, Fixtures.bytes(data));
        }

        /** Ends after ms of virtual time with these bytes. */
        static Step pending(long ms, int... data) {
            return new Step(PENDING, ALL_BYTES, 0, ms, Fixtures.bytes(data));
        }

        /** Never ends unless cancelled. */
        static Step never() { return new Step(PENDING, 0, 0, NEVER, new byte[0]); }
    }

    static final int READS = 0, WRITES = 1, IOCTLS = 2;

    static void push(String device, int script, Step s) {
        pushStep(device, script, s.kind, s.count, s.code, s.afterMs, s.data);
    }

    static void setIoctlAlways(String device, Step s) {
        setIoctlAlways(device, s.kind, s.count, s.code, s.afterMs, s.data);
    }

    // World and devices.
    static native void reset();
    static native void addUsbInterface(String path);
    static native void addSerial(String name);
    /** A device opened by its name that takes no serial settings: LPT1, or a path. */
    static native void addDevice(String name);
    private static native void pushStep(String device, int script, int kind, int count, int code, long afterMs,
                                        byte[] data);
    private static native void setIoctlAlways(String device, int kind, int count, int code, long afterMs,
                                              byte[] data);
    static native void setInput(String device, byte[] input);
    static native void failNext(String op, int code);
    static native void advance(long ms);
    static native long nowMs();

    // What happened.
    static native byte[] received(String device);
    static native int opens(String device);
    static native int openNow(String device);
    static native long count(String op);
    /** Every recorded call so far, of any operation. */
    static native long callCount();
    /** The size (arg[0]) of every recorded call of op, in order. */
    static native int[] sizesOf(String op);
    /** The path of every recorded CreateFileA, in order. */
    static native String[] createFilePaths();

    // Integrity.
    static native long openPorts();
    static native long openEvents();
    static native long liveAllocations();
    static native long unfinishedRequests();
    static native long staleHandleCalls();
    static native String[] violations();

    /**
     * Calls the readUSBData native directly on receiver, whose class need
     * not have sendArrayResults, and remembers what it returned. An
     * exception the native left pending is thrown to the caller.
     */
    static native int readUSBDataOn(Object receiver, Object lock);
    /** What the latest readUSBDataOn's native call returned. */
    static native int lastDirectResult();
    /**
     * Calls the poll native on receiver through this thread's environment
     * with counting array element functions; counts receives {NewByteArray,
     * GetByteArrayElements, ReleaseByteArrayElements with mode 0, with
     * JNI_ABORT, with JNI_COMMIT, with another mode, blocks still held}.
     */
    static native int countedReadUSBData(Object receiver, Object lock, long[] counts);
}
