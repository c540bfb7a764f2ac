package edu.brv.nolt.kuv.core;

/** A set of oids of one session: holds the handle of the native set. */
public class Objects {
    public long handle;
    public Session sess;

    public Objects(Session sess, long handle) {
        this.sess = sess;
        this.handle = handle;
    }

    /** A cursor over a set's members in ascending order. */
    public static class Iterator {
        public long handle;

        public Iterator(Objects set, long handle) {
            this.handle = handle;
        }

        public native boolean hasNext_();

        public native long next_();

        public native void release_(Session sess);
    }

    public static native long init_(Session sess);

    public static native long init_copy_(Session sess, Objects source);

    public static native long init_combine_(Session sess, Objects a, Objects b, short op);

    public static native Objects sample_(Session sess, Objects source, Objects exclude, long n);

    public native void release_(Session sess);

    public native long size_(Session sess);

    public native boolean add_(Session sess, long oid);

    public native boolean exists_(Session sess, long oid);

    public native boolean remove_(Session sess, long oid);

    public native long first_(Session sess);

    public native long next_(Session sess, long oid, boolean mustContain);

    public native void clear_(Session sess);

    public native long union_(Session sess, Objects other);

    public native long intersection_(Session sess, Objects other);

    public native long difference_(Session sess, Objects other);

    public native Iterator iterator_(Session sess);

    public native Iterator iterator_(Session sess, long position);

    public native Iterator iteratorFromOID_(Session sess, long oid);
}
