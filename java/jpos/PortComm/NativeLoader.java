package jpos.PortComm;

import java.io.ByteArrayOutputStream;
import java.io.File;
import java.io.IOException;
import java.io.InputStream;
import java.nio.file.FileAlreadyExistsException;
import java.nio.file.FileSystems;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.nio.file.StandardCopyOption;
import java.nio.file.attribute.AclEntry;
import java.nio.file.attribute.AclEntryFlag;
import java.nio.file.attribute.AclEntryPermission;
import java.nio.file.attribute.AclEntryType;
import java.nio.file.attribute.AclFileAttributeView;
import java.nio.file.attribute.FileAttribute;
import java.nio.file.attribute.PosixFilePermission;
import java.nio.file.attribute.PosixFilePermissions;
import java.nio.file.attribute.UserPrincipal;
import java.security.MessageDigest;
import java.security.NoSuchAlgorithmException;
import java.util.ArrayList;
import java.util.Arrays;
import java.util.Collections;
import java.util.EnumSet;
import java.util.List;
import java.util.Locale;
import java.util.Map;
import java.util.Set;

/**
 * Loads the native library of {@link USBWinComm}, in this order:
 * <ol>
 * <li>the file named by the system property {@value #PROPERTY}, when it is
 *     set (and nothing else: a named native that fails to load is an error);
 * <li>{@code System.loadLibrary("VornUSBComm")}, from {@code java.library.path}
 *     (as the JVM searches it: an empty element of the path means the current
 *     directory);
 * <li>the native for {@code os.name}/{@code os.arch} inside the jar, copied
 *     into a per-user cache directory under a name that carries its SHA-256,
 *     else into this user's directory in the JVM's temporary directory, else
 *     into a new directory of the JVM's own there, and loaded from there.
 * </ol>
 * A directory is used, and a file in it loaded, only when nobody but this
 * user can replace or change the file between the check and the load:
 * <ul>
 * <li>where the file system has POSIX owners (Linux): the directory is not a
 *     link, belongs to this user and may not be written by group or others;
 *     every directory above it (links resolved) belongs to this user or to
 *     root and may not be written by group or others unless it is sticky (as
 *     {@code /tmp} is); the file is a regular file of this user's that group
 *     and others may not write, holding exactly the jar's native; the load
 *     names the file through the directories so checked, without links;
 * <li>where it has access control lists (Windows): the directory is made
 *     with an ACL that grants this user alone, and is used only when it is
 *     not a link, belongs to this user and its ACL lets nobody else write
 *     to it; the file likewise. The directories above it are not checked:
 *     the per-user application-data directory, which comes first, is this
 *     user's own;
 * <li>elsewhere nothing is written or loaded.
 * </ul>
 * A directory that fails its check is not used and the next one is tried; a
 * file that fails it is replaced. A copy is written under a temporary name
 * and put in place in one step, and a good copy is never replaced, so a JVM
 * loading the cached file never sees it half written or swapped, and JVMs
 * starting together all load.
 */
final class NativeLoader {
    static final String NAME = "VornUSBComm";
    static final String PROPERTY = "vornusbcomm.library";
    /** The natives the jar carries, as {@code natives/<platform>/<file>}. */
    static final List<String> PLATFORMS = Arrays.asList("windows-x86", "windows-x86_64", "linux-x86_64",
                                                        "linux-aarch64", "linux-arm");

    private static final Set<PosixFilePermission> OWNER_ONLY = EnumSet.of(
            PosixFilePermission.OWNER_READ, PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_EXECUTE);

    private NativeLoader() {}

    /** The jar's platform for an os.name and os.arch, e.g. "windows-x86_64"; null when it carries none. */
    static String platform(String osName, String osArch) {
        return platform(osName, osArch, null);
    }

    /**
     * The same, with the JVM's {@code sun.arch.abi} where it sets one: the
     * 32-bit ARM native is built for the hard-float ABI (linux-arm), so a JVM
     * that names a soft-float ABI ("gnueabi") gets none; one that names none
     * is taken for hard-float, as 32-bit ARM Linux distributions are.
     */
    static String platform(String osName, String osArch, String abi) {
        String os = osName == null ? "" : osName.toLowerCase(Locale.ROOT);
        String arch;
        switch (osArch == null ? "" : osArch.toLowerCase(Locale.ROOT)) {
            case "x86": case "i386": case "i486": case "i586": case "i686":
                arch = "x86";
                break;
            case "amd64": case "x86_64": case "x64":
                arch = "x86_64";
                break;
            case "aarch64": case "arm64":
                arch = "aarch64";
                break;
            case "arm": case "armv7l":
                if (softFloat(abi)) return null;
                arch = "arm";
                break;
            default:
                return null;
        }
        String platform = (os.startsWith("windows") ? "windows-" : os.equals("linux") ? "linux-" : "?-") + arch;
        return PLATFORMS.contains(platform) ? platform : null;
    }

    private static boolean softFloat(String abi) {
        return abi != null && !abi.isEmpty() && !abi.toLowerCase(Locale.ROOT).endsWith("hf");
    }

    /** The resource of a platform's native, e.g. "natives/linux-x86_64/libVornUSBComm.so". */
    static String resource(String platform) {
        String file = platform.startsWith("windows-") ? NAME + ".dll" : "lib" + NAME + ".so";
        return "natives/" + platform + "/" + file;
    }

    static void load() {
        List<String> tried = new ArrayList<>();
        String named = System.getProperty(PROPERTY);
        if (named != null && !named.isEmpty()) {
            String path = new File(named).getAbsolutePath();
            try {
                System.load(path);
                return;
            } catch (UnsatisfiedLinkError e) {
                tried.add("-D" + PROPERTY + "=" + named + ": " + e.getMessage());
                throw failure(tried);
            }
        }
        try {
            System.loadLibrary(NAME);
            return;
        } catch (UnsatisfiedLinkError e) {
            tried.add("System.loadLibrary(\"" + NAME + "\") on java.library.path="
                      + System.getProperty("java.library.path") + ": " + e.getMessage());
        }
        String osName = System.getProperty("os.name"), osArch = System.getProperty("os.arch");
        String abi = System.getProperty("sun.arch.abi");
        String platform = platform(osName, osArch, abi);
        if (platform == null) {
            // Refused for its ABI alone: a soft-float 32-bit ARM JVM.
            String why = platform(osName, osArch) != null
                    ? " (sun.arch.abi=" + abi + "; its linux-arm native is for hard-float JVMs)" : "";
            tried.add("the jar: it carries no native for this OS and architecture" + why + ", only for " + PLATFORMS);
            throw failure(tried);
        }
        String resource = resource(platform);
        byte[] content;
        try {
            content = read(resource);
        } catch (IOException e) {
            tried.add("the jar's " + resource + ": " + e.getMessage());
            throw failure(tried);
        }
        String file = cachedName(resource, content);
        Path home = userCache(tried);
        Path tmp = tmpCache();
        for (Path dir : new Path[] {home, tmp}) {
            if (dir == null) continue;
            try {
                Path cached = install(dir, file, content);
                System.load(cached.toAbsolutePath().toString());
                return;
            } catch (IOException | UnsatisfiedLinkError | SecurityException e) {
                tried.add("the jar's " + resource + " through " + dir + ": " + e);
            }
        }
        // Last, a directory of its own in the temporary directory, gone at exit.
        String base = absolute(System.getProperty("java.io.tmpdir"));
        if (base != null) {
            try {
                Path dir = Files.createTempDirectory(new File(base).toPath(), "vornusbcomm-", privateDirectory());
                dir.toFile().deleteOnExit();
                Path cached = install(dir, file, content);
                cached.toFile().deleteOnExit();
                System.load(cached.toAbsolutePath().toString());
                return;
            } catch (IOException | UnsatisfiedLinkError | SecurityException e) {
                tried.add("the jar's " + resource + " through a new directory in " + base + ": " + e);
            }
        }
        throw failure(tried);
    }

    private static UnsatisfiedLinkError failure(List<String> tried) {
        StringBuilder b = new StringBuilder("no native library of " + NAME + " could be loaded for os.name="
                                            + System.getProperty("os.name") + ", os.arch="
                                            + System.getProperty("os.arch") + "; tried, in order:");
        for (int i = 0; i < tried.size(); i++) b.append("\n  ").append(i + 1).append(". ").append(tried.get(i));
        return new UnsatisfiedLinkError(b.toString());
    }

    private static byte[] read(String resource) throws IOException {
        InputStream in = NativeLoader.class.getClassLoader() == null
                ? ClassLoader.getSystemResourceAsStream(resource)
                : NativeLoader.class.getClassLoader().getResourceAsStream(resource);
        if (in == null) throw new IOException("not in the jar");
        try (InputStream s = in) {
            ByteArrayOutputStream out = new ByteArrayOutputStream();
            byte[] buffer = new byte[65536];
            for (int n; (n = s.read(buffer)) > 0;) out.write(buffer, 0, n);
            return out.toByteArray();
        }
    }

    /** The cache's name for a native: "VornUSBComm-<sha256>.dll" or "libVornUSBComm-<sha256>.so". */
    static String cachedName(String resource, byte[] content) {
        String file = resource.substring(resource.lastIndexOf('/') + 1);
        int dot = file.lastIndexOf('.');
        return file.substring(0, dot) + "-" + sha256(content) + file.substring(dot);
    }

    static String sha256(byte[] content) {
        try {
            StringBuilder b = new StringBuilder();
            for (byte x : MessageDigest.getInstance("SHA-256").digest(content)) b.append(String.format("%02x", x));
            return b.toString();
        } catch (NoSuchAlgorithmException e) {
            throw new IllegalStateException("every JVM has SHA-256", e);
        }
    }

    /**
     * The per-user cache: {@code %LOCALAPPDATA%\\VornUSBComm} on Windows,
     * {@code $XDG_CACHE_HOME/vornusbcomm} or {@code ~/.cache/vornusbcomm}
     * elsewhere; null when there is no home to put it in.
     */
    private static Path userCache(List<String> tried) {
        String base = absolute(System.getenv(windows() ? "LOCALAPPDATA" : "XDG_CACHE_HOME"));
        String home = absolute(System.getProperty("user.home"));
        if (base == null && home != null) {
            base = windows() ? home + File.separator + "AppData" + File.separator + "Local" : home + "/.cache";
        }
        if (base != null) return new File(base, windows() ? NAME : "vornusbcomm").toPath();
        tried.add("the per-user cache: there is none (user.home=" + System.getProperty("user.home") + ")");
        return null;
    }

    /** This user's directory in java.io.tmpdir, which other users may share. */
    private static Path tmpCache() {
        String tmp = absolute(System.getProperty("java.io.tmpdir"));
        if (tmp == null) return null;
        String user = System.getProperty("user.name", "").replaceAll("[^A-Za-z0-9._-]", "_");
        return new File(tmp, "vornusbcomm-" + user).toPath();
    }

    private static boolean windows() {
        return System.getProperty("os.name", "").toLowerCase(Locale.ROOT).startsWith("windows");
    }

    private static String absolute(String path) {
        return path != null && !path.isEmpty() && new File(path).isAbsolute() ? path : null;
    }

    /**
     * The checked copy of content named file in dir, written there first if
     * need be; the path returned has no links in it. IOException when dir,
     * or a directory above it, fails its check (see the class).
     */
    static Path install(Path dir, String file, byte[] content) throws IOException {
        if (!Files.exists(dir, LinkOption.NOFOLLOW_LINKS)) {
            Files.createDirectories(dir.getParent());
            try {
                Files.createDirectory(dir, privateDirectory());
            } catch (FileAlreadyExistsException e) {
                // made by a JVM starting beside this one, or not a directory: checked next
            }
        }
        Path real = checkedDirectory(dir);
        Path target = real.resolve(file);
        if (holds(target, content)) return target; // a read-only cache still serves
        Path tmp = Files.createTempFile(real, file + ".", ".tmp");
        try {
            Files.write(tmp, content);
            // A good copy is never replaced, as another JVM may be loading
            // it: the new one is linked into place only when there is none.
            try {
                Files.createLink(target, tmp);
            } catch (FileAlreadyExistsException e) {
                if (!holds(target, content)) replace(tmp, target, content);
            } catch (IOException | UnsupportedOperationException e) {
                replace(tmp, target, content); // a file system without hard links
            }
            if (!holds(target, content)) throw new IOException(target + " does not hold the jar's native once written");
            return target;
        } finally {
            Files.deleteIfExists(tmp);
        }
    }

    private static boolean posix() {
        return FileSystems.getDefault().supportedFileAttributeViews().contains("unix");
    }

    private static boolean acl() {
        return FileSystems.getDefault().supportedFileAttributeViews().contains("acl");
    }

    /** A new directory's attributes: rwx for the owner alone, or an ACL for this user alone. */
    private static FileAttribute<?> privateDirectory() throws IOException {
        if (posix()) return PosixFilePermissions.asFileAttribute(OWNER_ONLY);
        if (!acl()) throw new IOException("the file system has neither POSIX owners nor access control lists");
        final List<AclEntry> acl = Collections.singletonList(AclEntry.newBuilder()
                .setType(AclEntryType.ALLOW).setPrincipal(self())
                .setPermissions(EnumSet.allOf(AclEntryPermission.class))
                .setFlags(AclEntryFlag.FILE_INHERIT, AclEntryFlag.DIRECTORY_INHERIT).build());
        return new FileAttribute<List<AclEntry>>() {
            @Override
            public String name() {
                return "acl:acl";
            }

            @Override
            public List<AclEntry> value() {
                return acl;
            }
        };
    }

    /** dir without links, once it and the directories above it pass their checks. */
    private static Path checkedDirectory(Path dir) throws IOException {
        if (Files.isSymbolicLink(dir)) throw new IOException(dir + " is a link");
        if (!Files.isDirectory(dir, LinkOption.NOFOLLOW_LINKS)) throw new IOException(dir + " is not a directory");
        Path real = dir.toRealPath();
        if (posix()) {
            int self = uid();
            for (Path p = real; p != null; p = p.getParent()) {
                String why = unsafeDirectory(p, self, p.equals(real));
                if (why != null) throw new IOException(why);
            }
        } else {
            String why = unsafeAcl(real);
            if (why != null) throw new IOException(why);
        }
        return real;
    }

    private static final int GROUP_OR_OTHERS_WRITE = 0022, STICKY = 01000;

    /**
     * Why a directory on the way to the native could be changed by another
     * user, or null: the native's own directory must be this user's, one
     * above it this user's or root's, and none writable by group or others,
     * but one above that is sticky.
     */
    private static String unsafeDirectory(Path p, int self, boolean own) throws IOException {
        Map<String, Object> a = Files.readAttributes(p, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
        int uid = (Integer) a.get("uid"), mode = (Integer) a.get("mode");
        if (uid != self && (own || uid != 0)) return p + " belongs to uid " + uid + ", not to this user (" + self + ")";
        if ((mode & GROUP_OR_OTHERS_WRITE) != 0 && (own || (mode & STICKY) == 0)) {
            return p + " may be written by others (mode " + Integer.toOctalString(mode & 07777) + ")";
        }
        return null;
    }

    /** This process's user id (the owner of its /proc entry). */
    private static int uid() throws IOException {
        return (Integer) Files.getAttribute(Paths.get("/proc/self"), "unix:uid");
    }

    private static final Set<AclEntryPermission> CHANGES = EnumSet.of(
            AclEntryPermission.WRITE_DATA, AclEntryPermission.APPEND_DATA, AclEntryPermission.WRITE_NAMED_ATTRS,
            AclEntryPermission.WRITE_ATTRIBUTES, AclEntryPermission.DELETE, AclEntryPermission.DELETE_CHILD,
            AclEntryPermission.WRITE_ACL, AclEntryPermission.WRITE_OWNER);

    /** Why a file or directory with ACLs could be changed by another user, or null. */
    private static String unsafeAcl(Path p) throws IOException {
        UserPrincipal self = self();
        UserPrincipal owner = Files.getOwner(p, LinkOption.NOFOLLOW_LINKS);
        if (!owner.equals(self)) return p + " belongs to " + owner.getName() + ", not to " + self.getName();
        AclFileAttributeView view = Files.getFileAttributeView(p, AclFileAttributeView.class, LinkOption.NOFOLLOW_LINKS);
        String other = grantsAnotherChanges(view.getAcl(), self);
        return other == null ? null : p + " may be changed by " + other;
    }

    /** The first principal but self that an ACL lets change a file, or null. */
    static String grantsAnotherChanges(List<AclEntry> acl, UserPrincipal self) {
        for (AclEntry e : acl) {
            if (e.type() != AclEntryType.ALLOW || e.principal().equals(self)) continue;
            if (!Collections.disjoint(e.permissions(), CHANGES)) return e.principal().getName();
        }
        return null;
    }

    /** This user, as the owner of a file it makes (the name alone may stand for another account). */
    private static UserPrincipal self() throws IOException {
        Path probe = Files.createTempFile("vornusbcomm-", ".owner");
        try {
            return Files.getOwner(probe);
        } finally {
            Files.deleteIfExists(probe);
        }
    }

    private static void replace(Path tmp, Path target, byte[] content) throws IOException {
        try {
            Files.move(tmp, target, StandardCopyOption.ATOMIC_MOVE, StandardCopyOption.REPLACE_EXISTING);
        } catch (IOException e) {
            // Windows refuses to replace a file that a JVM has loaded; that
            // one serves when it is the same.
            if (!holds(target, content)) throw e;
        }
    }

    /**
     * Whether file is a regular file that only this user can change (see the
     * class) with exactly content (stronger than comparing hashes).
     */
    private static boolean holds(Path file, byte[] content) throws IOException {
        try {
            if (!Files.isRegularFile(file, LinkOption.NOFOLLOW_LINKS)) return false;
            if (posix()) {
                Map<String, Object> a = Files.readAttributes(file, "unix:uid,mode", LinkOption.NOFOLLOW_LINKS);
                if ((Integer) a.get("uid") != uid() || ((Integer) a.get("mode") & GROUP_OR_OTHERS_WRITE) != 0) return false;
            } else if (unsafeAcl(file) != null) {
                return false;
            }
            return Files.size(file) == content.length && Arrays.equals(Files.readAllBytes(file), content);
        } catch (NoSuchFileException e) {
            return false;
        }
    }
}
