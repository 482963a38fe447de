package probe;

import jpos.PortComm.USBWinComm;

import java.io.File;
import java.nio.file.Files;
import java.nio.file.Paths;
import java.util.List;

/**
 * A till's program run with the jar alone on its class path and no library
 * path: it loads the natives and says from which file, or prints a file to a
 * port.
 *   load                     load, and print "loaded <the mapped library's path>"
 *   race <go file> <ready>   create the ready file, wait for the go file, then load
 *   print <port> <file>      open the port, write the file, close
 */
public final class JarProbe {
    private JarProbe() {}

    public static void main(String[] args) throws Exception {
        switch (args[0]) {
            case "load":
                load();
                break;
            case "race":
                if (!new File(args[2]).createNewFile()) throw new IllegalStateException(args[2] + " exists");
                awaitFile(args[1]);
                load();
                break;
            case "print":
                USBWinComm printer = new USBWinComm();
                byte[] data = Files.readAllBytes(Paths.get(args[2]));
                if (printer.openUSBDevice(args[1]) != 1) throw new IllegalStateException("open " + args[1] + " failed");
                int written = printer.writeUSBData(data);
                printer.closeUSBDevice(); // at once: the printer has not read the receipt yet
                System.out.println("written " + written + " of " + data.length);
                System.exit(written == data.length ? 0 : 1);
                break;
            default:
                throw new IllegalArgumentException(args[0]);
        }
    }

    static void awaitFile(String name) throws InterruptedException {
        File file = new File(name);
        long deadline = System.nanoTime() + 20_000_000_000L;
        while (!file.exists()) {
            if (System.nanoTime() - deadline > 0) throw new IllegalStateException("no " + file);
            Thread.sleep(1);
        }
    }

    /** Calls a native, so that the loaded library must be the right one, and names the mapped file. */
    static void load() throws Exception {
        if (new USBWinComm().writeUSBData(new byte[0]) != 0) throw new IllegalStateException("write of nothing");
        String path = null;
        List<String> maps = Files.readAllLines(Paths.get("/proc/self/maps"));
        for (String line : maps) {
            int at = line.indexOf('/');
            if (at >= 0 && line.contains("VornUSBComm")) path = line.substring(at);
        }
        System.out.println("loaded " + path);
    }
}
