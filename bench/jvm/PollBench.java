import jpos.PortComm.USBWinComm;

/**
 * Status polls in a real JVM, on the simulator: a USB printer that answers
 * every status request at once with status byte 0, so that every
 * readUSBData delivers a 1-byte array through sendArrayResults. Prints the
 * growth of resident memory over 1,000,000 polls, the JNI array elements
 * left outstanding, and the time of a poll against a JNI call that does
 * nothing (paired batches, bench/paired.h).
 *
 * <p>The simulator keeps every handle it ever closed, one event per poll;
 * the world is made afresh between batches of polls (the device closed
 * before, reopened after) so that this bookkeeping neither grows the process
 * nor slows the later polls.
 */
public final class PollBench {
    static final int BATCH = 10_000;
    static final int WARMUP_POLLS = 100_000;
    static final int MEASURED_POLLS = 1_000_000;

    /** A fresh simulator world: one USB printer interface as above, no call record. */
    static native void freshWorld();

    /**
     * Runs n polls of comm through a JNI environment whose NewByteArray,
     * GetByteArrayElements and ReleaseByteArrayElements count their calls;
     * counts receives {NewByteArray, Get, Release with mode 0, with
     * JNI_ABORT, with JNI_COMMIT, with another mode, polls not MONITOR_OK}.
     * Returns the element blocks still held: gets minus the releases that
     * free (mode 0 and JNI_ABORT; JNI_COMMIT keeps the copy).
     */
    static native long countedPolls(USBWinComm comm, Object lock, int n, long[] counts);

    /**
     * Paired comparison of a.run() against b.run() (each run timed alone;
     * prepareA and prepareB, if not null, run untimed before it). Returns
     * {median, q1, q3, min, max of the ratios a/b, pairs, median ns of a,
     * median ns of b}.
     */
    static native double[] compare(Runnable prepareA, Runnable a, Runnable prepareB, Runnable b, int pairs,
                                   int warmup, int reps);

    /** Does nothing: a JNI call of readUSBData's shape (instance, one object, int result). */
    native int noop(Object lock);

    final USBWinComm comm = new USBWinComm();
    final Object lock = new Object();
    long delivered, wrongDeliveries, failedPolls;
    int sink;

    PollBench() {
        comm.setStatusListener(status -> {
            if (status.length == 1 && status[0] == 0) delivered++;
            else wrongDeliveries++;
        });
    }

    /** Closes the device, makes a fresh world and reopens the device in it. */
    void renew() {
        comm.closeUSBDevice();
        freshWorld();
        if (comm.openUSBDevice("USB001") != 1) throw new IllegalStateException("USB001 did not open");
    }

    void polls(int n) {
        for (int i = 0; i < n; i++)
            if (comm.readUSBData(lock) != USBWinComm.MONITOR_OK) failedPolls++;
    }

    void noops(int n) {
        for (int i = 0; i < n; i++) sink += noop(lock);
    }

    /** n polls in batches, each in a fresh world. */
    void pollInBatches(int n) {
        for (int done = 0; done < n; done += BATCH) {
            renew();
            polls(Math.min(BATCH, n - done));
        }
    }

    static long rssKiB() throws java.io.IOException {
        for (String line : java.nio.file.Files.readAllLines(java.nio.file.Paths.get("/proc/self/status")))
            if (line.startsWith("VmRSS:")) return Long.parseLong(line.replaceAll("[^0-9]", ""));
        throw new IllegalStateException("no VmRSS in /proc/self/status");
    }

    public static void main(String[] args) throws Exception {
        System.loadLibrary("vorn_poll_bench");
        PollBench b = new PollBench();
        int pairs = args.length > 0 ? Integer.parseInt(args[0]) : 200;

        b.pollInBatches(WARMUP_POLLS);
        long before = b.delivered;
        long start = rssKiB();
        b.pollInBatches(MEASURED_POLLS);
        long end = rssKiB();
        long deliveredNow = b.delivered - before;
        System.out.printf("jvm poll: resident memory over %,d polls: start %d KiB, end %d KiB, growth %d KiB%n",
                MEASURED_POLLS, start, end, end - start);
        System.out.printf("jvm poll: %,d of %,d polls delivered a 1-byte status 0%n", deliveredNow, MEASURED_POLLS);
        // More windows: growth from the virtual machine warming up fades, a
        // leak per poll comes again in every window.
        StringBuilder windows = new StringBuilder();
        long last = end;
        for (int w = 0; w < 4; w++) {
            b.pollInBatches(MEASURED_POLLS);
            long now = rssKiB();
            windows.append(w == 0 ? "" : ", ").append(now - last);
            last = now;
        }
        System.out.printf("jvm poll: resident memory growth over each of the next 4 x %,d polls: %s KiB%n",
                MEASURED_POLLS, windows);

        long[] counts = new long[7];
        long outstanding = 0;
        for (int done = 0; done < MEASURED_POLLS; done += BATCH) {
            b.renew();
            long[] c = new long[7];
            outstanding += countedPolls(b.comm, b.lock, BATCH, c);
            for (int i = 0; i < 7; i++) counts[i] += c[i];
        }
        System.out.printf("jvm poll: over %,d polls NewByteArray %,d, GetByteArrayElements %,d, "
                + "ReleaseByteArrayElements with mode 0 %,d, JNI_ABORT %,d, JNI_COMMIT %,d, other %,d: "
                + "outstanding elements %d%n",
                MEASURED_POLLS, counts[0], counts[1], counts[2], counts[3], counts[4], counts[5], outstanding);

        double[] r = compare(b::renew, () -> b.polls(BATCH), null, () -> b.noops(BATCH), pairs, pairs / 10 + 2, 3);
        System.out.printf("jvm poll: poll/no-op call median %.2f (IQR %.2f..%.2f = %.2f%%, min..max %.2f..%.2f, "
                + "%d pairs of %,d calls); %.1f ns per poll, %.1f ns per no-op call%n",
                r[0], r[1], r[2], 100 * (r[2] - r[1]) / r[0], r[3], r[4], (int) r[5], BATCH, r[6] / BATCH,
                r[7] / BATCH);

        long failed = b.failedPolls + counts[6];
        if (failed != 0 || b.wrongDeliveries != 0 || deliveredNow != MEASURED_POLLS || outstanding != 0) {
            System.out.printf("jvm poll: FAILED: %d polls not MONITOR_OK, %d wrong deliveries, "
                    + "%d element blocks outstanding%n", failed, b.wrongDeliveries, outstanding);
            System.exit(1);
        }
    }
}
