package edu.brv.nolt.kuv.core;

/** A database: holds the handle of the native database. */
public class GraphPool {
    public long handle;

    public GraphPool(KUV kuv, long handle) {
        this.handle = handle;
    }

    /** Figures filled by getStatistics_. */
    public static class Statistics {
        public long in;
        public long out;
        public long data;
        public long cache;
        public long temp;

        public Statistics(GraphPool pool) {
        }
    }

    public native void release_();

    public native void warmUp_();

    public native void flush_();

    public native Session newSession_();

    public native void dumpStorage_(Session session, String path);

    public native void dumpData_(Session session, String path);

    public native Statistics getStatistics_();

    public native String getAlias_();

    public native String getFileImage_();
}
