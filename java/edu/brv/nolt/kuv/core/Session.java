package edu.brv.nolt.kuv.core;

/** A session of one database: holds the handle of the native session. */
public class Session {
    public long handle;

    public Session(GraphPool pool, long handle) {
        this.handle = handle;
    }

    public native void release_();

    public native DbGraph getDbGraph_();

    public native boolean beginTx_();

    public native boolean commitTx_();
}
