package edu.brv.nolt.kuv.core;

import static edu.brv.nolt.kuv.core.GraphDb.of;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.List;
import java.util.Random;
import java.util.concurrent.Callable;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicBoolean;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Sessions of one database on several Java threads: explicit transactions
 * lose no update, and cursors over stored structures that another session
 * changes between two steps go on or refuse, never reading freed pages.
 */
class SessionThreadsTest {
    @TempDir
    Path dir;
    GraphDb t;
    ExecutorService pool = Executors.newCachedThreadPool();

    @BeforeEach
    void open() {
        t = new GraphDb(dir, "threads.kuv");
    }

    @AfterEach
    void close() {
        pool.shutdownNow();
        t.close();
    }

    /** Runs each task on its own thread with its own session, and waits for all. */
    private void onThreads(List<Callable<Void>> tasks) throws Exception {
        List<Future<Void>> running = new ArrayList<>();
        for (Callable<Void> task : tasks) {
            running.add(pool.submit(task));
        }
        for (Future<Void> f : running) {
            f.get();  // rethrows what failed on that thread
        }
    }

    @Test
    void explicitTransactionsLoseNoUpdate() throws Exception {
        Graph g = t.g;
        int counterType = g.newNodeType_(t.s, "counter");
        long value = g.newAttribute_(t.s, counterType, "value", (short) 6, (short) 0);
        long mark = g.newAttribute_(t.s, counterType, "mark", (short) 1, (short) 0);
        long counter = g.newNode_(t.s, counterType);
        g.setAttribute_(t.s, counter, value, of(0L));
        final int threads = 4;
        final int rounds = 150;
        List<Callable<Void>> tasks = new ArrayList<>();
        for (int i = 0; i < threads; ++i) {
            final int id = i;
            tasks.add(() -> {
                Session s = t.newSession();
                Graph sg = s.getDbGraph_();
                long mine = sg.newNode_(s, counterType);
                for (int r = 0; r < rounds; ++r) {
                    assertTrue(s.beginTx_());
                    // The first write takes the lock exclusively; it stays until the commit.
                    sg.setAttribute_(s, mine, mark, of(r));
                    Value v = new Value();
                    sg.getAttribute_(s, counter, value, v);
                    Thread.yield();
                    sg.setAttribute_(s, counter, value, of(v.getLong() + 1));
                    assertTrue(s.commitTx_());
                    if (r % 10 == id) {
                        // A reading transaction between the writes.
                        assertTrue(s.beginTx_());
                        Value seen = new Value();
                        sg.getAttribute_(s, counter, value, seen);
                        assertTrue(seen.getLong() > 0);
                        assertTrue(s.commitTx_());
                    }
                }
                s.release_();
                return null;
            });
        }
        onThreads(tasks);
        Value v = new Value();
        g.getAttribute_(t.s, counter, value, v);
        assertEquals((long) threads * rounds, v.getLong());
    }

    @Test
    void aReadStreamWhoseTextAnotherSessionRewritesRefusesOrGoesOn() throws Exception {
        Graph g = t.g;
        int doc = g.newNodeType_(t.s, "doc");
        long body = g.newAttribute_(t.s, doc, "body", (short) 7, (short) 0);
        long oid = g.newNode_(t.s, doc);
        String text = "0123456789".repeat(2000);
        writeText(t.s, g, oid, body, text);
        AtomicBoolean done = new AtomicBoolean();
        Callable<Void> reader = () -> {
            Session s = t.newSession();
            Graph sg = s.getDbGraph_();
            char[] buffer = new char[7];
            while (!done.get()) {
                Value v = new Value();
                sg.getAttribute_(s, oid, body, v);
                TextStream r = v.getTextStream();
                try {
                    while (r.read_(buffer, 0, buffer.length) > 0) {
                        Thread.yield();
                    }
                } catch (RuntimeException refused) {
                    assertEquals("[KUV: 29] Operation failed.", refused.getMessage());
                } finally {
                    r.release_();
                }
            }
            s.release_();
            return null;
        };
        Callable<Void> writer = () -> {
            Session s = t.newSession();
            Graph sg = s.getDbGraph_();
            for (int i = 0; i < 200; ++i) {
                writeText(s, sg, oid, body, text.substring(i));
            }
            done.set(true);
            s.release_();
            return null;
        };
        onThreads(List.of(reader, writer));
    }

    private static void writeText(Session s, Graph g, long oid, long attribute, String text) {
        TextStream w = new TextStream(TextStream.init_(false));
        g.setAttribute_(s, oid, attribute, new Value().setTextStream(w));
        w.write_(text.toCharArray(), 0, text.length());
        w.release_();
    }

    @Test
    void iteratorsOverAViewThatAnotherSessionChanges() throws Exception {
        Graph g = t.g;
        int person = g.newNodeType_(t.s, "person");
        long age = g.newAttribute_(t.s, person, "age", (short) 1, (short) 2);
        List<Long> kept = new ArrayList<>();
        for (int i = 0; i < 3000; ++i) {
            long oid = g.newNode_(t.s, person);
            g.setAttribute_(t.s, oid, age, of(i % 500));
            if (i % 3 == 0) {
                kept.add(oid);  // never dropped
            }
        }
        g.select_(t.s, person).release_(t.s);
        AtomicBoolean done = new AtomicBoolean();
        Callable<Void> walker = () -> {
            Session s = t.newSession();
            Graph sg = s.getDbGraph_();
            while (!done.get()) {
                Objects view = sg.select_(s, person);
                Objects.Iterator it = view.iterator_(s);
                List<Long> seen = new ArrayList<>();
                long last = 0;
                while (it.hasNext_()) {
                    long oid = it.next_();
                    assertTrue(oid > last, "ascending, none twice");
                    last = oid;
                    seen.add(oid);
                }
                it.release_(s);
                view.release_(s);
                assertTrue(seen.containsAll(kept), "every member that stayed was seen");
                Values values = sg.getValues_(s, age, (short) 1);
                Value previous = null;
                while (values.hasNext_(s)) {
                    Value v = values.next_(s);
                    if (previous != null && v.getType() == 1) {
                        assertTrue(v.getInt() > previous.getInt(), "distinct values in ascending order");
                    }
                    previous = v;
                }
                values.release_(s);
            }
            s.release_();
            return null;
        };
        Callable<Void> changer = () -> {
            Session s = t.newSession();
            Graph sg = s.getDbGraph_();
            Random random = new Random(11);
            List<Long> mine = new ArrayList<>();
            for (int i = 0; i < 3000; ++i) {
                if (mine.isEmpty() || random.nextBoolean()) {
                    long oid = sg.newNode_(s, person);
                    sg.setAttribute_(s, oid, age, of(1000 + random.nextInt(1000)));
                    mine.add(oid);
                } else {
                    sg.drop_(s, mine.remove(random.nextInt(mine.size())));
                }
            }
            done.set(true);
            s.release_();
            return null;
        };
        onThreads(List.of(walker, changer));
    }
}
