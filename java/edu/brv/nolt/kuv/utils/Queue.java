package edu.brv.nolt.kuv.utils;

import edu.brv.nolt.kuv.core.Session;

/** A first-in first-out queue of longs kept in native memory. */
public class Queue {
    public long handle;

    public static native long init_(Session sess);

    public native void enqueue_(long value);

    public native long dequeue_();

    public native long head_();

    public native void release_();
}
