package edu.brv.nolt.kuv.core;

/** An iterator over the distinct values of an attribute. */
public class Values {
    public long handle;
    public Session sess;

    public Values(Session sess, long handle) {
        this.sess = sess;
        this.handle = handle;
    }

    public native Value next_(Session sess);

    public native boolean hasNext_(Session sess);

    public native long count_(Session sess);

    public native void release_(Session sess);
}
