package edu.brv.nolt.kuv.core;

/** A text value read or written character by character; owns its native stream. */
public class TextStream {
    public long handle;

    public TextStream(long handle) {
        this.handle = handle;
    }

    public static native long init_(boolean append);

    public native void write_(char[] buffer, int start, int count);

    public native int read_(char[] buffer, int start, int count);

    public native void release_();
}
