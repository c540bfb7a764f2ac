package social;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.ByteArrayOutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The example program, run as the build script runs it, prints what it should. */
class SocialGraphTest {
    @TempDir
    Path dir;

    @Test
    void printsWhatItFound() throws Exception {
        String expected = Files.readString(Paths.get(System.getProperty("kuv.example.output")), StandardCharsets.UTF_8);
        ByteArrayOutputStream bytes = new ByteArrayOutputStream();
        PrintStream saved = System.out;
        try (PrintStream out = new PrintStream(bytes, true, StandardCharsets.UTF_8)) {
            System.setOut(out);
            SocialGraph.main(new String[] {dir.toString()});
        } finally {
            System.setOut(saved);
        }
        assertEquals(expected, bytes.toString(StandardCharsets.UTF_8));
        assertTrue(Files.exists(dir.resolve("social.kuv")), "the database file stays");
    }
}
