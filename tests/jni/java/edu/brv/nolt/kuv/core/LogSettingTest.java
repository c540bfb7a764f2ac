package edu.brv.nolt.kuv.core;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.io.FileNotFoundException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The "log" setting and the cache sizes of KUV$Config. */
class LogSettingTest {
    private static final String MISSING = "[KUV: 3] Cannot open file";

    @TempDir
    Path dir;

    private void failOpen(KUV kuv) {
        Throwable e = assertThrows(FileNotFoundException.class,
                () -> kuv.open_(dir.resolve("missing.kuv").toString(), false));
        assertEquals(MISSING, e.getMessage());
    }

    @Test
    void infoAppendsLinesAtInfoAndAbove() throws Exception {
        Path log = dir.resolve("info.log");
        Files.write(log, "kept\n".getBytes(StandardCharsets.UTF_8));
        KUV kuv = Engines.start(Engines.log("INFO;" + log));
        failOpen(kuv);
        kuv.release_();
        String text = Engines.read(log);
        assertTrue(text.startsWith("kept\n"), text);
        assertTrue(text.contains("|KUV[INFO] ** START ** "), text);
        assertTrue(text.contains("|JNI[SEVERE] " + MISSING), text);
        assertTrue(text.contains("|KUV[INFO] ** SHUTDOWN ** "), text);
        assertFalse(text.contains("Configuration ["), "CONFIG is below INFO");
    }

    @Test
    void zeroSizesKeepTheDefaultsAndNegativeOnesAreRefused() throws Exception {
        int[][] fields = {
            {0, 0, 0, 0, 0, 0},
            {2, -1, 300, -7, 0, -3},
        };
        String[] printed = {
            "kuv.io.pool.frame.size=1extents kuv.io.pool.persistent.minsize=64frames "
                    + "kuv.io.pool.persistent.maxsize=0frames kuv.io.pool.temporal.minsize=16frames "
                    + "kuv.io.pool.temporal.maxsize=0frames kuv.io.cache.maxsize=0MB ",
            "kuv.io.pool.frame.size=2extents kuv.io.pool.persistent.minsize=64frames "
                    + "kuv.io.pool.persistent.maxsize=300frames kuv.io.pool.temporal.minsize=16frames "
                    + "kuv.io.pool.temporal.maxsize=0frames kuv.io.cache.maxsize=0MB ",
        };
        for (int i = 0; i < fields.length; ++i) {
            Path log = dir.resolve("config" + i + ".log");
            KUV.Config config = Engines.log("CONFIG;" + log);
            config.poolFrameSize = fields[i][0];
            config.poolPersistentMinSize = fields[i][1];
            config.poolPersistentMaxSize = fields[i][2];
            config.poolTemporalMinSize = fields[i][3];
            config.poolTemporalMaxSize = fields[i][4];
            config.cacheMaxSize = fields[i][5];
            Engines.start(config).release_();
            String text = Engines.read(log);
            assertTrue(text.contains("|KUV[CONFIG] Configuration [" + printed[i]), text);
            int refused = Engines.count(text, "is negative; the setting is kept.");
            assertEquals(i == 0 ? 0 : 3, refused, text);
        }
        String text = Engines.read(dir.resolve("config1.log"));
        assertTrue(text.contains("|KUV[WARNING] The value -1 of kuv.io.pool.persistent.minsize is negative"), text);
    }

    @Test
    void offAndUnknownLevelsSwitchLoggingOffAndFailuresStillRaise() throws Exception {
        String[] settings = {"OFF;", "VERBOSE;", "INFO", "FINE;"};
        for (int i = 0; i < settings.length; ++i) {
            Path before = dir.resolve("before" + i + ".log");
            Path after = dir.resolve("after" + i + ".log");
            KUV first = Engines.start(Engines.log("INFO;" + before));
            boolean fine = settings[i].startsWith("FINE");
            // "FINE;" with no path: a default consumer that writes nothing.
            KUV second = Engines.start(Engines.log(settings[i] + (fine ? "" : after.toString())));
            failOpen(second);
            second.release_();
            first.release_();
            String text = Engines.read(before);
            assertEquals(1, Engines.count(text, "** START **"), settings[i] + ": " + text);
            assertFalse(text.contains(MISSING), settings[i] + ": " + text);
            assertFalse(Files.exists(after), settings[i]);
        }
    }

    @Test
    void theLogPathIsUtf8() throws Exception {
        Path log = dir.resolve("journal-\u00e9\u20ac\ud83d\ude00.log");
        Engines.start(Engines.log("INFO;" + log)).release_();
        assertTrue(Engines.read(log).contains("** START **"));
    }

    @Test
    void aConsumerLivesAsLongAsAnInstanceThatMayHoldIt() throws Exception {
        // Order of release, whether the second instance logs to a file of its own.
        String[] cases = {"first,own", "second,own", "first,borrowed"};
        for (String c : cases) {
            Path a = dir.resolve("a-" + c + ".log");
            Path b = dir.resolve("b-" + c + ".log");
            boolean own = c.endsWith("own");
            KUV first = Engines.start(Engines.log("INFO;" + a));
            KUV second = Engines.start(own ? Engines.log("INFO;" + b) : null);
            KUV last = second;
            if (c.startsWith("first")) {
                first.release_();
            } else {
                second.release_();
                last = first;
            }
            failOpen(last);  // reported to the default consumer, still alive
            last.release_();
            KUV third = Engines.start(null);
            failOpen(third);  // no consumer left: raised, not logged
            third.release_();
            String textA = Engines.read(a);
            String textB = Engines.read(b);
            if (own) {
                assertEquals(1, Engines.count(textA, "** SHUTDOWN **"), c + ": " + textA);
                assertEquals(1, Engines.count(textB, "** SHUTDOWN **"), c + ": " + textB);
                assertEquals(0, Engines.count(textA, MISSING), c + ": " + textA);
                assertEquals(1, Engines.count(textB, MISSING), c + ": " + textB);
            } else {
                // The second instance took the first one's consumer and kept it.
                assertEquals(2, Engines.count(textA, "** SHUTDOWN **"), c + ": " + textA);
                assertEquals(1, Engines.count(textA, MISSING), c + ": " + textA);
            }
        }
    }
}
