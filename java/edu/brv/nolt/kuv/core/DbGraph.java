package edu.brv.nolt.kuv.core;

/** The graph of a database; its handle is kept in Graph's field. */
public class DbGraph extends Graph {
    public DbGraph(Session sess, long handle) {
        super(sess, handle);
    }
}
