package jpos.PortComm;

import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;
import org.junit.jupiter.params.ParameterizedTest;
import org.junit.jupiter.params.provider.Arguments;
import org.junit.jupiter.params.provider.MethodSource;

import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.EnumSet;
import java.util.List;
import java.util.Set;
import java.util.concurrent.TimeUnit;
import java.util.function.Consumer;
import java.util.stream.Collectors;
import java.util.stream.Stream;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertNotNull;
import static org.junit.jupiter.api.Assertions.assertTrue;
import static org.junit.jupiter.api.Assumptions.assumeFalse;
import static org.junit.jupiter.api.Assumptions.assumeTrue;
import static org.junit.jupiter.params.provider.Arguments.arguments;

/**
 * The jar that build/dist holds, as a till's program meets it: the natives it
 * carries, the loader's choice for each OS and architecture, and programs run
 * in JVMs of their own with the jar alone on the class path and no library
 * path (Linux). The paths come as system properties from the runner:
 * vorn.jar, vorn.probe (the probe program's classes), vorn.vprinter,
 * vorn.receipt, vorn.linuxLibrary.
 */
final class JarTests {
    static final long WAIT_S = 30; // bound of every child JVM and of every wait for the printer
    static final String JAR = System.getProperty("vorn.jar");
    static final String LINUX = "natives/linux-x86_64/libVornUSBComm.so";

    @TempDir
    Path dir;
    Path home;

    /** Another local user and its group, which every Debian system has. */
    static final String OTHER_USER = "nobody";
    static final String OTHER_GROUP = "nogroup";

    @BeforeEach
    void freshHome() throws IOException {
        home = Files.createDirectory(dir.resolve("home"));
        Files.createDirectory(dir.resolve("tmp"));
    }

    // ---- the loader's choice ----

    @ParameterizedTest(name = "os.name \"{0}\", os.arch \"{1}\": {2}")
    @MethodSource
    void platformFor(String osName, String osArch, String expected) {
        assertEquals(expected, NativeLoader.platform(osName, osArch));
    }

    /** A 32-bit ARM JVM by its sun.arch.abi: the jar's linux-arm native is hard-float. */
    @ParameterizedTest(name = "os.arch \"{0}\", sun.arch.abi \"{1}\": {2}")
    @MethodSource
    void armPlatformByAbi(String osArch, String abi, String expected) {
        assertEquals(expected, NativeLoader.platform("Linux", osArch, abi));
    }

    static Stream<Arguments> armPlatformByAbi() {
        return Stream.of(
            arguments("arm", null, "linux-arm"),
            arguments("arm", "", "linux-arm"),
            arguments("arm", "gnueabihf", "linux-arm"),
            arguments("armv7l", "GNUEABIHF", "linux-arm"),
            arguments("arm", "gnueabi", null),         // soft-float
            arguments("aarch64", "gnueabi", "linux-aarch64"));
    }

    static Stream<Arguments> platformFor() {
        return Stream.of(
            arguments("Windows 10", "x86", "windows-x86"),
            arguments("Windows 7", "i386", "windows-x86"),
            arguments("Windows 11", "amd64", "windows-x86_64"),
            arguments("Windows Server 2022", "x86_64", "windows-x86_64"),
            arguments("Linux", "amd64", "linux-x86_64"),
            arguments("Linux", "x86_64", "linux-x86_64"),
            arguments("Linux", "i386", null),      // no 32-bit x86 Linux native
            arguments("Linux", "aarch64", "linux-aarch64"),
            arguments("Linux", "arm64", "linux-aarch64"),
            arguments("Linux", "arm", "linux-arm"),
            arguments("Linux", "armv7l", "linux-arm"),
            arguments("Linux", "armv6l", null),
            arguments("Linux", "riscv64", null),
            arguments("Windows 11", "aarch64", null),
            arguments("Windows 10", "arm", null),
            arguments("Mac OS X", "x86_64", null),
            arguments("Mac OS X", "aarch64", null),
            arguments("FreeBSD", "amd64", null),
            arguments("LinuxFoo", "amd64", null),
            arguments("", "", null),
            arguments(null, null, null));
    }

    /** Each platform's native is in the jar, built for that platform's machine (a swapped DLL fails here). */
    @ParameterizedTest(name = "{0}: {1}")
    @MethodSource
    void theJarCarriesEachPlatformsNative(String platform, String resource, String machine) throws IOException {
        assertEquals(resource, NativeLoader.resource(platform));
        byte[] b = resourceBytes(resource);
        java.nio.ByteBuffer le = java.nio.ByteBuffer.wrap(b).order(java.nio.ByteOrder.LITTLE_ENDIAN);
        String seen;
        if (b.length > 0x40 && b[0] == 'M' && b[1] == 'Z') {
            int pe = le.getInt(0x3C);
            seen = le.getInt(pe) == 0x4550 ? String.format("PE machine 0x%x", le.getShort(pe + 4) & 0xFFFF) : "MZ";
        } else if (b.length > 0x14 && le.getInt(0) == 0x464C457F) {
            int elfMachine = le.getShort(0x12) & 0xFFFF;
            seen = String.format("ELF class %d machine 0x%x", b[4], elfMachine);
            // 32-bit ARM: the ABI's float flag in e_flags (EF_ARM_ABI_FLOAT_HARD, EF_ARM_ABI_FLOAT_SOFT).
            if (elfMachine == 0x28 && b[4] == 1) {
                int flags = le.getInt(0x24);
                seen += (flags & 0x400) != 0 ? " hard-float" : (flags & 0x200) != 0 ? " soft-float" : " float ABI unmarked";
            }
        } else {
            seen = "neither PE nor ELF";
        }
        assertEquals(machine, seen, resource);
    }

    /** The natives in the jar are the loader's platforms' own, each once, and nothing else. */
    @Test
    void theJarCarriesTheLoadersPlatformsAndNoOther() throws IOException {
        List<String> carried;
        try (java.util.jar.JarFile jar = new java.util.jar.JarFile(JAR)) {
            carried = jar.stream().map(java.util.jar.JarEntry::getName)
                         .filter(n -> n.startsWith("natives/") && !n.endsWith("/")).sorted().collect(Collectors.toList());
        }
        List<String> known = NativeLoader.PLATFORMS.stream().map(NativeLoader::resource).sorted().collect(Collectors.toList());
        assertEquals(known, carried);
    }

    static Stream<Arguments> theJarCarriesEachPlatformsNative() {
        return Stream.of(
            arguments("windows-x86", "natives/windows-x86/VornUSBComm.dll", "PE machine 0x14c"),
            arguments("windows-x86_64", "natives/windows-x86_64/VornUSBComm.dll", "PE machine 0x8664"),
            arguments("linux-x86_64", LINUX, "ELF class 2 machine 0x3e"),
            arguments("linux-aarch64", "natives/linux-aarch64/libVornUSBComm.so", "ELF class 2 machine 0xb7"),
            arguments("linux-arm", "natives/linux-arm/libVornUSBComm.so", "ELF class 1 machine 0x28 hard-float"));
    }

    // ---- programs with the jar alone ----

    /**
     * The receipt goes through the jar's own native to the virtual printer on
     * its pseudo-terminal; the program closes the port right after the write
     * and ends, before the printer has read it all.
     */
    @Test
    void theJarAlonePrintsAReceiptToTheVirtualPrinter() throws Exception {
        Path printerDir = Files.createDirectory(dir.resolve("printer"));
        Process printer = new ProcessBuilder(System.getProperty("vorn.vprinter"), "--dir", printerDir.toString())
                .redirectOutput(dir.resolve("printer.txt").toFile()).redirectErrorStream(true).start();
        try {
            assertTrue(eventually(() -> Files.exists(printerDir.resolve("ready"))), "the printer got ready");
            String pty = new String(Files.readAllBytes(printerDir.resolve("pty")), StandardCharsets.UTF_8).trim();
            Path map = dir.resolve("ports");
            Files.write(map, ("COM7 " + pty + "\n").getBytes(StandardCharsets.UTF_8));
            Run run = probe(env -> env.put("VORNUSBCOMM_PORTS", map.toString()), "print", "COM7",
                            System.getProperty("vorn.receipt"));
            assertEquals(0, run.exit, run.toString());
            Path log = printerDir.resolve("events.log");
            assertTrue(eventually(() -> read(log).contains("\nreceipt 1 ")), "a receipt rendered; events: " + read(log));
            assertFalse(read(log).contains("unknown"), "the printer understood every byte: " + read(log));
            assertTrue(Files.exists(cached(cache())), "the native came from the jar into the cache");
        } finally {
            printer.destroy();
            if (!printer.waitFor(WAIT_S, TimeUnit.SECONDS)) printer.destroyForcibly().waitFor();
        }
    }

    /** JVMs sharing one home, released together, all load the one cached copy and leave no temporary file. */
    @Test
    void jvmsSharingOneHomeStartingAtOnceAllLoad() throws Exception {
        Path go = dir.resolve("go");
        List<Process> jvms = new ArrayList<>();
        List<Path> outputs = new ArrayList<>();
        for (int i = 0; i < 4; i++) {
            outputs.add(dir.resolve("jvm" + i + ".txt"));
            jvms.add(probeProcess(env -> {}, outputs.get(i), "race", go.toString(), dir.resolve("ready" + i).toString()));
        }
        assertTrue(eventually(() -> {
            for (int i = 0; i < jvms.size(); i++) if (!Files.exists(dir.resolve("ready" + i))) return false;
            return true;
        }), "every JVM got ready");
        Files.createFile(go);
        for (int i = 0; i < jvms.size(); i++) {
            Run run = finish(jvms.get(i), outputs.get(i));
            assertEquals(0, run.exit, "JVM " + i + ": " + run);
            assertEquals("loaded " + cached(cache()), run.out.trim(), "JVM " + i);
        }
        assertEquals(Arrays.asList(cached(cache()).getFileName().toString()), list(cache()));
        assertArrayEquals(linuxNative(), Files.readAllBytes(cached(cache())));
    }

    /** A file under the cached name that is not the jar's native is replaced, never loaded. */
    @ParameterizedTest(name = "the cached file {0}")
    @MethodSource
    void aBadCachedFileIsReplaced(String what, byte[] content) throws Exception {
        Path file = cached(cache());
        Files.createDirectories(file.getParent());
        Files.write(file, content);
        Run run = probe(env -> {}, "load");
        assertEquals(0, run.exit, run.toString());
        assertEquals("loaded " + file, run.out.trim());
        assertArrayEquals(linuxNative(), Files.readAllBytes(file));
        assertEquals(Arrays.asList(file.getFileName().toString()), list(cache()), "no temporary file left");
    }

    static Stream<Arguments> aBadCachedFileIsReplaced() throws IOException {
        byte[] good = linuxNative();
        byte[] flipped = good.clone();
        flipped[flipped.length / 2] ^= 0x01;
        byte[] other = Files.readAllBytes(Paths.get(System.getProperty("java.home"), "lib", "libnet.so"));
        return Stream.of(
            arguments("is empty", new byte[0]),
            arguments("is cut short", Arrays.copyOf(good, good.length / 2)),
            arguments("has one bit changed", flipped),
            arguments("is another library", other),
            arguments("is the native with a byte more", Arrays.copyOf(good, good.length + 1)));
    }

    /** Without a usable home the copy goes to this user's directory in java.io.tmpdir. */
    @ParameterizedTest(name = "user.home {0}")
    @MethodSource
    void withoutAUsableHomeTheTemporaryDirectoryServes(String what, String userHome) throws Exception {
        Files.createFile(dir.resolve("a-file"));
        Run run = probe(env -> {}, "-Duser.home=" + userHome.replace("DIR", dir.toString()), "load");
        assertEquals(0, run.exit, run.toString());
        assertEquals("loaded " + cached(tmpCache()), run.out.trim());
    }

    static Stream<Arguments> withoutAUsableHomeTheTemporaryDirectoryServes() {
        return Stream.of(
            arguments("is a regular file", "DIR/a-file"),
            arguments("is below a regular file", "DIR/a-file/home"),
            arguments("is empty", ""),
            arguments("is relative", "home"));
    }

    @Test
    void aReadOnlyHomeFallsBackToTheTemporaryDirectory() throws Exception {
        assumeFalse(System.getProperty("user.name").equals("root"), "permissions do not bind root");
        Files.setPosixFilePermissions(home, PosixFilePermissions.fromString("r-xr-xr-x"));
        try {
            Run run = probe(env -> {}, "load");
            assertEquals(0, run.exit, run.toString());
            assertEquals("loaded " + cached(tmpCache()), run.out.trim());
        } finally {
            Files.setPosixFilePermissions(home, PosixFilePermissions.fromString("rwxr-xr-x"));
        }
    }

    /**
     * A directory under this user's name in the shared temporary directory
     * that others could write to is not used: a library placed there could be
     * loaded. A new directory of the JVM's own serves instead.
     */
    @ParameterizedTest(name = "the temporary directory''s {0}")
    @MethodSource
    void anUnsafeSharedDirectoryIsNotUsed(String what, Consumer<Path> spoil) throws Exception {
        Path shared = tmpCache();
        Files.createDirectory(shared);
        spoil.accept(shared);
        Run run = probe(env -> {}, "-Duser.home=", "load");
        assertEquals(0, run.exit, run.toString());
        assertTrue(run.out.startsWith("loaded " + dir.resolve("tmp").resolve("vornusbcomm-")), run.out);
        assertFalse(run.out.contains(shared.toString() + "/"), run.out);
        assertEquals(Arrays.asList(), list(shared), "nothing written into it");
    }

    static Stream<Arguments> anUnsafeSharedDirectoryIsNotUsed() {
        Consumer<Path> everyoneWrites = d -> chmod(d, "rwxrwxrwx");
        Consumer<Path> anotherUsers = d -> {
            try {
                chown(d, otherUser());
            } catch (IOException e) {
                throw new IllegalStateException(e);
            }
        };
        return Stream.of(arguments("mode lets everyone write", everyoneWrites),
                         arguments("owner is another user", anotherUsers));
    }

    // ---- nobody else's code: the checks on every cache ----

    /** Where a load takes the library from, named as the test names say it. */
    enum Source {
        NAMED_FILE("the named file"),
        LIBRARY_PATH("java.library.path"),
        CACHE("the cache"),
        TEMPORARY_DIRECTORY("the temporary directory");

        final String text;

        Source(String text) {
            this.text = text;
        }

        @Override
        public String toString() {
            return text;
        }
    }

    /**
     * A per-user cache that another user could write to, or a copy in it
     * that another user owns or could change, is never loaded: the directory
     * is left alone and this user's directory in java.io.tmpdir serves, or
     * the file is replaced by this user's own copy.
     */
    @ParameterizedTest(name = "{0}")
    @MethodSource
    void aCacheOthersCouldChangeIsNotLoaded(String what, Source expected, CacheSpoiler spoil) throws Exception {
        Path base = Files.createDirectory(dir.resolve("cache-base"));
        Path cacheDir = base.resolve("vornusbcomm");
        spoil.spoil(base, cacheDir, cached(cacheDir));
        List<String> before = list(cacheDir);
        Run run = probe(env -> env.put("XDG_CACHE_HOME", base.toString()), "load");
        assertEquals(0, run.exit, run.toString());
        Path loaded = Paths.get(run.out.trim().substring("loaded ".length()));
        assertEquals(expected == Source.CACHE ? cached(cacheDir) : cached(tmpCache()), loaded, run.toString());
        assertEquals(System.getProperty("user.name"), Files.getOwner(loaded).getName(), "the loaded copy is this user's");
        assertEquals("rw-------", PosixFilePermissions.toString(Files.getPosixFilePermissions(loaded)));
        assertArrayEquals(linuxNative(), Files.readAllBytes(loaded));
        if (expected != Source.CACHE) assertEquals(before, list(cacheDir), "nothing written into " + cacheDir);
    }

    interface CacheSpoiler {
        void spoil(Path base, Path cacheDir, Path file) throws Exception;
    }

    static Stream<Arguments> aCacheOthersCouldChangeIsNotLoaded() {
        CacheSpoiler plantCopy = (base, cacheDir, file) -> {
            Files.createDirectory(cacheDir, PosixFilePermissions.asFileAttribute(PosixFilePermissions.fromString("rwx------")));
            Files.write(file, linuxNative());
        };
        return Stream.of(
            arguments("a base everyone may write to", Source.TEMPORARY_DIRECTORY, (CacheSpoiler) (base, cacheDir, file) -> {
                chmod(base, "rwxrwxrwx");
                plantCopy.spoil(base, cacheDir, file);
            }),
            arguments("a cache directory everyone may write to, holding an exact copy", Source.TEMPORARY_DIRECTORY,
                      (CacheSpoiler) (base, cacheDir, file) -> {
                plantCopy.spoil(base, cacheDir, file);
                chmod(cacheDir, "rwxrwxrwx");
            }),
            arguments("a cache directory of another user's, holding an exact copy", Source.TEMPORARY_DIRECTORY,
                      (CacheSpoiler) (base, cacheDir, file) -> {
                plantCopy.spoil(base, cacheDir, file);
                chown(file, otherUser());
                chown(cacheDir, otherUser());
            }),
            arguments("a cache directory that is a link to a private directory", Source.TEMPORARY_DIRECTORY,
                      (CacheSpoiler) (base, cacheDir, file) -> {
                Path elsewhere = Files.createDirectory(base.resolveSibling("elsewhere"));
                chmod(elsewhere, "rwx------");
                Files.write(cached(elsewhere), linuxNative());
                Files.createSymbolicLink(cacheDir, elsewhere);
            }),
            arguments("an exact copy of another user's in a private cache", Source.CACHE, (CacheSpoiler) (base, cacheDir, file) -> {
                plantCopy.spoil(base, cacheDir, file);
                chown(file, otherUser());
            }),
            arguments("an exact copy that everyone may write to", Source.CACHE, (CacheSpoiler) (base, cacheDir, file) -> {
                plantCopy.spoil(base, cacheDir, file);
                chmod(file, "rw-rw-rw-");
            }));
    }

    /**
     * Another user, with a shared cache base that everyone may write to,
     * renames every directory and file of this user's that appears there and
     * puts a copy of its own (the exact bytes, so that it passes a comparison)
     * in its place, as fast as it can. Every JVM loads a copy of its own user's,
     * from outside the shared base.
     */
    @Test
    void aRacerInASharedCacheNeverGetsItsCopyLoaded() throws Exception {
        Path base = Files.createTempDirectory(Paths.get("/tmp"), "vorn-shared-cache-");
        Path stop = base.resolve("stop");
        Process racer = null;
        try {
            chmod(base, "rwxrwxrwx");
            Path bytes = base.resolve("native.so");
            Files.write(bytes, linuxNative());
            chmod(bytes, "rw-r--r--");
            Path script = base.resolve("racer.py");
            Files.write(script, RACER.getBytes(StandardCharsets.UTF_8));
            chmod(script, "rw-r--r--");
            racer = new ProcessBuilder("setpriv", "--reuid=" + otherUser(), "--regid=" + OTHER_GROUP, "--clear-groups",
                                       "/usr/bin/python3", script.toString(), base.toString(), bytes.toString(), stop.toString())
                    .redirectErrorStream(true).redirectOutput(dir.resolve("racer.txt").toFile()).start();
            Process started = racer;
            eventually(() -> Files.exists(base.resolve("racing")) || !started.isAlive());
            assertTrue(Files.exists(base.resolve("racing")), "the racer started: " + read(dir.resolve("racer.txt")));
            for (int i = 0; i < 5; i++) {
                Run run = probe(env -> env.put("XDG_CACHE_HOME", base.toString()), "load");
                assertEquals(0, run.exit, run.toString());
                Path loaded = Paths.get(run.out.trim().substring("loaded ".length()));
                assertFalse(loaded.startsWith(base), "run " + i + " loaded from the shared base: " + loaded);
                assertEquals(System.getProperty("user.name"), Files.getOwner(loaded).getName(), loaded.toString());
                assertArrayEquals(linuxNative(), Files.readAllBytes(loaded));
            }
        } finally {
            Files.write(stop, new byte[0]);
            if (racer != null && !racer.waitFor(WAIT_S, TimeUnit.SECONDS)) racer.destroyForcibly().waitFor();
            command("rm", "-rf", base.toString());
        }
        assertTrue(read(dir.resolve("racer.txt")).startsWith("racer: "), read(dir.resolve("racer.txt")));
    }

    /** Renames what others put under the base and plants its own exact copy there, until told to stop. */
    static final String RACER = String.join("\n",
        "import os, sys, time",
        "base, native, stop = sys.argv[1:4]",
        "data = open(native, 'rb').read()",
        "open(os.path.join(base, 'racing'), 'w').close()",
        "me, taken, end = os.getuid(), 0, time.time() + 120",
        "def take(path):",
        "    global taken",
        "    os.rename(path, os.path.join(base, 'taken-%d' % taken))",
        "    taken += 1",
        "while not os.path.exists(stop) and time.time() < end:",
        "    cache = os.path.join(base, 'vornusbcomm')",
        "    try:",
        "        if os.lstat(cache).st_uid != me:",
        "            take(cache)",
        "            os.mkdir(cache)",
        "            os.chmod(cache, 0o777)",
        "        for name in os.listdir(cache):",
        "            path = os.path.join(cache, name)",
        "            if name.endswith('.so') and os.lstat(path).st_uid != me:",
        "                take(path)",
        "                with open(path, 'wb') as f: f.write(data)",
        "                os.chmod(path, 0o777)",
        "    except OSError:",
        "        pass",
        "print('racer: took %d' % taken)",
        "");

    /** The Windows check of an ACL: which entries let another account change a file. */
    @ParameterizedTest(name = "{0}")
    @MethodSource
    void anAclThatLetsAnotherChangeIsSeen(String what, AclEntryType type, String principal,
                                          Set<AclEntryPermission> permissions, String expected) throws Exception {
        java.nio.file.attribute.UserPrincipalLookupService users =
                Paths.get("/").getFileSystem().getUserPrincipalLookupService();
        UserPrincipal self = users.lookupPrincipalByName("root");
        List<AclEntry> acl = Arrays.asList(
            AclEntry.newBuilder().setType(AclEntryType.ALLOW).setPrincipal(self)
                    .setPermissions(EnumSet.allOf(AclEntryPermission.class)).build(),
            AclEntry.newBuilder().setType(type).setPrincipal(users.lookupPrincipalByName(principal))
                    .setPermissions(permissions).build());
        assertEquals(expected, NativeLoader.grantsAnotherChanges(acl, self));
    }

    static Stream<Arguments> anAclThatLetsAnotherChangeIsSeen() {
        Set<AclEntryPermission> read = EnumSet.of(AclEntryPermission.READ_DATA, AclEntryPermission.EXECUTE,
                                                  AclEntryPermission.READ_ATTRIBUTES, AclEntryPermission.READ_ACL);
        return Stream.of(
            arguments("another may read", AclEntryType.ALLOW, "nobody", read, null),
            arguments("another may not write", AclEntryType.DENY, "nobody", EnumSet.allOf(AclEntryPermission.class), null),
            arguments("the user twice", AclEntryType.ALLOW, "root", EnumSet.allOf(AclEntryPermission.class), null),
            arguments("another may write", AclEntryType.ALLOW, "nobody", EnumSet.of(AclEntryPermission.WRITE_DATA), "nobody"),
            arguments("another may delete", AclEntryType.ALLOW, "nobody", EnumSet.of(AclEntryPermission.DELETE), "nobody"),
            arguments("another may remove entries of the directory", AclEntryType.ALLOW, "nobody",
                      EnumSet.of(AclEntryPermission.DELETE_CHILD), "nobody"),
            arguments("another may change the ACL", AclEntryType.ALLOW, "nobody",
                      EnumSet.of(AclEntryPermission.WRITE_ACL), "nobody"));
    }

    // ---- vornusbcomm.library and failures ----

    /**
     * The loading order: a library named by vornusbcomm.library, else one on
     * java.library.path (a copy of the Linux build's), else the jar's through
     * the cache, which only that last case makes.
     */
    @ParameterizedTest(name = "{0}: loaded from {1}")
    @MethodSource
    void loadingOrder(String what, Source from, boolean named, boolean onLibraryPath) throws Exception {
        Path build = Paths.get(System.getProperty("vorn.linuxLibrary")).toRealPath();
        Path libraryDir = Files.createDirectory(dir.resolve("lib"));
        Path onPath = Files.copy(build, libraryDir.resolve("libVornUSBComm.so"));
        List<String> args = new ArrayList<>();
        if (named) args.add("-Dvornusbcomm.library=" + build);
        if (onLibraryPath) args.add("-Djava.library.path=" + libraryDir);
        args.add("load");
        Run run = probe(env -> {}, args.toArray(new String[0]));
        assertEquals(0, run.exit, run.toString());
        Path expected = from == Source.NAMED_FILE ? build : from == Source.LIBRARY_PATH ? onPath : cached(cache());
        assertEquals("loaded " + expected, run.out.trim());
        assertEquals(from == Source.CACHE, Files.exists(cache()), "a cache made");
    }

    static Stream<Arguments> loadingOrder() {
        return Stream.of(
            arguments("the jar alone", Source.CACHE, false, false),
            arguments("a library on java.library.path", Source.LIBRARY_PATH, false, true),
            arguments("a named library and one on java.library.path", Source.NAMED_FILE, true, true),
            arguments("a named library", Source.NAMED_FILE, true, false));
    }

    /**
     * Kept as the JVM has it, and said in the README: an empty element of
     * java.library.path is the current directory, so a library there is
     * loaded before the jar's.
     */
    @ParameterizedTest(name = "java.library.path \"{0}\"")
    @MethodSource
    void anEmptyLibraryPathElementIsTheCurrentDirectory(String libraryPath) throws Exception {
        Path build = Paths.get(System.getProperty("vorn.linuxLibrary")).toRealPath();
        Path here = Files.copy(build, dir.resolve("libVornUSBComm.so"));
        Run run = probe(env -> {}, "-Djava.library.path=" + libraryPath, "load");
        assertEquals(0, run.exit, run.toString());
        assertEquals("loaded " + here.toRealPath(), run.out.trim());
        assertFalse(Files.exists(cache()), "the jar's native not needed");
    }

    static Stream<String> anEmptyLibraryPathElementIsTheCurrentDirectory() {
        return Stream.of("/nonexistent:", ":/nonexistent", "/nonexistent::/nonexistent2");
    }

    /**
     * A JVM that reports Windows gets the DLL of its bitness copied into
     * %LOCALAPPDATA%\\VornUSBComm under its hash's name. Linux cannot load it,
     * so every place is tried in turn and the error says how each failed.
     */
    @ParameterizedTest(name = "Windows, os.arch {0}: {1}")
    @MethodSource
    void windowsTakesTheDllOfItsBitnessIntoLocalAppData(String arch, String resource) throws Exception {
        Path local = Files.createDirectory(dir.resolve("local"));
        Run run = probe(env -> env.put("LOCALAPPDATA", local.toString()), "-Dos.name=Windows 11", "-Dos.arch=" + arch,
                        "load");
        assertNotEquals(0, run.exit, run.toString());
        byte[] dll = resourceBytes(resource);
        Path copy = local.resolve("VornUSBComm").resolve(NativeLoader.cachedName(resource, dll));
        assertArrayEquals(dll, Files.readAllBytes(copy), copy.toString());
        for (String said : Arrays.asList("os.name=Windows 11, os.arch=" + arch, "1. System.loadLibrary(\"VornUSBComm\")",
                                         "2. the jar's " + resource + " through " + copy.getParent() + ": ",
                                         "3. the jar's " + resource + " through " + tmpCache() + ": ",
                                         "4. the jar's " + resource + " through a new directory in ")) {
            assertTrue(run.err.contains(said), "says \"" + said + "\": " + run.err);
        }
    }

    static Stream<Arguments> windowsTakesTheDllOfItsBitnessIntoLocalAppData() {
        return Stream.of(arguments("x86", "natives/windows-x86/VornUSBComm.dll"),
                         arguments("amd64", "natives/windows-x86_64/VornUSBComm.dll"));
    }

    /** What a failed load says: the OS and architecture seen, each attempt and how it failed. */
    @ParameterizedTest(name = "{0}")
    @MethodSource
    void whatAFailedLoadSays(String what, List<String> options, List<String> said) throws Exception {
        List<String> args = new ArrayList<>(options);
        args.add("load");
        Run run = probe(env -> {}, args.toArray(new String[0]));
        assertNotEquals(0, run.exit, run.toString());
        assertTrue(run.err.contains("UnsatisfiedLinkError"), run.err);
        for (String s : said) assertTrue(run.err.contains(s), "says \"" + s + "\": " + run.err);
        assertFalse(Files.exists(cache()), "no cache made");
    }

    static Stream<Arguments> whatAFailedLoadSays() {
        return Stream.of(
            arguments("an architecture the jar has no native for",
                      Arrays.asList("-Dos.arch=riscv64"),
                      Arrays.asList("os.name=Linux, os.arch=riscv64", "1. System.loadLibrary(\"VornUSBComm\") on java.library.path=",
                                    "2. the jar: it carries no native for this OS and architecture, only for "
                                    + "[windows-x86, windows-x86_64, linux-x86_64, linux-aarch64, linux-arm]")),
            arguments("a soft-float 32-bit ARM JVM",
                      Arrays.asList("-Dos.arch=arm", "-Dsun.arch.abi=gnueabi"),
                      Arrays.asList("os.name=Linux, os.arch=arm", "2. the jar: it carries no native for this OS and "
                                    + "architecture (sun.arch.abi=gnueabi; its linux-arm native is for hard-float JVMs)")),
            arguments("an OS the jar has no native for",
                      Arrays.asList("-Dos.name=Mac OS X"),
                      Arrays.asList("os.name=Mac OS X, os.arch=amd64", "carries no native for this OS")),
            arguments("a named library that is not there: no other is tried",
                      Arrays.asList("-Dvornusbcomm.library=/nonexistent/libVornUSBComm.so"),
                      Arrays.asList("os.name=Linux, os.arch=amd64",
                                    "1. -Dvornusbcomm.library=/nonexistent/libVornUSBComm.so: ")));
    }

    // ---- helpers ----

    static final class Run {
        final int exit;
        final String out, err;

        Run(int exit, String out, String err) {
            this.exit = exit;
            this.out = out;
            this.err = err;
        }

        @Override
        public String toString() {
            return "exit " + exit + "\nstdout:\n" + out + "\nstderr:\n" + err;
        }
    }

    /** Runs the probe with the jar alone, this test's home and temporary directory, and no library path. */
    Run probe(Consumer<java.util.Map<String, String>> env, String... args) throws Exception {
        Path out = Files.createTempFile(dir, "probe", ".txt");
        return finish(probeProcess(env, out, args), out);
    }

    Process probeProcess(Consumer<java.util.Map<String, String>> env, Path out, String... args) throws IOException {
        List<String> command = new ArrayList<>(Arrays.asList(
            Paths.get(System.getProperty("java.home"), "bin", "java").toString(),
            "-cp", JAR + File.pathSeparator + System.getProperty("vorn.probe"),
            "-Duser.home=" + home, "-Djava.io.tmpdir=" + dir.resolve("tmp")));
        int split = 0;
        while (split < args.length && args[split].startsWith("-")) command.add(args[split++]);
        command.add("probe.JarProbe");
        command.addAll(Arrays.asList(args).subList(split, args.length));
        ProcessBuilder b = new ProcessBuilder(command).directory(dir.toFile()).redirectOutput(out.toFile())
                .redirectError(out.resolveSibling(out.getFileName() + ".err").toFile());
        b.environment().remove("XDG_CACHE_HOME");
        b.environment().remove("LD_LIBRARY_PATH");
        env.accept(b.environment());
        return b.start();
    }

    static Run finish(Process p, Path out) throws Exception {
        if (!p.waitFor(WAIT_S, TimeUnit.SECONDS)) {
            p.destroyForcibly().waitFor();
            throw new AssertionError("the JVM did not end within " + WAIT_S + " s");
        }
        return new Run(p.exitValue(), read(out), read(out.resolveSibling(out.getFileName() + ".err")));
    }

    Path cache() {
        return home.resolve(".cache").resolve("vornusbcomm");
    }

    Path tmpCache() {
        return dir.resolve("tmp").resolve("vornusbcomm-" + System.getProperty("user.name"));
    }

    static Path cached(Path cacheDir) throws IOException {
        return cacheDir.resolve(NativeLoader.cachedName(LINUX, linuxNative()));
    }

    static byte[] linuxNative() throws IOException {
        return resourceBytes(LINUX);
    }

    static byte[] resourceBytes(String resource) throws IOException {
        try (InputStream in = NativeLoader.class.getClassLoader().getResourceAsStream(resource)) {
            assertNotNull(in, resource + " in " + JAR);
            java.io.ByteArrayOutputStream b = new java.io.ByteArrayOutputStream();
            byte[] buffer = new byte[65536];
            for (int n; (n = in.read(buffer)) > 0;) b.write(buffer, 0, n);
            return b.toByteArray();
        }
    }

    static List<String> list(Path d) throws IOException {
        try (Stream<Path> s = Files.list(d)) {
            return s.map(p -> p.getFileName().toString()).sorted().collect(Collectors.toList());
        }
    }

    static String read(Path p) {
        try {
            return new String(Files.readAllBytes(p), StandardCharsets.UTF_8);
        } catch (IOException e) {
            return "";
        }
    }

    static void chmod(Path p, String mode) {
        try {
            Files.setPosixFilePermissions(p, PosixFilePermissions.fromString(mode));
        } catch (IOException e) {
            throw new IllegalStateException(e);
        }
    }

    static void chown(Path p, String user) throws IOException {
        Files.setOwner(p, p.getFileSystem().getUserPrincipalLookupService().lookupPrincipalByName(user));
    }

    /** The other user's name; the test is skipped but for root (CI runs as root), who alone acts for another. */
    static String otherUser() {
        assumeTrue(System.getProperty("user.name").equals("root"), "only root gives a file away or runs a program as another user");
        return OTHER_USER;
    }

    static int command(String... args) throws Exception {
        Process p = new ProcessBuilder(args).inheritIO().start();
        if (!p.waitFor(WAIT_S, TimeUnit.SECONDS)) {
            p.destroyForcibly().waitFor();
            return -1;
        }
        return p.exitValue();
    }

    interface Condition {
        boolean holds() throws Exception;
    }

    static boolean eventually(Condition c) throws Exception {
        long deadline = System.nanoTime() + TimeUnit.SECONDS.toNanos(WAIT_S);
        while (!c.holds()) {
            if (System.nanoTime() - deadline > 0) return false;
            Thread.sleep(10);
        }
        return true;
    }
}
