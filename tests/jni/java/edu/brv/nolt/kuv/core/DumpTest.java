package edu.brv.nolt.kuv.core;

import static edu.brv.nolt.kuv.core.GraphDb.of;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.FileNotFoundException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/** The storage and data dumps through their natives: the files they write and their refusals. */
class DumpTest {
    @TempDir
    Path dir;

    /** Two people who know each other and a city, with names. */
    private static void build(GraphDb t) {
        int person = t.g.newNodeType_(t.s, "person");
        int city = t.g.newNodeType_(t.s, "city");
        int knows = t.g.newEdgeType_(t.s, "knows", true, true);
        long name = t.g.newAttribute_(t.s, person, "name", (short) 2, (short) 1);
        long ann = t.g.newNode_(t.s, person);
        long bob = t.g.newNode_(t.s, person);
        t.g.newNode_(t.s, city);
        t.g.setAttribute_(t.s, ann, name, of("Ann \u00e9"));
        t.g.setAttribute_(t.s, bob, name, of("Bob"));
        t.g.newEdge_(t.s, ann, bob, knows);
    }

    private static String read(Path file) throws Exception {
        return new String(Files.readAllBytes(file), StandardCharsets.UTF_8);
    }

    @Test
    void dumpsWriteTheirFiles() throws Exception {
        try (GraphDb t = new GraphDb(dir, "a.kuv")) {
            build(t);
            Path storage = dir.resolve("storage.txt");
            Path data = dir.resolve("data.txt");
            t.db.dumpStorage_(t.s, storage.toString());
            t.db.dumpData_(t.s, data.toString());
            String s = read(storage);
            assertTrue(s.contains("\nNODES: 3\nEDGES: 1\n"), s);
            assertTrue(s.contains(" - NODES person : N=2\n") && s.contains(" - NODES city : N=1\n"), s);
            assertTrue(s.contains(" - DIRECTED knows : N=1\n"), s);
            assertTrue(s.contains("    [Ann \u00e9] - [Bob]\n"), s);
            String d = read(data);
            assertTrue(d.contains("           ATTR=1   //person//name{Ann \u00e9}\n           TO [knows]\n"), d);
            assertTrue(d.contains("------- 2 nodes.\n") && d.contains("node types = 2\n"), d);
            // A second dump replaces the file.
            t.db.dumpData_(t.s, storage.toString());
            assertEquals(d, read(storage));
        }
    }

    @Test
    void refusedDumps() throws Exception {
        try (GraphDb t = new GraphDb(dir, "a.kuv"); GraphDb other = new GraphDb(dir, "b.kuv")) {
            build(t);
            String file = dir.resolve("d.txt").toString();
            Executable[][] both = {
                {() -> t.db.dumpStorage_(t.s, null), () -> t.db.dumpData_(t.s, null)},
                {() -> t.db.dumpStorage_(null, file), () -> t.db.dumpData_(null, file)},
                {() -> t.db.dumpStorage_(other.s, file), () -> t.db.dumpData_(other.s, file)},
                {() -> t.db.dumpStorage_(t.s, dir.resolve("no/d.txt").toString()),
                    () -> t.db.dumpData_(t.s, dir.resolve("no/d.txt").toString())},
                // Writing there would empty the database.
                {() -> t.db.dumpStorage_(t.s, t.image), () -> t.db.dumpData_(t.s, t.image + ".tmp")},
            };
            Class<?>[] thrown = {NullPointerException.class, NullPointerException.class,
                IllegalArgumentException.class, FileNotFoundException.class, IllegalArgumentException.class};
            String[] message = {"dump storage file name", "[KUV: 24] ", "[KUV: 20] ", "[KUV: 3] ", "[KUV: 20] "};
            for (int i = 0; i < both.length; ++i) {
                for (Executable call : both[i]) {
                    Throwable e = assertThrows(Throwable.class, call);
                    assertEquals(thrown[i], e.getClass(), "case " + i);
                    assertTrue(e.getMessage().startsWith(message[i]), "case " + i + ": " + e.getMessage());
                }
            }
            assertTrue(!Files.exists(Path.of(file)), "no refused dump wrote its file");
            t.reopen();
            assertEquals(3, t.g.nodes_(t.s));
            assertEquals(1, t.g.edges_(t.s));
        }
    }
}
