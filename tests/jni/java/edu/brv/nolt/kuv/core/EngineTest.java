package edu.brv.nolt.kuv.core;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertNotEquals;
import static org.junit.jupiter.api.Assertions.assertSame;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.FileNotFoundException;
import java.nio.file.Path;
import java.util.List;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/** The engine instance, databases and sessions through their natives. */
class EngineTest {
    private static final String SESSIONS_ALIVE = "[KUV: 30] At least one session is still active.";

    @TempDir
    Path dir;
    KUV kuv;

    @BeforeEach
    void start() {
        kuv = Engines.start(null);
    }

    @AfterEach
    void stop() {
        if (kuv.handle != 0) {
            kuv.release_();
        }
    }

    @Test
    void versionAndMachineFigures() {
        assertEquals("4.5.1", kuv.getVersion_());
        KUV.SystemStatistics s = kuv.getSystemStatistics_();
        assertTrue(s.cpu > 0);
        assertTrue(s.totalMem > 0 && s.availMem >= 0 && s.availMem <= s.totalMem);
        assertTrue(s.realTime > 0 && s.userTime >= 0 && s.sysTime >= 0);
    }

    @Test
    void databasesKeepTheirAliasAndFile() {
        String image = dir.resolve("people.kuv").toString();
        GraphPool db = kuv.create_(image, null);
        assertEquals("people", db.getAlias_());
        assertEquals(image, db.getFileImage_());
        GraphPool.Statistics stats = db.getStatistics_();
        assertTrue(stats.in >= 0 && stats.out >= 0 && stats.data >= 0 && stats.cache >= 0 && stats.temp >= 0);
        db.warmUp_();
        db.flush_();
        db.release_();

        GraphPool again = kuv.open_(image, true);
        assertEquals("people", again.getAlias_());
        again.release_();
        Path wide = dir.resolve("\u00e9\u20ac\ud83d\ude00.kuv");
        kuv.create_(wide.toString(), null).release_();
        assertTrue(java.nio.file.Files.exists(wide), "named in UTF-8");
        GraphPool named = kuv.create_(dir.resolve("other.kuv").toString(), "Ĝrafo \u20ac");
        assertEquals("Ĝrafo \u20ac", named.getAlias_());
        named.release_();
    }

    @Test
    void refusedDatabases() {
        assertEquals("image", assertThrows(NullPointerException.class, () -> kuv.create_(null, "a")).getMessage());
        assertEquals("image", assertThrows(NullPointerException.class, () -> kuv.open_(null, true)).getMessage());
        Throwable missing = assertThrows(FileNotFoundException.class,
                () -> kuv.open_(dir.resolve("missing.kuv").toString(), false));
        assertEquals("[KUV: 3] Cannot open file", missing.getMessage());
        // A text holding U+0000 would reach the file system cut short.
        Throwable zero = assertThrows(IllegalArgumentException.class,
                () -> kuv.create_(dir + "/a\u0000b.kuv", null));
        assertEquals("[KUV: 20] Argument invalid.", zero.getMessage());
    }

    @Test
    void releaseWaitsForSessionsAndFreesOnce() {
        GraphPool db = kuv.create_(dir.resolve("db.kuv").toString(), null);
        Session s = db.newSession_();
        for (Executable release : List.<Executable>of(kuv::release_, db::release_)) {
            assertEquals(SESSIONS_ALIVE, assertThrows(RuntimeException.class, release).getMessage());
        }
        assertNotEquals(0, kuv.handle);
        assertEquals("db", db.getAlias_());  // still open and usable
        db.flush_();

        s.release_();
        db.release_();
        kuv.release_();
        assertEquals(0, s.handle + db.handle + kuv.handle);
        List<Executable> later = List.of(s::release_, db::release_, kuv::release_, s::beginTx_, db::newSession_,
                db::getAlias_, kuv::getVersion_);
        for (Executable call : later) {
            IllegalStateException e = assertThrows(IllegalStateException.class, call);
            assertEquals(Engines.NULL_HANDLE, e.getMessage());
        }
    }

    @Test
    void sessionsShareTheDatabasesGraph() {
        GraphPool db = kuv.create_(dir.resolve("g.kuv").toString(), null);
        Session a = db.newSession_();
        Session b = db.newSession_();
        DbGraph ga = a.getDbGraph_();
        DbGraph gb = b.getDbGraph_();
        assertNotEquals(0, ga.handle);
        assertEquals(ga.handle, gb.handle);
        assertSame(a, ga.sess);
        a.release_();
        b.release_();
        db.release_();
    }

    @Test
    void releaseClosesTheDatabasesLeftOpen() {
        String image = dir.resolve("left.kuv").toString();
        kuv.create_(image, null);
        kuv.release_();
        kuv = Engines.start(null);
        kuv.open_(image, false).release_();  // closed and unlocked by the first instance
    }

    @Test
    void explicitTransactionsRefuseTheWrongMode() throws Exception {
        kuv.release_();
        Path log = dir.resolve("tx.log");
        kuv = Engines.start(Engines.log("SEVERE;" + log));
        GraphPool db = kuv.create_(dir.resolve("tx.kuv").toString(), null);
        Session s = db.newSession_();
        assertTrue(s.beginTx_());
        assertEquals("[KUV: 34] Tx error.", assertThrows(RuntimeException.class, s::beginTx_).getMessage());
        assertTrue(s.commitTx_());  // the transaction stayed open
        assertEquals("[KUV: 34] Tx error.", assertThrows(RuntimeException.class, s::commitTx_).getMessage());
        s.release_();
        db.release_();
        kuv.release_();
        String text = Engines.read(log);
        assertTrue(text.contains("|Tx[SEVERE] The transaction can not be started."), text);
        assertTrue(text.contains("|Tx[SEVERE] The transaction can not be commited."), text);
        assertEquals(2, Engines.count(text, "|JNI[SEVERE] [KUV: 34] Tx error."), text);
    }

    @Test
    void aSessionPoolTheBudgetCannotHoldIsRefused() {
        kuv.release_();
        KUV.Config config = new KUV.Config();
        config.cacheMaxSize = 1;  // 16 frames
        config.poolPersistentMinSize = 8;
        config.poolTemporalMinSize = 16;
        kuv = Engines.start(config);
        GraphPool db = kuv.create_(dir.resolve("small.kuv").toString(), null);
        assertEquals("[KUV: 36] Not enough memory.",
                assertThrows(RuntimeException.class, db::newSession_).getMessage());
        db.release_();  // no session was left counted
    }
}
