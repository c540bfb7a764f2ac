package edu.brv.nolt.kuv.core;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/** The call-trace natives of KUV inside a virtual machine. */
class TraceTest {
    @TempDir
    Path dir;

    @Test
    void aTraceFileLeavesTheMachinesSignalHandlersAlone() throws Exception {
        KUV kuv = Engines.start(null);
        assertEquals("filePath",
                assertThrows(NullPointerException.class, () -> kuv.setTraceFile_(null, 0)).getMessage());
        Path trace = dir.resolve("calls.trace");
        kuv.setTraceFile_(trace.toString(), -5);  // the smallest buffer
        kuv.traceEvent_(7, 42, "event text");
        assertEquals("eventDesc",
                assertThrows(NullPointerException.class, () -> kuv.traceEvent_(1, 2, null)).getMessage());
        kuv.pauseTrace_();
        kuv.resumeTrace_();
        kuv.flushTrace_();
        // The machine checks its handlers periodically under -Xcheck:jni and
        // reports a replaced one in the output, which fails the run.
        Thread.sleep(500);
        kuv.closeTraceFile_();
        kuv.release_();
        byte[] bytes = Files.readAllBytes(trace);
        assertTrue(bytes.length > 12);
        assertEquals(0xA7E10002, (bytes[0] & 0xFF) | (bytes[1] & 0xFF) << 8 | (bytes[2] & 0xFF) << 16
                | (bytes[3] & 0xFF) << 24);
        assertTrue(new String(bytes, StandardCharsets.ISO_8859_1).contains("event text"));
    }
}
