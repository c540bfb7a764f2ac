package edu.brv.nolt.kuv.core;

import static edu.brv.nolt.kuv.core.GraphDb.of;
import static edu.brv.nolt.kuv.core.GraphDb.payload;
import static org.junit.jupiter.api.Assertions.assertArrayEquals;
import static org.junit.jupiter.api.Assertions.assertEquals;
import static org.junit.jupiter.api.Assertions.assertTrue;

import java.nio.file.Path;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.List;
import java.util.Map;
import java.util.Random;
import java.util.TreeSet;
import org.junit.jupiter.api.Test;
import org.junit.jupiter.api.io.TempDir;

/**
 * Random nodes, edges, values of every data type and drops through the
 * natives, compared with a model of Java maps after every batch and after
 * the database is closed and opened again.
 */
class GraphModelTest {
    @TempDir
    Path dir;

    GraphDb t;
    final Random random = new Random(2025);
    int person;
    int place;
    int follows;
    int near;
    /** Attribute id to its data type; the person attributes, then a global one. */
    final Map<Long, Short> attributes = new HashMap<>();
    /** The attributes that are not basic, which selections take. */
    final List<Long> selectable = new ArrayList<>();
    long unique;
    long body;

    final Map<Long, Integer> types = new HashMap<>();
    final Map<Long, long[]> ends = new HashMap<>();
    final Map<Long, Map<Long, Object>> values = new HashMap<>();
    int serial;

    @Test
    void randomGraphAgainstTheModel() {
        KUV.Config config = new KUV.Config();
        config.poolPersistentMinSize = 4;  // a small cache, so extents go to the file and back
        config.cacheMaxSize = 2;
        t = new GraphDb(dir, "model.kuv", config);
        try {
            define();
            for (int batch = 0; batch < 6; ++batch) {
                for (int op = 0; op < 250; ++op) {
                    step();
                }
                compare();
            }
            t.reopen();
            compare();
            for (int op = 0; op < 250; ++op) {
                step();
            }
            t.reopen();
            compare();
        } finally {
            t.close();
        }
    }

    private void define() {
        Graph g = t.g;
        Session s = t.s;
        person = g.newNodeType_(s, "person");
        place = g.newNodeType_(s, "place");
        follows = g.newEdgeType_(s, "follows", true, true);
        near = g.newEdgeType_(s, "near", false, false);
        short[][] defs = {{1, 0}, {2, 0}, {3, 2}, {4, 0}, {5, 2}, {6, 0}, {6, 2}};
        int i = 0;
        for (short[] d : defs) {
            long id = g.newAttribute_(s, person, "a" + i++, d[0], d[1]);
            attributes.put(id, d[0]);
            if (d[1] != 0) {
                selectable.add(id);
            }
        }
        unique = g.newAttribute_(s, person, "key", (short) 2, (short) 1);
        attributes.put(unique, (short) 2);
        selectable.add(unique);
        attributes.put(g.newAttribute_(s, 1, "seen", (short) 5, (short) 0), (short) 5);  // global
        body = g.newAttribute_(s, person, "body", (short) 7, (short) 0);
    }

    private <T> T pick(List<T> list) {
        return list.get(random.nextInt(list.size()));
    }

    private List<Long> live(int type) {
        List<Long> out = new ArrayList<>();
        for (Map.Entry<Long, Integer> e : types.entrySet()) {
            if (e.getValue() == type) {
                out.add(e.getKey());
            }
        }
        out.sort(null);
        return out;
    }

    private Object randomValue(short datatype) {
        switch (datatype) {
            case 1:
                return random.nextInt(50) - 25;
            case 2:
                return random.nextInt(4) == 0 ? "" : "v" + random.nextInt(40) + (random.nextBoolean() ? "é" : "€");
            case 3:
                return random.nextInt(100) / 4.0 - 10;
            case 4:
                return random.nextBoolean();
            case 5:
                return new GraphDb.Stamp(random.nextLong() >> 20);
            default:
                return random.nextBoolean() ? (long) random.nextInt(30) : random.nextLong();
        }
    }

    private void step() {
        Graph g = t.g;
        Session s = t.s;
        List<Long> people = live(person);
        List<Long> places = live(place);
        int what = random.nextInt(100);
        if (what < 20 || people.size() < 3) {
            int type = random.nextInt(3) == 0 ? place : person;
            long oid = g.newNode_(s, type);
            types.put(oid, type);
        } else if (what < 40) {
            int type = random.nextBoolean() ? follows : near;
            long tail = pick(people);
            long head = !places.isEmpty() && random.nextBoolean() ? pick(places) : pick(people);
            long edge = g.newEdge_(s, tail, head, type);
            types.put(edge, type);
            ends.put(edge, new long[] {tail, head});
        } else if (what < 80) {
            long oid = pick(people);
            List<Long> ids = new ArrayList<>(attributes.keySet());
            ids.sort(null);
            long attribute = pick(ids);
            Object v = random.nextInt(8) == 0 ? null : randomValue(attributes.get(attribute));
            if (attribute == unique && v != null) {
                v = "key" + serial++;  // unique values stay unique
            }
            assertTrue(g.setAttribute_(s, oid, attribute, of(v)));
            Map<Long, Object> held = values.computeIfAbsent(oid, k -> new HashMap<>());
            if (v == null) {
                held.remove(attribute);
            } else {
                held.put(attribute, v);
            }
        } else if (what < 88) {
            long oid = pick(people);
            String text = "text " + serial++ + " ü€\ud834\udd1e".repeat(random.nextInt(3));
            TextStream w = new TextStream(TextStream.init_(false));
            assertTrue(g.setAttribute_(s, oid, body, new Value().setTextStream(w)));
            w.write_(text.toCharArray(), 0, text.length());
            w.release_();
            values.computeIfAbsent(oid, k -> new HashMap<>()).put(body, text);
        } else {
            List<Long> all = new ArrayList<>(types.keySet());
            all.sort(null);
            long oid = pick(all);
            assertTrue(g.drop_(s, oid));
            drop(oid);
        }
    }

    private void drop(long oid) {
        types.remove(oid);
        ends.remove(oid);
        values.remove(oid);
        ends.entrySet().removeIf(e -> {
            boolean incident = e.getValue()[0] == oid || e.getValue()[1] == oid;
            if (incident) {
                types.remove(e.getKey());
                values.remove(e.getKey());
            }
            return incident;
        });
    }

    private String readText(long oid) {
        Value v = new Value();
        assertTrue(t.g.getAttribute_(t.s, oid, body, v));
        if (v.getType() == 0) {
            return null;
        }
        TextStream r = v.getTextStream();
        StringBuilder out = new StringBuilder();
        char[] buffer = new char[5];
        for (int n; (n = r.read_(buffer, 0, buffer.length)) > 0;) {
            out.append(buffer, 0, n);
        }
        r.release_();
        return out.toString();
    }

    private void compare() {
        Graph g = t.g;
        Session s = t.s;
        long edges = ends.size();
        assertEquals(types.size() - edges, g.nodes_(s));
        assertEquals(edges, g.edges_(s));
        for (Map.Entry<Long, Integer> e : types.entrySet()) {
            long oid = e.getKey();
            assertEquals((int) e.getValue(), g.getObjectType_(s, oid, true));
            if (ends.containsKey(oid)) {
                assertArrayEquals(ends.get(oid), g.getEdge_(s, oid));
                continue;
            }
            Map<Long, Object> held = values.getOrDefault(oid, Map.of());
            TreeSet<Long> expected = new TreeSet<>(held.keySet());
            TreeSet<Long> listed = new TreeSet<>();
            for (long a : g.getAttributes_(s, oid)) {
                listed.add(a);
            }
            assertEquals(expected, listed, "attributes of " + oid);
            if (e.getValue() != person) {
                continue;
            }
            for (long attribute : attributes.keySet()) {
                Value v = new Value();
                assertTrue(g.getAttribute_(s, oid, attribute, v));
                assertEquals(held.get(attribute), payload(v), "attribute " + attribute + " of " + oid);
            }
            assertEquals(held.get(body), readText(oid));
        }
        compareQueries();
    }

    /** Selections and neighbours against the model. */
    private void compareQueries() {
        Graph g = t.g;
        Session s = t.s;
        for (int type : new int[] {person, place, follows, near}) {
            Objects all = g.select_(s, type);
            assertArrayEquals(live(type).stream().mapToLong(Long::longValue).toArray(), t.members(all));
            all.release_(s);
        }
        for (long attribute : selectable) {
            Object probe = attribute == unique && serial > 0 ? "key" + random.nextInt(serial)
                    : randomValue(attributes.get(attribute));
            TreeSet<Long> expected = new TreeSet<>();
            values.forEach((oid, held) -> {
                if (probe.equals(held.get(attribute))) {
                    expected.add(oid);
                }
            });
            Objects hit = g.select_(s, attribute, (short) 3, of(probe));
            assertArrayEquals(expected.stream().mapToLong(Long::longValue).toArray(), t.members(hit),
                    "equal to " + probe);
            hit.release_(s);
        }
        for (long node : live(person)) {
            for (short direction = 1; direction <= 3; ++direction) {
                TreeSet<Long> expected = new TreeSet<>();
                for (Map.Entry<Long, long[]> e : ends.entrySet()) {
                    long[] te = e.getValue();
                    if (types.get(e.getKey()) != follows) {
                        continue;
                    }
                    if (direction != 1 && te[0] == node) {
                        expected.add(te[1]);
                    }
                    if (direction != 2 && te[1] == node) {
                        expected.add(te[0]);
                    }
                }
                Objects n = g.neighbors_(s, node, follows, direction);
                assertArrayEquals(expected.stream().mapToLong(Long::longValue).toArray(), t.members(n),
                        "neighbours of " + node + " direction " + direction);
                n.release_(s);
            }
        }
    }
}
