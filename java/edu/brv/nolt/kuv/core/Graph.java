package edu.brv.nolt.kuv.core;

/**
 * The graph operations. The handle names the database's graph, which the
 * database owns, so a Graph has no release.
 */
public class Graph {
    public long handle;
    public Session sess;

    public Graph(Session sess, long handle) {
        this.sess = sess;
        this.handle = handle;
    }

    /** What getTypeData_ reports of a type. */
    public static class TypeData {
        public String name;
        public long objects;
        public boolean isEdgeType;
        public boolean isDirected;
        public boolean isRestricted;
        public boolean hasNeighbors;
        public int rfrom;
        public int rto;

        public TypeData(int type) {
        }
    }

    /** What getAttributeData_ reports of an attribute. */
    public static class AttributeData {
        public String name;
        public int type;
        public long size;
        public long count;
        public short datatype;
        public short kind;
        public long parent;

        public AttributeData(long attribute) {
        }
    }

    /** What getAttributeStats_ reports of an attribute's values. */
    public static class AttributeStats {
        public long total;
        public long nil;
        public long distinct;
        public Value min;
        public Value max;
        public Value mode;
        public long modeCount;
        public double mean;
        public double variance;
        public double median;

        public AttributeStats() {
        }
    }

    public native long nodes_(Session sess);

    public native long edges_(Session sess);

    public native int newNodeType_(Session sess, String name);

    public native int newEdgeType_(Session sess, String name, boolean directed, boolean neighbors);

    public native int newRestrictedEdgeType_(Session sess, String name, int tail, int head, boolean neighbors);

    public native int findType_(Session sess, String name);

    public native TypeData getTypeData_(Session sess, int type);

    public native boolean removeType_(Session sess, int type);

    public native int[] nodeTypes_(Session sess);

    public native int[] edgeTypes_(Session sess);

    public native long newAttribute_(Session sess, int type, String name, short datatype, short kind);

    public native long newTransientAttribute_(Session sess, int type, short datatype, short kind);

    public native long findAttribute_(Session sess, int type, String name);

    public native AttributeData getAttributeData_(Session sess, long attribute);

    public native long[] getAttributesFromType_(Session sess, int type);

    public native boolean removeAttribute_(Session sess, long attribute);

    public native boolean indexAttribute_(Session sess, long attribute, short kind);

    public native long newNode_(Session sess, int type);

    public native long newEdge_(Session sess, long tail, long head, int type);

    public native long newEdge_(Session sess, long tailAttribute, Value tailValue, long headAttribute,
            Value headValue, int type);

    public native int getObjectType_(Session sess, long oid, boolean mustExist);

    public native boolean drop_(Session sess, long oid);

    public native long[] getEdge_(Session sess, long edge);

    public native boolean setAttribute_(Session sess, long oid, long attribute, Value value);

    public native boolean getAttribute_(Session sess, long oid, long attribute, Value out);

    public native long[] getAttributes_(Session sess, long oid);

    public native Values getValues_(Session sess, long attribute, short order);

    public native AttributeStats getAttributeStats_(Session sess, long attribute, boolean basicOnly);

    public native long getAttributeIntervalCount_(Session sess, long attribute, Value low, boolean lowIncluded,
            Value high, boolean highIncluded);

    public native long findObj_(Session sess, long attribute, Value value);

    public native Objects select_(Session sess, int type);

    public native Objects select_(Session sess, long attribute, short op, Value value);

    public native Objects select_(Session sess, long attribute, short op, Value low, Value high);

    public native long findEdge_(Session sess, long tail, long head, int type);

    public native Objects findEdges_(Session sess, long tail, long head, int type, int limit);

    public native Objects explode_(Session sess, long node, int type, short direction);

    public native Objects explode2_(Session sess, Objects nodes, int type, short direction);

    public native Objects neighbors_(Session sess, long node, int type, short direction);

    public native Objects neighbors2_(Session sess, Objects nodes, int type, short direction);

    public native Objects tails_(Session sess, Objects edges);

    public native Objects heads_(Session sess, Objects edges);
}
