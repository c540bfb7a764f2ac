package edu.brv.nolt.kuv.core;

import static edu.brv.nolt.kuv.core.GraphDb.of;
import static edu.brv.nolt.kuv.core.GraphDb.payload;

import java.util.ArrayList;
import java.util.Arrays;
import java.util.List;
import java.util.Random;
import java.util.TreeMap;

/**
 * A seeded graph built through the natives and its description read back
 * through them, by names (type and attribute ids may differ between two
 * databases that hold one graph), for the backup test of the binding.
 */
public final class BackupProbe {
    private BackupProbe() {
    }

    private static final short INT = 1;
    private static final short STRING = 2;
    private static final short DOUBLE = 3;
    private static final short BOOL = 4;
    private static final short TIMESTAMP = 5;
    private static final short LONG = 6;

    /** Builds the graph in a session of its own; returns its description. */
    public static String build(GraphPool db) {
        Session s = db.newSession_();
        DbGraph g = s.getDbGraph_();
        Random r = new Random(27);
        int person = g.newNodeType_(s, "person");
        int city = g.newNodeType_(s, "city");
        int gone = g.newNodeType_(s, "gone");
        int knows = g.newEdgeType_(s, "knows", true, true);
        int lives = g.newRestrictedEdgeType_(s, "lives", person, city, false);
        int near = g.newEdgeType_(s, "near", false, false);
        long name = g.newAttribute_(s, person, "name", STRING, (short) 1);
        long age = g.newAttribute_(s, person, "age", INT, (short) 2);
        long score = g.newAttribute_(s, person, "score", DOUBLE, (short) 0);
        long born = g.newAttribute_(s, person, "born", TIMESTAMP, (short) 0);
        long big = g.newAttribute_(s, person, "big", LONG, (short) 2);
        long flag = g.newAttribute_(s, city, "flag", BOOL, (short) 0);
        long weight = g.newAttribute_(s, knows, "weight", DOUBLE, (short) 0);
        long tag = g.newAttribute_(s, 1, "tag", STRING, (short) 2);
        g.newTransientAttribute_(s, person, INT, (short) 0);
        long[] people = new long[60];
        long[] cities = new long[5];
        s.beginTx_();
        g.newNode_(s, gone);
        for (int i = 0; i < cities.length; ++i) {
            cities[i] = g.newNode_(s, city);
            g.setAttribute_(s, cities[i], flag, of(i % 2 == 0));
            g.setAttribute_(s, cities[i], tag, of("c" + (i % 3)));
        }
        long[] extremes = {Long.MAX_VALUE, Long.MIN_VALUE, 0, -1};
        for (int i = 0; i < people.length; ++i) {
            people[i] = g.newNode_(s, person);
            g.setAttribute_(s, people[i], name, of("p\u00e9" + i));
            if (i % 4 != 0) {
                g.setAttribute_(s, people[i], age, of(r.nextInt(90)));
            }
            g.setAttribute_(s, people[i], score, of(r.nextDouble() * 100 - 50));
            g.setAttribute_(s, people[i], born, of(new GraphDb.Stamp(r.nextLong() % 4_000_000_000_000L)));
            g.setAttribute_(s, people[i], big, of(i < extremes.length ? extremes[i] : r.nextLong()));
            g.setAttribute_(s, people[i], tag, of("t" + (i % 7)));
            g.newEdge_(s, people[i], cities[r.nextInt(cities.length)], lives);
        }
        for (int i = 0; i < 150; ++i) {
            long e = g.newEdge_(s, people[r.nextInt(people.length)], people[r.nextInt(people.length)], knows);
            g.setAttribute_(s, e, weight, of((double) r.nextInt(10)));
        }
        for (int i = 0; i < 20; ++i) {
            g.newEdge_(s, people[r.nextInt(people.length)], people[r.nextInt(people.length)], near);
        }
        g.drop_(s, people[7]);
        s.commitTx_();
        g.removeType_(s, gone);
        s.release_();
        return describe(db);
    }

    /** Types, attributes, objects with their values, edge ends and neighbours. */
    public static String describe(GraphPool db) {
        Session s = db.newSession_();
        DbGraph g = s.getDbGraph_();
        StringBuilder out = new StringBuilder();
        out.append("nodes=").append(g.nodes_(s)).append(" edges=").append(g.edges_(s)).append('\n');
        TreeMap<String, Integer> types = new TreeMap<>();
        for (int[] ids : new int[][] {g.nodeTypes_(s), g.edgeTypes_(s)}) {
            for (int type : ids) {
                types.put(g.getTypeData_(s, type).name, type);
            }
        }
        List<Long> globals = attributes(g, s, 1, out);
        for (int type : types.values()) {
            Graph.TypeData t = g.getTypeData_(s, type);
            out.append("type ").append(t.name).append(" n=").append(t.objects).append(" edge=").append(t.isEdgeType)
                    .append(" directed=").append(t.isDirected).append(" neighbors=").append(t.hasNeighbors);
            if (t.isRestricted) {
                out.append(" from=").append(g.getTypeData_(s, t.rfrom).name).append(" to=")
                        .append(g.getTypeData_(s, t.rto).name);
            }
            out.append('\n');
            List<Long> attrs = attributes(g, s, type, out);
            attrs.addAll(globals);
            Objects set = g.select_(s, type);
            Objects.Iterator it = set.iterator_(s);
            while (it.hasNext_()) {
                long oid = it.next_();
                out.append(" #").append(Long.toHexString(oid));
                for (long a : attrs) {
                    Value v = new Value();
                    g.getAttribute_(s, oid, a, v);
                    out.append(' ').append(payload(v));
                }
                if (t.isEdgeType) {
                    out.append(" ends=").append(Arrays.toString(g.getEdge_(s, oid)));
                } else {
                    for (int other : types.values()) {
                        if (g.getTypeData_(s, other).isEdgeType) {
                            Objects n = g.neighbors_(s, oid, other, (short) 2);
                            out.append(' ').append(n.size_(s));
                            n.release_(s);
                        }
                    }
                }
                out.append('\n');
            }
            it.release_(s);
            set.release_(s);
        }
        s.release_();
        return out.toString();
    }

    /** The attributes of a type by name, each described; their ids in name order. */
    private static List<Long> attributes(DbGraph g, Session s, int type, StringBuilder out) {
        TreeMap<String, Long> byName = new TreeMap<>();
        for (long a : g.getAttributesFromType_(s, type)) {
            byName.put(g.getAttributeData_(s, a).name, a);
        }
        for (long a : byName.values()) {
            Graph.AttributeData d = g.getAttributeData_(s, a);
            out.append(" attr ").append(d.name).append(" datatype=").append(d.datatype).append(" kind=")
                    .append(d.kind).append(" count=").append(d.count).append('\n');
        }
        return new ArrayList<>(byName.values());
    }
}
