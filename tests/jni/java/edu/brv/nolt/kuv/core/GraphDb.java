package edu.brv.nolt.kuv.core;

import java.nio.file.Path;
import java.util.Calendar;
import java.util.GregorianCalendar;
import java.util.TimeZone;

/** One engine with one database, a session and its graph, for the graph tests. */
final class GraphDb implements AutoCloseable {

    final KUV kuv;
    final String image;
    GraphPool db;
    Session s;
    DbGraph g;

    GraphDb(Path dir, String name) {
        this(dir, name, null);
    }

    GraphDb(Path dir, String name, KUV.Config config) {
        kuv = Engines.start(config);
        image = dir.resolve(name).toString();
        db = kuv.create_(image, null);
        s = db.newSession_();
        g = s.getDbGraph_();
    }

    /** Closes the database and opens it again with a new session. */
    void reopen() {
        s.release_();
        db.release_();
        db = kuv.open_(image, false);
        s = db.newSession_();
        g = s.getDbGraph_();
    }

    Session newSession() {
        return db.newSession_();
    }

    @Override
    public void close() {
        if (s != null && s.handle != 0) {
            s.release_();
        }
        if (db.handle != 0) {
            db.release_();
        }
        kuv.release_();
    }

    static Value of(Object v) {
        Value value = new Value();
        if (v == null) {
            return value.setNull();
        } else if (v instanceof Integer) {
            return value.setInt((Integer) v);
        } else if (v instanceof String) {
            return value.setString((String) v);
        } else if (v instanceof Double) {
            return value.setDouble((Double) v);
        } else if (v instanceof Boolean) {
            return value.setBool((Boolean) v);
        } else if (v instanceof Long) {
            return value.setLong((Long) v);
        } else if (v instanceof Stamp) {
            Calendar c = new GregorianCalendar(TimeZone.getTimeZone("UTC"));
            c.setTimeInMillis(((Stamp) v).millis);
            return value.setTimestamp(c);
        }
        throw new IllegalArgumentException(String.valueOf(v));
    }

    /** What a Java value holds, as the model keeps it. */
    static Object payload(Value v) {
        switch (v.getType()) {
            case 0:
                return null;
            case 1:
                return v.getInt();
            case 2:
                return v.getString();
            case 3:
                return v.getDouble();
            case 4:
                return v.getBool();
            case 5:
                return new Stamp(v.getTimestampValue());
            case 6:
                return v.getLong();
            default:
                throw new IllegalArgumentException("type " + v.getType());
        }
    }

    /** A timestamp as the model keeps it. */
    static final class Stamp {
        final long millis;

        Stamp(long millis) {
            this.millis = millis;
        }

        @Override
        public boolean equals(Object o) {
            return o instanceof Stamp && ((Stamp) o).millis == millis;
        }

        @Override
        public int hashCode() {
            return Long.hashCode(millis);
        }

        @Override
        public String toString() {
            return "Stamp(" + millis + ")";
        }
    }

    /** The members of a set in ascending order, through an iterator. */
    long[] members(Objects set) {
        Objects.Iterator it = set.iterator_(s);
        long[] out = new long[(int) set.size_(s)];
        int n = 0;
        while (it.hasNext_()) {
            out[n++] = it.next_();
        }
        it.release_(s);
        return java.util.Arrays.copyOf(out, n);
    }

    /** A new temporary set holding the oids. */
    Objects set(long... oids) {
        Objects set = new Objects(s, Objects.init_(s));
        for (long oid : oids) {
            set.add_(s, oid);
        }
        return set;
    }
}
