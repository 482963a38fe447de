// Writes a code page's file for codepages/ from one of the JDK's charsets, for a
// page that neither Python nor the C library has:
//
//     java tools/vprinter/CodePageFromJdk.java CHARSET "TITLE" > tools/vprinter/codepages/FILE.txt
//
// e.g. java tools/vprinter/CodePageFromJdk.java x-IBM1098 "PC1098, Farsi (ESC t 41): IBM code page 1098"
//
// Each byte 0x80..0xFF is decoded alone, and one that the charset leaves
// unmapped (or maps to a C1 control, which a printer does not print) is left
// out: codepages.py makes it an undefined byte.
import java.nio.ByteBuffer;
import java.nio.charset.CharacterCodingException;
import java.nio.charset.Charset;
import java.nio.charset.CharsetDecoder;
import java.nio.charset.CodingErrorAction;
import java.util.ArrayList;
import java.util.List;

public class CodePageFromJdk {
    public static void main(String[] args) {
        if (args.length != 2) {
            System.err.println("usage: java CodePageFromJdk.java CHARSET TITLE");
            System.exit(2);
        }
        Charset charset = Charset.forName(args[0]);
        List<String> lines = new ArrayList<>();
        List<String> privateUse = new ArrayList<>();
        for (int b = 0x80; b <= 0xFF; b++) {
            CharsetDecoder decoder = charset.newDecoder()
                                             .onMalformedInput(CodingErrorAction.REPORT)
                                             .onUnmappableCharacter(CodingErrorAction.REPORT);
            String text;
            try {
                text = decoder.decode(ByteBuffer.wrap(new byte[] {(byte) b})).toString();
            } catch (CharacterCodingException unmapped) {
                continue;
            }
            if (text.codePointCount(0, text.length()) != 1) continue;
            int cp = text.codePointAt(0);
            if (cp >= 0x80 && cp <= 0x9F) continue;
            if (Character.getType(cp) == Character.PRIVATE_USE) privateUse.add(String.format("%02X", b));
            lines.add(String.format("%02X %04X  %s", b, cp, Character.getName(cp)));
        }
        System.out.println("# " + args[1] + ".");
        System.out.println("# Source: the JDK's " + charset.name() + " charset (Java " + System.getProperty("java.version")
                           + "), each byte decoded alone; written by CodePageFromJdk.java beside codepages.py.");
        if (!privateUse.isEmpty())
            System.out.println("# The charset gives " + String.join(", ", privateUse)
                               + " private-use code points (glyphs of the page's own with no Unicode character); kept so.");
        System.out.println("# One line per byte: the byte, its Unicode code point, the character's name; a byte not listed is undefined.");
        for (String line : lines) System.out.println(line);
    }
}
