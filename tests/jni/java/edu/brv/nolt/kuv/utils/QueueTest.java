package edu.brv.nolt.kuv.utils;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import edu.brv.nolt.kuv.core.GraphPool;
import edu.brv.nolt.kuv.core.KUV;
import edu.brv.nolt.kuv.core.Session;
import java.nio.file.Path;
import java.util.ArrayDeque;
import java.util.NoSuchElementException;
import java.util.Random;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The native queue of longs. */
class QueueTest {
    private static final String EMPTY = "[KUV: 7] Empty collection.";

    @TempDir
    Path dir;

    private static Queue make(Session s) {
        Queue q = new Queue();
        q.handle = Queue.init_(s);
        return q;
    }

    @Test
    void firstInFirstOut() {
        KUV kuv = new KUV();
        kuv.handle = KUV.init_(null);
        GraphPool db = kuv.create_(dir.resolve("q.kuv").toString(), null);
        Session s = db.newSession_();

        Queue q = make(s);
        assertEquals(EMPTY, assertThrows(NoSuchElementException.class, q::dequeue_).getMessage());
        assertEquals(EMPTY, assertThrows(NoSuchElementException.class, q::head_).getMessage());
        q.enqueue_(5);
        q.enqueue_(7);
        assertEquals(5, q.head_());
        assertEquals(5, q.head_());
        assertEquals(5, q.dequeue_());
        assertEquals(7, q.dequeue_());
        assertThrows(NoSuchElementException.class, q::dequeue_);

        // Against the Java deque, through growth and shrinking.
        Random random = new Random(3);
        ArrayDeque<Long> model = new ArrayDeque<>();
        for (int i = 0; i < 20000; ++i) {
            if (model.isEmpty() || random.nextInt(3) != 0) {
                long v = random.nextLong();
                model.add(v);
                q.enqueue_(v);
            } else {
                assertEquals(model.peek(), q.head_());
                assertEquals(model.poll(), q.dequeue_());
            }
        }
        q.release_();
        assertEquals(0, q.handle);
        assertThrows(IllegalStateException.class, q::head_);

        assertEquals("[KUV: 24] Null pointer.", assertThrows(NullPointerException.class, () -> Queue.init_(null))
                .getMessage());
        s.release_();
        assertThrows(IllegalStateException.class, () -> Queue.init_(s), "a released session");
        db.release_();
        kuv.release_();
    }
}
