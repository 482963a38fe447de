// The upper half (0x80..0xFF) of one of the JDK's charsets as the charset
// decodes it, one hex code point a line; U+FFFD where it maps nothing. The
// character-set test's second reading of the pages taken from the JDK.
//
//     java jdk_upper_half.java CHARSET
import java.nio.charset.Charset;

public class JdkUpperHalf {
    public static void main(String[] args) {
        Charset charset = Charset.forName(args[0]);
        for (int b = 0x80; b <= 0xFF; b++) {
            String text = new String(new byte[] {(byte) b}, charset);
            int cp = text.codePointCount(0, text.length()) == 1 ? text.codePointAt(0) : 0xFFFD;
            System.out.printf("%X%n", cp);
        }
    }
}
