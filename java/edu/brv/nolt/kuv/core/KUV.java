package edu.brv.nolt.kuv.core;

/**
 * The engine instance. Its handle is the native instance made by init_ and
 * freed by release_; loading this class loads the native library.
 */
public class KUV {
    static {
        System.loadLibrary("jkuv");
    }

    public long handle;

    /** Machine and process figures filled by getSystemStatistics_. */
    public static class SystemStatistics {
        public int cpu;
        public long realTime;
        public long userTime;
        public long sysTime;
        public long totalMem;
        public long availMem;

        public SystemStatistics() {
        }
    }

    /** Cache sizes (0 keeps the default) and the log setting "LEVEL;path". */
    public static class Config {
        public int poolFrameSize;
        public int poolPersistentMinSize;
        public int poolPersistentMaxSize;
        public int poolTemporalMinSize;
        public int poolTemporalMaxSize;
        public int cacheMaxSize;
        public String log;
    }

    public static native long init_(Config config);

    public native void release_();

    public native GraphPool create_(String image, String alias);

    public native GraphPool open_(String image, boolean readOnly);

    public native String getVersion_();

    public native SystemStatistics getSystemStatistics_();

    public native void setTraceFile_(String path, int bufferSize);

    public native void traceEvent_(int id, long value, String text);

    public native void pauseTrace_();

    public native void resumeTrace_();

    public native void flushTrace_();

    public native void closeTraceFile_();
}
