package edu.brv.nolt.kuv.core;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.IOException;
import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.atomic.AtomicReference;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** Text values written and read through TextStream's natives. */
class TextStreamTest {
    @TempDir
    Path dir;
    GraphDb t;
    Graph g;
    Session s;
    int doc;
    long text;

    @BeforeEach
    void open() {
        t = new GraphDb(dir, "text.kuv", Engines.log("SEVERE;" + dir.resolve("text.log")));
        g = t.g;
        s = t.s;
        doc = g.newNodeType_(s, "doc");
        text = g.newAttribute_(s, doc, "body", (short) 7, (short) 0);
    }

    @AfterEach
    void close() {
        t.close();
    }

    /** Writes the pieces through one stream bound to the object's text. */
    private void write(long oid, boolean append, String... pieces) {
        TextStream w = new TextStream(TextStream.init_(append));
        assertTrue(g.setAttribute_(s, oid, text, new Value().setTextStream(w)));
        for (String piece : pieces) {
            w.write_(piece.toCharArray(), 0, piece.length());
        }
        w.release_();
        assertEquals(0, w.handle);
    }

    private TextStream reader(long oid) {
        Value v = new Value();
        assertTrue(g.getAttribute_(s, oid, text, v));
        assertEquals(7, v.getType());
        return v.getTextStream();
    }

    /** The whole text, read count characters at a time; the sizes of the reads in sizes. */
    private String read(long oid, int count, List<Integer> sizes) {
        TextStream r = reader(oid);
        StringBuilder out = new StringBuilder();
        char[] buffer = new char[count];
        for (int n; (n = r.read_(buffer, 0, count)) > 0;) {
            out.append(buffer, 0, n);
            if (sizes != null) {
                sizes.add(n);
            }
        }
        r.release_();
        return out.toString();
    }

    @Test
    void severalWritesGiveWhatOneGives() {
        String whole = "Grüße, 世界 \ud834\udd1e and plain ASCII after it.";
        long one = g.newNode_(s, doc);
        long many = g.newNode_(s, doc);
        write(one, false, whole);
        List<String> pieces = new ArrayList<>();
        for (int at = 0, step = 1; at < whole.length(); at += step, step = step % 5 + 1) {
            pieces.add(whole.substring(at, Math.min(whole.length(), at + step)));
        }
        write(many, false, pieces.toArray(new String[0]));
        assertEquals(whole, read(one, 64, null));
        assertEquals(whole, read(many, 64, null));
        write(many, true, " more");
        assertEquals(whole + " more", read(many, 7, null), "append mode adds at the end");
        write(many, false, "new");
        assertEquals("new", read(many, 7, null), "rewrite mode replaces");
    }

    @Test
    void aCountIsABudgetOfStoredBytes() {
        long oid = g.newNode_(s, doc);
        write(oid, false, "éééééééééé");  // two bytes each
        List<Integer> sizes = new ArrayList<>();
        assertEquals("éééééééééé", read(oid, 4, sizes));
        assertEquals(List.of(2, 2, 2, 2, 2), sizes);
    }

    @Test
    void aSurrogatePairRoundTrips() {
        long oid = g.newNode_(s, doc);
        String pair = "a\ud834\udd1eb\ud83d\ude00";
        write(oid, false, pair);
        assertEquals(pair, read(oid, 16, null));
        assertEquals(pair, read(oid, 1, null), "one unit at a time");
    }

    @Test
    void longTextsGoThroughInSteps() {
        StringBuilder b = new StringBuilder();
        Random random = new Random(7);
        String[] alphabet = {"a", "é", "€", "\ud834\udd1e", "z"};
        while (b.length() < 30000) {
            b.append(alphabet[random.nextInt(alphabet.length)]);
        }
        String whole = b.toString();
        long oid = g.newNode_(s, doc);
        write(oid, false, whole);
        List<Integer> sizes = new ArrayList<>();
        assertEquals(whole, read(oid, 20000, sizes));
        for (int n : sizes) {
            assertTrue(n <= 20000);
        }
        assertTrue(sizes.size() > 1, "20000 bytes cannot hold the whole text");
    }

    @Test
    void aRegionOutsideTheArrayReadsAndWritesNothing() {
        long oid = g.newNode_(s, doc);
        write(oid, false, "abcdef");
        TextStream r = reader(oid);
        char[] buffer = new char[4];
        int[][] bad = {{-1, 2}, {3, 2}, {0, 5}, {5, 0}, {2, -1}, {Integer.MAX_VALUE, 2}};
        for (int[] region : bad) {
            assertThrows(ArrayIndexOutOfBoundsException.class, () -> r.read_(buffer, region[0], region[1]));
        }
        assertEquals(0, r.read_(buffer, 4, 0), "an empty region at the end is fine");
        assertEquals(4, r.read_(buffer, 0, 4));
        assertEquals("abcd", new String(buffer), "nothing was consumed by the refused reads");
        assertEquals("buffer", assertThrows(NullPointerException.class, () -> r.read_(null, 0, 1)).getMessage());
        r.release_();

        TextStream w = new TextStream(TextStream.init_(true));
        g.setAttribute_(s, oid, text, new Value().setTextStream(w));
        assertThrows(ArrayIndexOutOfBoundsException.class, () -> w.write_("xyz".toCharArray(), 1, 3));
        w.write_("xyz".toCharArray(), 1, 2);
        w.release_();
        assertEquals("abcdefyz", read(oid, 16, null));
    }

    @Test
    void streamsWithoutABinding() throws Exception {
        TextStream unbound = new TextStream(TextStream.init_(false));
        Throwable e = assertThrows(IOException.class, () -> unbound.write_("x".toCharArray(), 0, 1));
        assertEquals("[KUV: 28] I/O error.", e.getMessage());
        assertThrows(IOException.class, () -> unbound.write_(new char[0], 0, 0));
        assertEquals(0, unbound.read_(new char[4], 0, 4), "no cursor, no text");
        unbound.release_();
        assertEquals(Engines.NULL_HANDLE,
                assertThrows(IllegalStateException.class, () -> unbound.read_(new char[1], 0, 1)).getMessage());

        // A stream outlives the session that bound it, unbound.
        long oid = g.newNode_(s, doc);
        write(oid, false, "kept");
        TextStream r = reader(oid);
        t.s.release_();
        t.s = t.newSession();
        s = t.s;
        g = t.s.getDbGraph_();
        assertEquals(0, r.read_(new char[4], 0, 4));
        r.release_();
        assertEquals("kept", read(oid, 4, null));

        t.close();
        String log = Engines.read(dir.resolve("text.log"));
        t = new GraphDb(dir, "again.kuv");
        assertTrue(log.contains("|TextStream[SEVERE] Write to string with a null pointer."), log);
    }

    @Test
    void aTextWrittenInATransactionIsSeenAfterItsCommit() throws Exception {
        long oid = g.newNode_(s, doc);
        Session other = t.newSession();
        Graph og = other.getDbGraph_();
        assertTrue(s.beginTx_());
        write(oid, false, "in a transaction");
        AtomicReference<String> seen = new AtomicReference<>();
        Thread reader = new Thread(() -> {
            Value v = new Value();
            og.getAttribute_(other, oid, text, v);  // waits for the commit
            TextStream r = v.getTextStream();
            char[] buffer = new char[64];
            int n = r.read_(buffer, 0, 64);
            r.release_();
            seen.set(new String(buffer, 0, n));
        });
        reader.start();
        reader.join(100);
        assertTrue(reader.isAlive(), "the writer's lock is held until its commit");
        assertTrue(s.commitTx_());
        reader.join();
        assertEquals("in a transaction", seen.get());
        other.release_();
    }
}
