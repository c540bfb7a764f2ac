import edu.brv.nolt.kuv.core.DbGraph;
import edu.brv.nolt.kuv.core.GraphPool;
import edu.brv.nolt.kuv.core.KUV;
import edu.brv.nolt.kuv.core.Objects;
import edu.brv.nolt.kuv.core.Session;
import edu.brv.nolt.kuv.core.Value;
import java.io.BufferedReader;
import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.HashMap;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;

/**
 * This engine's side of the graph benchmark from Java, through the natives:
 * the same load, schema, queries and JSON as the native side
 * (engine_workload.h), so the two differ only by the binding. It fails when
 * an answer is not the one the generator computed.
 *
 * <pre>java -Djava.library.path=LIBDIR -cp jkuv.jar:CLASSES GraphWorkload --data DIR --db FILE --json OUT
 *      [--cache-mb MB] [--neighbors] [--passes P] [--system NAME]</pre>
 */
public final class GraphWorkload {
    private static final short STRING = 2;
    private static final short INT = 1;
    private static final short DOUBLE = 3;
    private static final short LONG = 6;
    private static final short BASIC = 0;
    private static final short UNIQUE = 1;
    private static final short INDEXED = 2;
    private static final short EQUAL = 3;
    private static final short LIKE = 7;
    private static final short BETWEEN = 9;
    private static final short INGOING = 1;
    private static final short OUTGOING = 2;
    private static final short ANY = 3;
    private static final String[] OPS = {"hop1_out", "hop1_any", "hop2_out", "name_eq", "age_range", "age_count",
        "name_substr"};

    /**
     * The load's map from a node's id in the files to its object: open addressing over one flat array, as on the
     * native side, so that the load's figure is the database's work and not a boxed key per edge end. No value
     * is 0 (0 marks a free slot).
     */
    private static final class IdMap {
        // Slot i holds its id at 2i and its value at 2i + 1: one cache line per probe.
        private long[] slots = new long[2 << 16];
        private int size;

        private int index(long id) {
            return (int) ((id * 0x9E3779B97F4A7C15L) >>> 32) & (slots.length / 2 - 1);
        }

        void put(long id, long value) {
            if ((size + 1) * 4 > slots.length) {
                long[] old = slots;
                slots = new long[old.length * 2];
                size = 0;
                for (int i = 0; i < old.length; i += 2) {
                    if (old[i + 1] != 0) {
                        put(old[i], old[i + 1]);
                    }
                }
            }
            int i = index(id);
            while (slots[2 * i + 1] != 0 && slots[2 * i] != id) {
                i = (i + 1) & (slots.length / 2 - 1);
            }
            if (slots[2 * i + 1] == 0) {
                ++size;
            }
            slots[2 * i] = id;
            slots[2 * i + 1] = value;
        }

        /** The value of id, 0 when it has none. */
        long get(long id) {
            for (int i = index(id);; i = (i + 1) & (slots.length / 2 - 1)) {
                if (slots[2 * i + 1] == 0 || slots[2 * i] == id) {
                    return slots[2 * i + 1];
                }
            }
        }
    }

    private final KUV kuv = new KUV();
    private GraphPool db;
    private Session s;
    private DbGraph g;
    private int nodeType;
    private int edgeType;
    private long idAttr;
    private long nameAttr;
    private long ageAttr;
    private long sink;

    private GraphWorkload(int cacheMb) {
        KUV.Config c = new KUV.Config();
        c.cacheMaxSize = cacheMb;
        kuv.handle = KUV.init_(c);
    }

    private void open(String path, boolean create) {
        db = create ? kuv.create_(path, "bench") : kuv.open_(path, false);
        s = db.newSession_();
        g = s.getDbGraph_();
    }

    private void close() {
        s.release_();
        db.release_();
    }

    /** Seconds of {nodes, edges, close}. */
    private double[] load(String data, String path, boolean neighbors) throws IOException {
        long start = System.nanoTime();
        open(path, true);
        nodeType = g.newNodeType_(s, "Node");
        edgeType = g.newEdgeType_(s, "E", true, neighbors);
        idAttr = g.newAttribute_(s, nodeType, "id", LONG, UNIQUE);
        nameAttr = g.newAttribute_(s, nodeType, "name", STRING, INDEXED);
        ageAttr = g.newAttribute_(s, nodeType, "age", INT, INDEXED);
        long weightAttr = g.newAttribute_(s, edgeType, "weight", DOUBLE, BASIC);
        s.beginTx_();
        IdMap oids = new IdMap();
        Value v = new Value();
        try (BufferedReader in = Files.newBufferedReader(Paths.get(data, "nodes.csv"), StandardCharsets.UTF_8)) {
            in.readLine();
            for (String line = in.readLine(); line != null; line = in.readLine()) {
                int a = line.indexOf(',');
                int b = line.lastIndexOf(',');
                long id = Long.parseLong(line.substring(0, a));
                long oid = g.newNode_(s, nodeType);
                oids.put(id, oid);
                g.setAttribute_(s, oid, idAttr, v.setLong(id));
                g.setAttribute_(s, oid, nameAttr, v.setString(line.substring(a + 1, b)));
                g.setAttribute_(s, oid, ageAttr, v.setInt(Integer.parseInt(line.substring(b + 1))));
            }
        }
        long nodesDone = System.nanoTime();
        try (BufferedReader in = Files.newBufferedReader(Paths.get(data, "edges.csv"), StandardCharsets.UTF_8)) {
            in.readLine();
            for (String line = in.readLine(); line != null; line = in.readLine()) {
                int a = line.indexOf(',');
                int b = line.indexOf(',', a + 1);
                long tail = oids.get(Long.parseLong(line.substring(0, a)));
                long head = oids.get(Long.parseLong(line.substring(a + 1, b)));
                if (tail == 0 || head == 0) {
                    throw new IllegalStateException("edge end not a node id: " + line);
                }
                long edge = g.newEdge_(s, tail, head, edgeType);
                g.setAttribute_(s, edge, weightAttr, v.setDouble(Double.parseDouble(line.substring(b + 1))));
            }
        }
        long edgesDone = System.nanoTime();
        s.commitTx_();
        close();
        long closed = System.nanoTime();
        return new double[] {(nodesDone - start) / 1e9, (edgesDone - nodesDone) / 1e9, (closed - edgesDone) / 1e9};
    }

    private void reopen(String path) {
        open(path, false);
        nodeType = g.findType_(s, "Node");
        edgeType = g.findType_(s, "E");
        idAttr = g.findAttribute_(s, nodeType, "id");
        nameAttr = g.findAttribute_(s, nodeType, "name");
        ageAttr = g.findAttribute_(s, nodeType, "age");
    }

    /** Walks a result set to its end and releases it: its member count. */
    private long walk(Objects set) {
        Objects.Iterator it = set.iterator_(s);
        long n = 0;
        long sum = 0;
        while (it.hasNext_()) {
            sum += it.next_();
            ++n;
        }
        it.release_(s);
        set.release_(s);
        sink += sum;
        return n;
    }

    private long node(long id) {
        return g.findObj_(s, idAttr, new Value().setLong(id));
    }

    private long query(int op, Object p) {
        switch (op) {
            case 0:
                return walk(g.neighbors_(s, node((Long) p), edgeType, OUTGOING));
            case 1:
                return walk(g.neighbors_(s, node((Long) p), edgeType, ANY));
            case 2: {
                Objects first = g.neighbors_(s, node((Long) p), edgeType, OUTGOING);
                Objects second = g.neighbors2_(s, first, edgeType, OUTGOING);
                first.release_(s);
                return walk(second);
            }
            case 3:
                return walk(g.select_(s, nameAttr, EQUAL, new Value().setString((String) p)));
            case 4: {
                int[] r = (int[]) p;
                return walk(g.select_(s, ageAttr, BETWEEN, new Value().setInt(r[0]), new Value().setInt(r[1])));
            }
            case 5: {
                int[] r = (int[]) p;
                return g.getAttributeIntervalCount_(s, ageAttr, new Value().setInt(r[0]), true,
                        new Value().setInt(r[1]), true);
            }
            default:
                return walk(g.select_(s, nameAttr, LIKE, new Value().setString((String) p)));
        }
    }

    private static List<String> lines(Path p) throws IOException {
        List<String> out = new ArrayList<>();
        for (String l : Files.readAllLines(p, StandardCharsets.UTF_8)) {
            if (!l.isEmpty()) {
                out.add(l);
            }
        }
        return out;
    }

    private static List<List<Object>> queries(Path dir) throws IOException {
        List<Object> hop1 = new ArrayList<>();
        List<Object> hop2 = new ArrayList<>();
        List<Object> ranges = new ArrayList<>();
        for (String l : lines(dir.resolve("hop1.txt"))) {
            hop1.add(Long.parseLong(l));
        }
        for (String l : lines(dir.resolve("hop2.txt"))) {
            hop2.add(Long.parseLong(l));
        }
        for (String l : lines(dir.resolve("ranges.txt"))) {
            String[] x = l.split(" ");
            ranges.add(new int[] {Integer.parseInt(x[0]), Integer.parseInt(x[1])});
        }
        List<Object> names = new ArrayList<>(lines(dir.resolve("names.txt")));
        List<Object> patterns = new ArrayList<>(lines(dir.resolve("patterns.txt")));
        return List.of(hop1, hop1, hop2, names, ranges, ranges, patterns);
    }

    public static void main(String[] argv) throws IOException {
        Map<String, String> a = new LinkedHashMap<>();
        for (int i = 0; i < argv.length; ++i) {
            if (argv[i].equals("--neighbors")) {
                a.put("--neighbors", "true");
            } else if (i + 1 < argv.length) {
                a.put(argv[i], argv[++i]);
            }
        }
        String data = a.get("--data");
        String path = a.get("--db");
        String json = a.get("--json");
        if (data == null || path == null || json == null) {
            System.err.println("usage: GraphWorkload --data DIR --db FILE --json OUT [--cache-mb MB] [--neighbors]"
                    + " [--passes P] [--system NAME]");
            System.exit(2);
        }
        int cacheMb = Integer.parseInt(a.getOrDefault("--cache-mb", "0"));
        boolean neighbors = a.containsKey("--neighbors");
        int passes = Integer.parseInt(a.getOrDefault("--passes", "3"));
        List<List<Object>> q = queries(Paths.get(data, "queries"));
        new File(path).delete();

        GraphWorkload w = new GraphWorkload(cacheMb);
        double[] load = w.load(data, path, neighbors);
        long fileBytes = new File(path).length();
        w.reopen(path);
        Map<String, Long> expected = new HashMap<>();
        for (String l : lines(Paths.get(data, "queries", "expected.txt"))) {
            String[] x = l.split(" ");
            expected.put(x[0], Long.parseLong(x[1]));
        }
        boolean right = true;
        StringBuilder ops = new StringBuilder();
        for (int op = 0; op < OPS.length; ++op) {
            StringBuilder seconds = new StringBuilder();
            long answer = 0;
            for (int pass = 0; pass <= passes; ++pass) {
                answer = 0;
                for (Object p : q.get(op)) {
                    long t = System.nanoTime();
                    w.s.beginTx_();
                    long n = w.query(op, p);
                    w.s.commitTx_();
                    long dt = System.nanoTime() - t;
                    answer += n;
                    if (pass > 0) {
                        seconds.append(seconds.length() == 0 ? "" : ",").append(dt / 1e9);
                    }
                }
            }
            if (!Long.valueOf(answer).equals(expected.get(OPS[op]))) {
                System.err.println(OPS[op] + ": answer " + answer + ", expected " + expected.get(OPS[op]));
                right = false;
            }
            ops.append(op == 0 ? "" : ",\n").append('"').append(OPS[op]).append("\":{\"answer\":").append(answer)
                    .append(",\"seconds\":[").append(seconds).append("]}");
        }
        w.close();
        w.kuv.release_();
        new File(path).delete();
        try (PrintWriter out = new PrintWriter(json, StandardCharsets.UTF_8)) {
            out.printf("{\"system\":\"%s\",\"cache_mb\":%d,\"neighbors\":%b,\"sink\":%d,%n", a.getOrDefault("--system",
                    "kuv-java"), cacheMb, neighbors, w.sink);
            out.printf(java.util.Locale.ROOT, "\"load\":{\"total\":%.6f,\"nodes\":%.6f,\"edges\":%.6f,\"close\":%.6f},%n",
                    load[0] + load[1] + load[2], load[0], load[1], load[2]);
            out.printf("\"file_bytes\":%d,%n\"ops\":{%s}}%n", fileBytes, ops);
        }
        if (!right) {
            System.exit(1);
        }
    }
}
