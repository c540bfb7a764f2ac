package edu.brv.nolt.kuv.core;

import java.util.Calendar;

/**
 * A typed attribute value: a type code (0 null, 1 int, 2 string, 3 double,
 * 4 bool, 5 timestamp, 6 long, 7 text) and its payload. Setters return the
 * value itself; a getter of another type than the value's raises
 * IllegalStateException.
 */
public class Value {
    private static final short NULL = 0;
    private static final short INT = 1;
    private static final short STRING = 2;
    private static final short DOUBLE = 3;
    private static final short BOOL = 4;
    private static final short TIMESTAMP = 5;
    private static final short LONG = 6;
    private static final short TEXT = 7;

    private short type = NULL;
    // int, bool (0 or 1), double (its bits), timestamp (milliseconds), long
    private long bits;
    // string or text stream
    private Object ref;

    public Value() {
    }

    private Value set(short type, long bits, Object ref) {
        this.type = type;
        this.bits = bits;
        this.ref = ref;
        return this;
    }

    private void expect(short wanted) {
        if (type != wanted) {
            throw new IllegalStateException("value of type " + type + " read as type " + wanted);
        }
    }

    public Value setNull() {
        return set(NULL, 0, null);
    }

    public Value setInt(int v) {
        return set(INT, v, null);
    }

    public Value setString(String v) {
        return set(STRING, 0, v);
    }

    public Value setDouble(double v) {
        return set(DOUBLE, Double.doubleToRawLongBits(v), null);
    }

    public Value setBool(boolean v) {
        return set(BOOL, v ? 1 : 0, null);
    }

    public Value setTimestamp(Calendar v) {
        return set(TIMESTAMP, v.getTimeInMillis(), null);
    }

    public Value setLong(long v) {
        return set(LONG, v, null);
    }

    public Value setTextStream(TextStream v) {
        return set(TEXT, 0, v);
    }

    public short getType() {
        return type;
    }

    public int getInt() {
        expect(INT);
        return (int) bits;
    }

    public String getString() {
        expect(STRING);
        return (String) ref;
    }

    public boolean getBool() {
        expect(BOOL);
        return bits != 0;
    }

    public double getDouble() {
        expect(DOUBLE);
        return Double.longBitsToDouble(bits);
    }

    public long getTimestampValue() {
        expect(TIMESTAMP);
        return bits;
    }

    public long getLong() {
        expect(LONG);
        return bits;
    }

    public TextStream getTextStream() {
        expect(TEXT);
        return (TextStream) ref;
    }
}
