package edu.brv.nolt.kuv.core;

import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertThrows;

import java.util.List;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;

/** A wrapper without a native object raises from code 23, whatever native is called. */
class HandleTest {
    private static final String NULL_HANDLE = "[KUV: 23] Native handle is null";

    @Test
    void nativesOfAnEngineWithoutHandleRaise() {
        KUV kuv = new KUV();
        List<Executable> calls = List.of(
                kuv::getVersion_,
                kuv::getSystemStatistics_,
                () -> kuv.setTraceFile_("unused.trace", 0),
                () -> kuv.traceEvent_(1, 2, "unused"));
        for (Executable call : calls) {
            IllegalStateException e = assertThrows(IllegalStateException.class, call);
            assertEquals(NULL_HANDLE, e.getMessage());
        }
    }

    @Test
    void traceControlsReadNoHandle() {
        KUV kuv = new KUV();
        kuv.pauseTrace_();
        kuv.resumeTrace_();
        kuv.flushTrace_();
        kuv.closeTraceFile_();
    }
}
