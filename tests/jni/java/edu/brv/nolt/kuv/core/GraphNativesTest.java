package edu.brv.nolt.kuv.core;

import static edu.brv.nolt.kuv.core.GraphDb.of;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertFalse;
import static org.junit.jupiter.api.Assertions.assertThrows;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import org.junit.jupiter.api.AfterEach;
import org.junit.jupiter.api.BeforeEach;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.function.Executable;
import org.junit.jupiter.api.io.TempDir;

/** The natives of Graph: records, code mappings and refusals, oids, traversal forms. */
class GraphNativesTest {
    private static final String BAD_OID = "[KUV: 12] Invalid object identifier.";
    private static final String REFUSED_CODE = "[KUV: 1] Operation not supported.";

    @TempDir
    Path dir;
    GraphDb t;
    Graph g;
    Session s;
    int person;
    int thing;

    @BeforeEach
    void open() {
        t = new GraphDb(dir, "graph.kuv", Engines.log("SEVERE;" + dir.resolve("graph.log")));
        g = t.g;
        s = t.s;
        person = g.newNodeType_(s, "person");
        thing = g.newNodeType_(s, "thing");
    }

    @AfterEach
    void close() {
        t.close();
    }

    @Test
    void typesAndTheirRecords() {
        int knows = g.newEdgeType_(s, "knows", true, true);
        int near = g.newEdgeType_(s, "near", false, false);
        int owns = g.newRestrictedEdgeType_(s, "owns", person, thing, false);
        long a = g.newNode_(s, person);
        g.newNode_(s, person);
        assertEquals(person, g.findType_(s, "person"));
        assertEquals(0, g.findType_(s, "nobody"), "no such type is no failure");

        Graph.TypeData p = g.getTypeData_(s, person);
        assertEquals("person", p.name);
        assertEquals(2, p.objects);
        assertFalse(p.isEdgeType || p.isDirected || p.isRestricted || p.hasNeighbors);
        Graph.TypeData k = g.getTypeData_(s, knows);
        assertTrue(k.isEdgeType && k.isDirected && k.hasNeighbors && !k.isRestricted);
        Graph.TypeData n = g.getTypeData_(s, near);
        assertTrue(n.isEdgeType && !n.isDirected && !n.hasNeighbors);
        Graph.TypeData o = g.getTypeData_(s, owns);
        assertTrue(o.isRestricted && o.isDirected);
        assertEquals(person, o.rfrom);
        assertEquals(thing, o.rto);

        assertArrayEquals(new int[] {person, thing}, g.nodeTypes_(s));
        assertArrayEquals(new int[] {knows, near, owns}, sorted(g.edgeTypes_(s)));
        assertTrue(g.removeType_(s, near));
        assertArrayEquals(new int[] {knows, owns}, sorted(g.edgeTypes_(s)));
        assertThrows(IllegalArgumentException.class, () -> g.getTypeData_(s, near));
        assertThrows(RuntimeException.class, () -> g.removeType_(s, person), "it still has objects");
        assertTrue(g.drop_(s, a));
    }

    @Test
    void attributesAndTheirRecords() {
        long name = g.newAttribute_(s, person, "name", (short) 2, (short) 1);
        long age = g.newAttribute_(s, person, "age", (short) 1, (short) 2);
        long note = g.newAttribute_(s, person, "note", (short) 7, (short) 0);
        long global = g.newAttribute_(s, 1, "created", (short) 5, (short) 0);
        long temp = g.newTransientAttribute_(s, person, (short) 6, (short) 0);
        assertEquals(age, g.findAttribute_(s, person, "age"));
        assertEquals(0, g.findAttribute_(s, thing, "age"), "no such attribute is no failure");
        assertThrows(IllegalArgumentException.class, () -> g.findAttribute_(s, 999, "age"));

        long p = g.newNode_(s, person);
        assertTrue(g.setAttribute_(s, p, name, of("Ada")));
        assertTrue(g.setAttribute_(s, p, age, of(36)));
        Graph.AttributeData d = g.getAttributeData_(s, name);
        assertEquals("name", d.name, "shown without its owner's part");
        assertEquals(person, d.type);
        assertEquals(2, d.datatype);
        assertEquals(1, d.kind);
        assertEquals(1, d.size);
        assertEquals(1, d.count);
        assertEquals(0, d.parent);
        assertEquals(7, g.getAttributeData_(s, note).datatype);
        assertEquals(2, g.getAttributeData_(s, age).kind);
        assertEquals(1, g.getAttributeData_(s, global).type, "a global attribute's owner");

        long[] own = g.getAttributesFromType_(s, person);
        assertEquals(4, own.length);
        assertTrue(contains(own, temp) && contains(own, name) && contains(own, age) && contains(own, note));
        long[] held = g.getAttributes_(s, p);
        assertEquals(2, held.length);
        assertTrue(contains(held, name) && contains(held, age));

        long tag = g.newAttribute_(s, person, "tag", (short) 2, (short) 0);
        assertTrue(g.indexAttribute_(s, tag, (short) 2));
        assertEquals(2, g.getAttributeData_(s, tag).kind);
        assertTrue(g.removeAttribute_(s, note));
        assertThrows(IllegalArgumentException.class, () -> g.getAttributeData_(s, note));
    }

    @Test
    void objectTypesWithAndWithoutMustExist() {
        long p = g.newNode_(s, person);
        assertEquals(person, g.getObjectType_(s, p, true));
        long never = p + 100;
        assertEquals(0, g.getObjectType_(s, never, false));
        Throwable e = assertThrows(IllegalArgumentException.class, () -> g.getObjectType_(s, never, true));
        assertEquals(BAD_OID, e.getMessage());
        // Oids the stores cannot hold name no object, like 0.
        for (long oid : new long[] {0, -1, 1L << 40}) {
            assertEquals(0, g.getObjectType_(s, oid, false));
            assertEquals(BAD_OID,
                    assertThrows(IllegalArgumentException.class, () -> g.getObjectType_(s, oid, true)).getMessage());
        }
    }

    @Test
    void nodesEdgesAndTheirEnds() {
        int knows = g.newEdgeType_(s, "knows", true, false);
        long a = g.newNode_(s, person);
        long b = g.newNode_(s, person);
        long e = g.newEdge_(s, a, b, knows);
        assertEquals(2, g.nodes_(s));
        assertEquals(1, g.edges_(s));
        assertArrayEquals(new long[] {a, b}, g.getEdge_(s, e));
        assertEquals(knows, g.getObjectType_(s, e, true));
        assertThrows(IllegalArgumentException.class, () -> g.getEdge_(s, a), "a node has no ends");
        assertTrue(g.drop_(s, e));
        assertEquals(0, g.edges_(s));
        assertThrows(IllegalArgumentException.class, () -> g.drop_(s, e));
    }

    @Test
    void edgesByTheValuesOfTheirEnds() {
        int knows = g.newEdgeType_(s, "knows", true, false);
        long name = g.newAttribute_(s, person, "name", (short) 2, (short) 1);
        long a = g.newNode_(s, person);
        long b = g.newNode_(s, person);
        g.setAttribute_(s, a, name, of("a"));
        g.setAttribute_(s, b, name, of("b"));
        long e = g.newEdge_(s, name, of("a"), name, of("b"), knows);
        assertArrayEquals(new long[] {a, b}, g.getEdge_(s, e));
        assertEquals("new edge head object get value",
                assertThrows(NullPointerException.class, () -> g.newEdge_(s, name, of("a"), name, null, knows))
                        .getMessage());
    }

    @Test
    void codesRefusedBeforeTheEngine() throws Exception {
        int knows = g.newEdgeType_(s, "knows", true, false);
        long a = g.newNode_(s, person);
        long attr = g.newAttribute_(s, person, "n", (short) 1, (short) 0);
        Objects nodes = t.set(a);
        Map<String, Executable> refused = new LinkedHashMap<>();
        refused.put("select op 9 with one value", () -> g.select_(s, attr, (short) 9, of(1)));
        refused.put("select op 8 with one value", () -> g.select_(s, attr, (short) 8, of(1)));
        refused.put("select op 0 with one value", () -> g.select_(s, attr, (short) 0, of(1)));
        refused.put("select op 3 with two values", () -> g.select_(s, attr, (short) 3, of(1), of(2)));
        refused.put("values order 0", () -> g.getValues_(s, attr, (short) 0));
        refused.put("values order 3", () -> g.getValues_(s, attr, (short) 3));
        refused.put("explode direction 4", () -> g.explode_(s, a, knows, (short) 4));
        refused.put("explode direction 0", () -> g.explode_(s, a, knows, (short) 0));
        refused.put("explode2 direction 4", () -> g.explode2_(s, nodes, knows, (short) 4));
        refused.put("neighbors direction 4", () -> g.neighbors_(s, a, knows, (short) 4));
        refused.put("neighbors2 direction -1", () -> g.neighbors2_(s, nodes, knows, (short) -1));
        for (Map.Entry<String, Executable> r : refused.entrySet()) {
            Throwable e = assertThrows(RuntimeException.class, r.getValue(), r.getKey());
            assertEquals(REFUSED_CODE, e.getMessage(), r.getKey());
        }
        List<Case> arguments = List.of(
                new Case("[KUV: 11] Invalid data type.", () -> g.newAttribute_(s, person, "x", (short) 8, (short) 0)),
                new Case("[KUV: 11] Invalid data type.", () -> g.newAttribute_(s, person, "x", (short) -1, (short) 0)),
                new Case("[KUV: 11] Invalid data type.", () -> g.newTransientAttribute_(s, person, (short) 7, (short) 0)),
                new Case("[KUV: 20] Argument invalid.", () -> g.newAttribute_(s, person, "x", (short) 1, (short) 3)),
                new Case("[KUV: 20] Argument invalid.", () -> g.newTransientAttribute_(s, person, (short) 1, (short) 3)),
                new Case("[KUV: 20] Argument invalid.", () -> g.indexAttribute_(s, attr, (short) 3)));
        for (Case c : arguments) {
            assertEquals(c.expected(), assertThrows(IllegalArgumentException.class, c.call()).getMessage());
        }
        nodes.release_(s);
        t.close();
        t = new GraphDb(dir, "other.kuv");  // the log is complete once its engine is gone
        String log = Engines.read(dir.resolve("graph.log"));
        assertEquals(refused.size() + arguments.size(), Engines.count(log, "|JNI[SEVERE] "), log);
        assertFalse(log.contains("|Graph["), "the engine was never called: " + log);
    }

    @Test
    void namesAndValuesAreRequired() {
        List<Case> nulls = List.of(
                new Case("node type name", () -> g.newNodeType_(s, null)),
                new Case("edge type name", () -> g.newEdgeType_(s, null, true, true)),
                new Case("edge type name", () -> g.newRestrictedEdgeType_(s, null, person, thing, false)),
                new Case("type name", () -> g.findType_(s, null)),
                new Case("attribute name", () -> g.newAttribute_(s, person, null, (short) 99, (short) 99)),
                new Case("attribute name", () -> g.findAttribute_(s, person, null)),
                new Case("get value", () -> g.setAttribute_(s, 1024, 2, null)),
                new Case("find object get value", () -> g.findObj_(s, 2, null)),
                new Case("get value v2", () -> g.select_(s, 2, (short) 9, of(1), null)),
                new Case("get value getAttributeIntervalCount",
                        () -> g.getAttributeIntervalCount_(s, 2, null, true, of(1), true)),
                new Case("[KUV: 24] Null pointer.", () -> g.nodes_(null)));
        for (Case c : nulls) {
            assertEquals(c.expected(), assertThrows(NullPointerException.class, c.call()).getMessage());
        }
        Graph none = new Graph(s, 0);
        assertEquals(Engines.NULL_HANDLE, assertThrows(IllegalStateException.class, () -> none.nodes_(s)).getMessage());
    }

    @Test
    void oidsOutsideTheStoresRaiseFromTwelve() {
        int knows = g.newEdgeType_(s, "knows", true, false);
        long a = g.newNode_(s, person);
        long attr = g.newAttribute_(s, person, "n", (short) 1, (short) 0);
        for (long bad : new long[] {-1, Long.MIN_VALUE, (1L << 37) - 32, 1L << 37, Long.MAX_VALUE}) {
            Map<String, Executable> calls = new LinkedHashMap<>();
            calls.put("newEdge_ tail", () -> g.newEdge_(s, bad, a, knows));
            calls.put("newEdge_ head", () -> g.newEdge_(s, a, bad, knows));
            calls.put("drop_", () -> g.drop_(s, bad));
            calls.put("getEdge_", () -> g.getEdge_(s, bad));
            calls.put("setAttribute_", () -> g.setAttribute_(s, bad, attr, of(1)));
            calls.put("getAttribute_", () -> g.getAttribute_(s, bad, attr, new Value()));
            calls.put("getAttributes_", () -> g.getAttributes_(s, bad));
            calls.put("findEdge_", () -> g.findEdge_(s, a, bad, knows));
            calls.put("findEdges_", () -> g.findEdges_(s, bad, a, knows, 0));
            calls.put("explode_", () -> g.explode_(s, bad, knows, (short) 1));
            calls.put("neighbors_", () -> g.neighbors_(s, bad, knows, (short) 3));
            for (Map.Entry<String, Executable> c : calls.entrySet()) {
                Throwable e = assertThrows(IllegalArgumentException.class, c.getValue(), c.getKey() + " " + bad);
                assertEquals(BAD_OID, e.getMessage(), c.getKey());
            }
        }
        assertEquals(1, g.nodes_(s));
        assertEquals(0, g.edges_(s));
    }

    @Test
    void tailsAndHeadsOfASetOfEdges() {
        int knows = g.newEdgeType_(s, "knows", true, false);
        long a = g.newNode_(s, person);
        long b = g.newNode_(s, person);
        long c = g.newNode_(s, person);
        long ab = g.newEdge_(s, a, b, knows);
        long cb = g.newEdge_(s, c, b, knows);
        Objects edges = t.set(ab, cb);
        Objects tails = g.tails_(s, edges);
        Objects heads = g.heads_(s, edges);
        assertArrayEquals(new long[] {a, c}, t.members(tails));
        assertArrayEquals(new long[] {b}, t.members(heads));
        Objects none = t.set();
        Objects empty = g.tails_(s, none);
        assertEquals(0, empty.size_(s));

        // A node among the edges fails the walk, which gives its iterator back.
        edges.add_(s, a);
        assertThrows(IllegalArgumentException.class, () -> g.tails_(s, edges));
        assertEquals(3, edges.union_(s, none), "no iterator left open on the set");
        for (Objects set : new Objects[] {edges, tails, heads, none, empty}) {
            set.release_(s);
        }
    }

    @Test
    void findEdgeWithoutAnEdgeIsZero() {
        int knows = g.newEdgeType_(s, "knows", true, false);
        long a = g.newNode_(s, person);
        long b = g.newNode_(s, person);
        assertEquals(0, g.findEdge_(s, a, b, knows));
        long e = g.newEdge_(s, a, b, knows);
        assertEquals(e, g.findEdge_(s, a, b, knows));
        assertEquals(0, g.findEdge_(s, b, a, knows), "the reverse is not asked for");
    }

    @Test
    void directionAnyOnDirectedAndUndirectedTypes() {
        int directed = g.newEdgeType_(s, "follows", true, true);
        int undirected = g.newEdgeType_(s, "near", false, false);
        long a = g.newNode_(s, person);
        long b = g.newNode_(s, person);
        long c = g.newNode_(s, person);
        long ab = g.newEdge_(s, a, b, directed);
        long ca = g.newEdge_(s, c, a, directed);
        long an = g.newEdge_(s, a, b, undirected);
        long cn = g.newEdge_(s, c, a, undirected);

        Objects any = g.neighbors_(s, a, directed, (short) 3);
        assertArrayEquals(new long[] {b, c}, t.members(any));
        Objects edges = g.explode_(s, a, directed, (short) 3);
        assertArrayEquals(new long[] {ab, ca}, t.members(edges));
        Objects nodes = t.set(a, b);
        Objects fromSet = g.explode2_(s, nodes, directed, (short) 3);
        assertArrayEquals(new long[] {ab, ca}, t.members(fromSet));
        Objects neighborsOfSet = g.neighbors2_(s, nodes, directed, (short) 3);
        assertArrayEquals(new long[] {a, b, c}, t.members(neighborsOfSet));

        Objects out = g.explode_(s, a, undirected, (short) 2);
        Objects either = g.explode_(s, a, undirected, (short) 3);
        assertArrayEquals(t.members(out), t.members(either), "an undirected type has one direction");
        assertArrayEquals(new long[] {an, cn}, t.members(either));
        for (Objects set : new Objects[] {any, edges, nodes, fromSet, neighborsOfSet, out, either}) {
            set.release_(s);
        }
    }

    @Test
    void statisticsCountsLookUpsAndValues() {
        long n = g.newAttribute_(s, person, "n", (short) 1, (short) 2);
        long key = g.newAttribute_(s, person, "key", (short) 2, (short) 1);
        long[] oids = new long[5];
        int[] values = {1, 2, 2, 7};
        for (int i = 0; i < 5; ++i) {
            oids[i] = g.newNode_(s, person);
            g.setAttribute_(s, oids[i], key, of("k" + i));
        }
        for (int i = 0; i < 4; ++i) {
            g.setAttribute_(s, oids[i], n, of(values[i]));
        }
        Graph.AttributeStats st = g.getAttributeStats_(s, n, false);
        assertEquals(5, st.total);
        assertEquals(1, st.nil);
        assertEquals(3, st.distinct);
        assertEquals(1, st.min.getInt());
        assertEquals(7, st.max.getInt());
        assertEquals(2, st.mode.getInt());
        assertEquals(2, st.modeCount);
        assertEquals(3.0, st.mean, 1e-12);
        assertEquals(22.0 / 3, st.variance, 1e-12);
        assertEquals(2.0, st.median, 1e-12);
        Graph.AttributeStats basic = g.getAttributeStats_(s, n, true);
        assertEquals(0, basic.mode.getType(), "not computed: null");
        assertEquals(0, basic.modeCount);
        assertEquals(7, basic.max.getInt());

        assertEquals(2, g.getAttributeIntervalCount_(s, n, of(2), true, of(7), false), "holders of 2 and 2");
        assertEquals(1, g.getAttributeIntervalCount_(s, n, of(2), false, of(7), true));
        assertEquals(oids[3], g.findObj_(s, key, of("k3")));
        assertEquals(0, g.findObj_(s, key, of("none")), "no holder is no failure");
        assertEquals(oids[1], g.findObj_(s, n, of(2)), "the smallest holder of an indexed value");

        Values down = g.getValues_(s, n, (short) 2);
        assertEquals(3, down.count_(s));
        StringBuilder seen = new StringBuilder();
        while (down.hasNext_(s)) {
            seen.append(down.next_(s).getInt()).append(' ');
        }
        assertEquals("7 2 1 ", seen.toString());
        assertEquals("[KUV: 5] Temporary structures still open.",
                assertThrows(RuntimeException.class, s::release_).getMessage(), "a live value iterator keeps its session");
        down.release_(s);
        assertEquals(0, down.handle);

        Objects between = g.select_(s, n, (short) 9, of(2), of(7));
        assertEquals(3, between.size_(s));
        Objects like = g.select_(s, key, (short) 7, of("k"));
        assertEquals(5, like.size_(s));
        between.release_(s);
        like.release_(s);
    }

    /** A call and the message of the exception it must raise. */
    record Case(String expected, Executable call) {
    }

    private static int[] sorted(int[] a) {
        int[] c = a.clone();
        java.util.Arrays.sort(c);
        return c;
    }

    private static boolean contains(long[] a, long x) {
        for (long v : a) {
            if (v == x) {
                return true;
            }
        }
        return false;
    }
}
