package edu.brv.nolt.kuv.core;

import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.NoSuchElementException;
import java.util.Random;
import java.util.TreeSet;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/** Object sets, their iterators and their factories through the natives. */
class ObjectsTest {
    private static final String BAD_OID = "[KUV: 12] Invalid object identifier.";
    private static final String OPEN = "[KUV: 5] Temporary structures still open.";
    private static final String BAD_ARGUMENT = "[KUV: 20] Argument invalid.";

    @TempDir
    Path dir;
    GraphDb t;
    Session s;
    List<Objects> made = new ArrayList<>();

    @BeforeEach
    void open() {
        t = new GraphDb(dir, "sets.kuv", Engines.log("SEVERE;" + dir.resolve("sets.log")));
        s = t.s;
    }

    @AfterEach
    void close() {
        for (Objects set : made) {
            if (set.handle != 0) {
                set.release_(s);
            }
        }
        t.close();
    }

    private Objects set(long... oids) {
        Objects set = t.set(oids);
        made.add(set);
        return set;
    }

    private Objects keep(Objects set) {
        made.add(set);
        return set;
    }

    private Objects wrap(long handle) {
        return keep(new Objects(s, handle));
    }

    /** The log, complete once its engine is gone; the test goes on in another. */
    private String log() throws Exception {
        close();
        made.clear();
        t = new GraphDb(dir, "again.kuv");
        s = t.s;
        return Engines.read(dir.resolve("sets.log"));
    }

    @Test
    void anEmptySetAndItsFirstMember() throws Exception {
        Objects set = wrap(Objects.init_(s));
        assertEquals(0, set.size_(s));
        Throwable e = assertThrows(NoSuchElementException.class, () -> set.first_(s));
        assertEquals("[KUV: 7] Empty collection.", e.getMessage());
        assertTrue(log().contains("|Objects[SEVERE] The Objects is empty."));
    }

    @Test
    void membersOneAtATime() {
        Objects set = set();
        assertTrue(set.add_(s, 5000));
        assertFalse(set.add_(s, 5000), "already a member");
        assertTrue(set.add_(s, 1025));
        assertTrue(set.add_(s, (1L << 37) - 33), "the largest oid a set holds");
        assertTrue(set.exists_(s, 5000));
        assertFalse(set.exists_(s, 5001));
        assertEquals(1025, set.first_(s));
        assertEquals(5000, set.next_(s, 1025, true));
        assertEquals(5000, set.next_(s, 2000, false));
        assertThrows(IllegalArgumentException.class, () -> set.next_(s, 2000, true), "not a member");
        assertFalse(set.remove_(s, 4999), "not a member");
        assertTrue(set.remove_(s, 5000));
        assertEquals(2, set.size_(s));
        set.clear_(s);
        assertEquals(0, set.size_(s));
        assertThrows(NoSuchElementException.class, () -> set.next_(s, 1, false));
    }

    @Test
    void oidsOutsideTheStoresRaiseFromTwelve() {
        Objects set = set(2048);
        for (long bad : new long[] {0, -1, -2048, 1L << 37, (1L << 37) - 32, Long.MAX_VALUE}) {
            List<Executable> calls = new ArrayList<>(List.of(() -> set.add_(s, bad), () -> set.exists_(s, bad),
                    () -> set.remove_(s, bad)));
            if (bad != 0) {
                calls.add(() -> set.next_(s, bad, false));
                calls.add(() -> set.iteratorFromOID_(s, bad));
            }
            for (Executable call : calls) {
                assertEquals(BAD_OID, assertThrows(IllegalArgumentException.class, call).getMessage(), "oid " + bad);
            }
        }
        assertArrayEquals(new long[] {2048}, t.members(set));
    }

    @Test
    void aModelOfRandomChanges() {
        Random random = new Random(25);
        Objects[] sets = {set(), set(), set()};
        List<TreeSet<Long>> model = List.of(new TreeSet<>(), new TreeSet<>(), new TreeSet<>());
        for (int step = 0; step < 3000; ++step) {
            int i = random.nextInt(3);
            int j = random.nextInt(3);
            // Oids in a few clusters and a few far away.
            long oid = 1024 + (random.nextInt(4) == 0 ? random.nextInt(1 << 24) : random.nextInt(300));
            switch (random.nextInt(10)) {
                case 0, 1, 2, 3 -> assertEquals(model.get(i).add(oid), sets[i].add_(s, oid));
                case 4, 5 -> assertEquals(model.get(i).remove(oid), sets[i].remove_(s, oid));
                case 6 -> assertEquals(model.get(i).contains(oid), sets[i].exists_(s, oid));
                case 7 -> {
                    model.get(i).addAll(new TreeSet<>(model.get(j)));
                    assertEquals(model.get(i).size(), sets[i].union_(s, sets[j]));
                }
                case 8 -> {
                    model.get(i).retainAll(new TreeSet<>(model.get(j)));
                    assertEquals(model.get(i).size(), sets[i].intersection_(s, sets[j]));
                }
                default -> {
                    if (i == j) {
                        model.get(i).clear();
                    } else {
                        model.get(i).removeAll(model.get(j));
                    }
                    assertEquals(model.get(i).size(), sets[i].difference_(s, sets[j]));
                }
            }
            if (step % 500 == 499) {
                for (int k = 0; k < 3; ++k) {
                    assertArrayEquals(model.get(k).stream().mapToLong(Long::longValue).toArray(), t.members(sets[k]));
                }
            }
        }
    }

    @Test
    void iteratorsFromAPosition() throws Exception {
        long[] members = {1030, 1040, 4096, 70000};
        Objects set = set(members);
        for (int at = 0; at < members.length; ++at) {
            Objects.Iterator it = set.iterator_(s, at);
            assertEquals(members[at], it.next_());
            assertEquals(at < members.length - 1, it.hasNext_());
            it.release_(s);
        }
        for (long bad : new long[] {members.length, -1}) {
            Throwable e = assertThrows(IllegalArgumentException.class, () -> set.iterator_(s, bad));
            assertEquals(BAD_ARGUMENT, e.getMessage());
        }
        assertTrue(log().contains("|Objects[SEVERE] Objects iterator start position out of range."));
    }

    @Test
    void iteratorsFromAnOid() throws Exception {
        Objects set = set(1030, 1040, 4096);
        long[][] cases = {{1000, 1030}, {1030, 1030}, {1031, 1040}, {4000, 4096}, {4096, 4096}};
        for (long[] c : cases) {
            Objects.Iterator it = set.iteratorFromOID_(s, c[0]);
            assertEquals(c[1], it.next_(), "from " + c[0]);
            it.release_(s);
        }
        Objects.Iterator above = set.iteratorFromOID_(s, 4097);
        assertFalse(above.hasNext_());
        assertEquals(-1, above.next_());
        above.release_(s);
        Throwable e = assertThrows(IllegalArgumentException.class, () -> set.iteratorFromOID_(s, 0));
        assertEquals(BAD_ARGUMENT, e.getMessage());
        assertTrue(log().contains("|Objects[SEVERE] Objects iterator from an invalid object identifier."));
    }

    @Test
    void openIteratorsHoldTheSet() {
        Objects set = set(1030, 1031);
        Objects other = set(2000);
        Objects.Iterator it = set.iterator_(s);
        assertEquals(1030, it.next_());
        assertEquals(1031, it.next_());
        for (int i = 0; i < 3; ++i) {
            assertFalse(it.hasNext_());
            assertEquals(-1, it.next_(), "after the end, every time");
        }
        List<Executable> refused = List.of(() -> set.union_(s, other), () -> set.intersection_(s, other),
                () -> set.difference_(s, other), () -> set.clear_(s), () -> set.release_(s));
        for (Executable call : refused) {
            assertEquals(OPEN, assertThrows(RuntimeException.class, call).getMessage());
        }
        assertEquals(2, set.size_(s));
        it.release_(s);
        assertEquals(0, it.handle);
        assertEquals(Engines.NULL_HANDLE, assertThrows(IllegalStateException.class, it::next_).getMessage());
        assertEquals(3, set.union_(s, other));
    }

    @Test
    void copiesCombinationsAndSamples() {
        Objects a = set(1030, 1040, 4096, 9000);
        Objects b = set(1040, 9000, 12000);
        Objects copy = wrap(Objects.init_copy_(s, a));
        assertTrue(copy.add_(s, 5000));
        assertArrayEquals(new long[] {1030, 1040, 4096, 9000}, t.members(a), "the source stays as it was");
        assertArrayEquals(new long[] {1030, 1040, 4096, 5000, 9000}, t.members(copy));

        assertArrayEquals(new long[] {1030, 1040, 4096, 9000, 12000}, t.members(wrap(Objects.init_combine_(s, a, b, (short) 0))));
        assertArrayEquals(new long[] {1040, 9000}, t.members(wrap(Objects.init_combine_(s, a, b, (short) 1))));
        assertArrayEquals(new long[] {1030, 4096}, t.members(wrap(Objects.init_combine_(s, a, b, (short) 2))));
        Objects disjoint = wrap(Objects.init_combine_(s, set(1030), set(1031), (short) 1));
        assertEquals(0, disjoint.size_(s));
        for (short op : new short[] {3, -1, 100}) {
            Throwable e = assertThrows(RuntimeException.class, () -> Objects.init_combine_(s, a, b, op));
            assertEquals("[KUV: 1] Operation not supported.", e.getMessage());
        }

        Objects sample = keep(Objects.sample_(s, a, b, 10));
        assertArrayEquals(new long[] {1030, 4096}, t.members(sample), "every member not excluded");
        Objects two = keep(Objects.sample_(s, a, set(), 2));
        assertEquals(2, two.size_(s));
        for (long m : t.members(two)) {
            assertTrue(a.exists_(s, m));
        }
        Throwable e = assertThrows(NullPointerException.class, () -> Objects.sample_(s, a, null, 1));
        assertEquals("[KUV: 24] Null pointer.", e.getMessage());
    }

    @Test
    void setsBelongToTheirSession() {
        Session other = t.newSession();
        Objects mine = set(1030);
        Objects theirs = new Objects(other, Objects.init_(other));
        List<Executable> refused = List.of(() -> mine.size_(other), () -> mine.union_(s, theirs),
                () -> Objects.init_copy_(s, theirs), () -> Objects.init_combine_(s, mine, theirs, (short) 0),
                () -> mine.release_(other), () -> t.g.tails_(s, theirs));
        for (Executable call : refused) {
            assertEquals(BAD_ARGUMENT, assertThrows(IllegalArgumentException.class, call).getMessage());
        }
        theirs.release_(other);
        other.release_();
    }

    @Test
    void aSessionClosesOnceItsSetsAreReleased() {
        Objects a = wrap(Objects.init_(s));
        Objects b = wrap(Objects.init_combine_(s, a, a, (short) 0));
        Objects.Iterator it = b.iterator_(s);
        assertEquals(OPEN, assertThrows(RuntimeException.class, s::release_).getMessage());
        it.release_(s);
        a.release_(s);
        assertEquals(Engines.NULL_HANDLE, assertThrows(IllegalStateException.class, () -> a.size_(s)).getMessage());
        assertEquals(OPEN, assertThrows(RuntimeException.class, s::release_).getMessage(), "one set still lives");
        b.release_(s);
        s.release_();
        assertEquals(0, s.handle);
        t.s = t.newSession();
        s = t.s;
    }

    @Test
    void viewsStayAsStoredWhenTheirCopyChanges() {
        int person = t.g.newNodeType_(s, "person");
        long a = t.g.newNode_(s, person);
        long b = t.g.newNode_(s, person);
        Objects view = keep(t.g.select_(s, person));
        Objects.Iterator it = view.iterator_(s);
        // A refused copy on first change is an error, never "already a member".
        assertEquals(OPEN, assertThrows(RuntimeException.class, () -> view.add_(s, a)).getMessage());
        assertEquals(OPEN, assertThrows(RuntimeException.class, () -> view.remove_(s, a)).getMessage());
        it.release_(s);
        assertFalse(view.add_(s, a));
        assertTrue(view.add_(s, 9000));
        assertTrue(view.remove_(s, b));
        assertArrayEquals(new long[] {a, 9000}, t.members(view));
        Objects again = keep(t.g.select_(s, person));
        assertArrayEquals(new long[] {a, b}, t.members(again), "the type's objects are unchanged");
        Objects copy = wrap(Objects.init_copy_(s, again));
        assertTrue(copy.add_(s, 9001));
        assertArrayEquals(new long[] {a, b}, t.members(again));
        assertNotEquals(copy.handle, again.handle);
    }
}
